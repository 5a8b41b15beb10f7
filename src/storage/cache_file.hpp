// The cache file's format in one place (its name, table, settings, record keys and the NPY
// versions its records may be written in), and the making of a new cache file: complete, with its
// table, settings and identity, before it appears under its name. The library's connection and
// the cache tool (through the module's private functions) both ask here.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "error/error.hpp"

struct sqlite3;

namespace morvex {

struct CacheFormat {
    const char *file_name;    // the database file in the cache directory
    const char *table;        // the one table
    const char *create_table; // the statement that makes it, byte for byte
    int page_size;            // bytes; set before the table exists
    int auto_vacuum;          // SQLite's code: 0 none (a prune rewrites the file in one VACUUM)
    // Executed on every connection the library opens, after the journal judgement.
    std::span<const char *const> connection_pragmas;
    int key_spin_bytes; // each doubled spin of a key: this many bytes, little-endian, unsigned
    std::span<const std::array<int, 2>> npy_versions; // (major, minor) of the images a reader accepts
    int busy_timeout_ms;                              // how long a statement waits for another process's lock
};

const CacheFormat &cache_format() noexcept;

// Every cache file the library makes carries an identity in the part of its header SQLite keeps
// for applications, and which VACUUM keeps: the application ID (offset 68) is a random nonzero
// number drawn when the file is made, the user version (offset 60) the low 32 bits of the inode
// number of the file it was drawn for. A rollback journal saves page 1 before the transaction
// writes the file, so it carries the identity of the file it belongs to; a file with application
// ID 0 (made by an earlier version or another program) has no identity.
constexpr std::size_t IDENTITY_AT = 68, IDENTITY_INODE_AT = 60;

// SQLite's description of a failure with result code rc, with the code. The connection's message
// is used when it belongs to rc; bind failures, for one, do not always leave their message there.
std::string sqlite_description(sqlite3 *db, int rc);

// The key of the record of these doubled spins: each as key_spin_bytes little-endian bytes.
std::vector<std::uint8_t> record_key(std::span<const std::int32_t> spins);

// Makes a complete cache file at `path` (its directory must exist) unless a non-empty file lies
// there already: built under a temporary name in the same directory, then linked into place, so
// that no process ever sees, or journals a transaction on, an empty or half-made cache under the
// name. An empty file at the path is replaced. True when this call made the file. Failures are
// Cache errors "Failed to open database: {}" (the file cannot be made) or "Failed to create
// table: {}" (it cannot be written).
Result<bool> create_cache_file(const std::string &path);

// After a connection to `path` has judged and, if need be, rolled back its journal: a file whose
// identity was given to another file (it was copied, or cloned from a prebuilt cache) gets an
// identity of its own, so that two caches of one origin never take each other's journals. Done in
// a short write transaction; a file that cannot be written keeps the identity it has.
void claim_copied_file(sqlite3 *db, const std::string &path);

// What settle_journal found beside a cache file and did with it.
enum class JournalOutcome {
    none,            // no hot journal (or one that a running transaction owns)
    rolled_back,     // the file's own hot journal, played back in place as SQLite does
    not_rolled_back, // the file's own hot journal, left as it was: the file or its directory is
                     // read-only (a copy of both rolls back as the file would)
};

// The library's judgement of the journal beside the cache file at `path`, for a program that is
// about to open the file with SQLite of its own: the file's own hot journal is rolled back, a
// foreign one refused with the Cache error the library gives ("Failed to open database: {}").
Result<JournalOutcome> settle_journal(const std::string &path);

} // namespace morvex
