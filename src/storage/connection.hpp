// The cache's connection and the slot that holds it for the process (DB_CONNECTION, made on first
// use by cache.cpp's db_connection(), see core/process_wide.hpp).
#pragma once

#include <sqlite3.h>
#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace morvex {

struct CloseDatabase {
    void operator()(sqlite3 *db) const noexcept { sqlite3_close_v2(db); }
};
using Database = std::unique_ptr<sqlite3, CloseDatabase>;

struct FinalizeStatement {
    void operator()(sqlite3_stmt *stmt) const noexcept { sqlite3_finalize(stmt); }
};
using Statement = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

// Which file a connection opened. The connection holds that file open, so while it lives no other
// file on the device can receive its inode number: equal numbers mean the same file.
struct FileIdentity {
    dev_t dev;
    ino_t ino;
    bool operator==(const FileIdentity &) const = default;
};

struct OpenDatabase {
    std::string path; // as computed from the environment, never made absolute
    Database db;
    // The file as it was found right after opening: its name made absolute against the working
    // directory of that moment (a later change of directory must not make it look missing), and
    // its identity. Without an identity the connection is never taken for stale.
    std::string file;
    std::optional<FileIdentity> identity;
    // The two statements, prepared on first use and kept with their connection (declared after
    // it, so they are finalised before it closes). A statement that failed is dropped and
    // prepared afresh by the next operation.
    Statement select, insert;
    bool small_page_cache = false; // see page_cache_for
};

// The connection for the current MORVEX_CACHE_PATH, and whether the cache is still usable.
struct ConnectionSlot {
    std::mutex mutex;
    // Set when an operation died of an unexpected exception while holding the lock; the
    // connection may then be in any state, so the cache stays unusable for the process.
    bool poisoned = false;
    std::optional<OpenDatabase> open;
};

} // namespace morvex
