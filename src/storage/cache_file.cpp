// The cache file's format, and new cache files made complete under a temporary name before they
// appear under their own: a journal beside cgbasis.db then never begins on an empty database,
// and every file the library makes carries its identity from its first byte on.
#include "storage/cache_file.hpp"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

#include "storage/connection.hpp"
#include "storage/interruptible_vfs.hpp"
#include "storage/journal_check.hpp"
#include "storage/npy.hpp"

namespace morvex {

namespace {

constexpr char CREATE_TABLE[] =
    "CREATE TABLE IF NOT EXISTS cgbasis (\n            spins BLOB PRIMARY KEY,\n            data BLOB NOT NULL\n        )";
static_assert(sizeof CREATE_TABLE - 1 == 113);

// A store does not wait for the disk: records can always be rebuilt, and a killed process still
// leaves a consistent file, since the rollback journal reaches the operating system before the
// database is changed.
constexpr const char *CONNECTION_PRAGMAS[] = {"PRAGMA synchronous = OFF"};

// Large pages keep a large record's overflow chain short. No auto-vacuum: pruning a file in that
// mode is several times slower, and a prune gives the space back in one VACUUM instead.
constexpr CacheFormat FORMAT{
    "cgbasis.db", "cgbasis", CREATE_TABLE, 65536, 0, CONNECTION_PRAGMAS, 4, NPY_READ_VERSIONS, 5000,
};

MorvexError cache_error(const char *prefix, sqlite3 *db, int rc) {
    return MorvexError::cache_error(str_cat(prefix, sqlite_description(db, rc)));
}

std::uint32_t random_identity() {
    std::random_device device;
    std::uint32_t v = 0;
    while (v == 0) v = static_cast<std::uint32_t>(device());
    return v;
}

bool file_is_empty_or_missing(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) != 0 ? errno == ENOENT : st.st_size == 0;
}

std::uint32_t inode_bits(const struct stat &st) noexcept { return static_cast<std::uint32_t>(st.st_ino); }

// Sets the identity in one transaction of `db` (the table already made or being made in it).
int write_identity(sqlite3 *db, std::uint32_t inode) {
    const std::string sql = str_cat("PRAGMA application_id = ", static_cast<std::int32_t>(random_identity()),
                                    "; PRAGMA user_version = ", static_cast<std::int32_t>(inode));
    return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
}

} // namespace

const CacheFormat &cache_format() noexcept { return FORMAT; }

std::string sqlite_description(sqlite3 *db, int rc) {
    const char *text = db && sqlite3_extended_errcode(db) == rc ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    return str_cat(text, " (code ", rc, ")");
}

std::vector<std::uint8_t> record_key(std::span<const std::int32_t> spins) {
    constexpr int BYTES = FORMAT.key_spin_bytes;
    std::vector<std::uint8_t> key(BYTES * spins.size());
    for (std::size_t i = 0; i < spins.size(); ++i) {
        auto v = static_cast<std::uint32_t>(spins[i]);
        for (int b = 0; b < BYTES; ++b) key[BYTES * i + b] = static_cast<std::uint8_t>(v >> (8 * b));
    }
    return key;
}

Result<bool> create_cache_file(const std::string &path) {
    if (!file_is_empty_or_missing(path)) return false;
    const std::string temporary = str_cat(path, ".new-", ::getpid(), "-", random_identity());
    struct Unlink {
        const std::string &name;
        bool armed = true;
        ~Unlink() {
            if (armed) ::unlink(name.c_str());
        }
    } cleanup{temporary};
    {
        sqlite3 *raw = nullptr;
        int rc = sqlite3_open_v2(temporary.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                                 interruptible_vfs_name());
        Database db(raw);
        if (rc != SQLITE_OK) return fail(cache_error("Failed to open database: ", raw, rc));
        struct stat st;
        if (::stat(temporary.c_str(), &st) != 0)
            return fail(cache_error("Failed to open database: ", nullptr, SQLITE_CANTOPEN));
        // No name but this temporary one leads to the file yet, so it needs no journal on disk,
        // and no more waiting for the disk than the cache's own connections do.
        const std::string make =
            str_cat("PRAGMA journal_mode = MEMORY; PRAGMA synchronous = OFF; PRAGMA page_size = ", FORMAT.page_size,
                    "; PRAGMA auto_vacuum = ", FORMAT.auto_vacuum, "; BEGIN; ", FORMAT.create_table, ";");
        rc = sqlite3_exec(db.get(), make.c_str(), nullptr, nullptr, nullptr);
        if (rc == SQLITE_OK) rc = write_identity(db.get(), inode_bits(st));
        if (rc == SQLITE_OK) rc = sqlite3_exec(db.get(), "COMMIT", nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) return fail(cache_error("Failed to create table: ", db.get(), rc));
    }
    // link() never replaces: of two processes making the file at once, the first one's stays, and
    // the second opens it. Where links are not supported the file is renamed into place, unless
    // one appeared meanwhile.
    if (::link(temporary.c_str(), path.c_str()) == 0) return true;
    if (!file_is_empty_or_missing(path)) return false;
    if (std::rename(temporary.c_str(), path.c_str()) != 0)
        return fail(MorvexError::cache_error(str_cat("Failed to open database: ", path, ": ", std::strerror(errno))));
    cleanup.armed = false;
    return true;
}

void claim_copied_file(sqlite3 *db, const std::string &path) {
    sqlite3_file *f = nullptr;
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &f) != SQLITE_OK || !f || !f->pMethods) return;
    auto stamped_elsewhere = [&] {
        unsigned char header[100];
        sqlite3_int64 size = 0;
        if (f->pMethods->xFileSize(f, &size) != SQLITE_OK || size < static_cast<sqlite3_int64>(sizeof header))
            return false;
        if (f->pMethods->xRead(f, header, sizeof header, 0) != SQLITE_OK) return false;
        auto be32 = [&](std::size_t at) {
            return std::uint32_t{header[at]} << 24 | std::uint32_t{header[at + 1]} << 16 |
                   std::uint32_t{header[at + 2]} << 8 | std::uint32_t{header[at + 3]};
        };
        struct stat st;
        return be32(IDENTITY_AT) != 0 && ::stat(path.c_str(), &st) == 0 && be32(IDENTITY_INODE_AT) != inode_bits(st);
    };
    // A glance without a lock first: nearly always the file is the one its identity was drawn for.
    if (!stamped_elsewhere()) return;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return;
    if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return;
    // Another process may have claimed it meanwhile.
    if (stamped_elsewhere() && write_identity(db, inode_bits(st)) == SQLITE_OK &&
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK)
        return;
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
}

Result<JournalOutcome> settle_journal(const std::string &path) {
    const std::string journal = path + "-journal";
    struct stat st;
    if (::stat(journal.c_str(), &st) != 0 || st.st_size == 0) return JournalOutcome::none;
    sqlite3 *raw = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, interruptible_vfs_name());
    Database db(raw);
    if (rc != SQLITE_OK) {
        rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, interruptible_vfs_name());
        db.reset(raw);
    }
    if (rc != SQLITE_OK) return fail(cache_error("Failed to open database: ", db.get(), rc));
    sqlite3_extended_result_codes(db.get(), 1);
    sqlite3_busy_timeout(db.get(), FORMAT.busy_timeout_ms);
    const JournalVerdict verdict = judge_hot_journal(db.get(), path, FORMAT.busy_timeout_ms);
    if (verdict.kind == JournalVerdict::foreign)
        return fail(MorvexError::cache_error(str_cat("Failed to open database: ", verdict.why)));
    if (verdict.kind == JournalVerdict::none) return JournalOutcome::none;
    // The first read of the file plays its hot journal back.
    rc = sqlite3_exec(db.get(), "PRAGMA schema_version", nullptr, nullptr, nullptr);
    const bool gone = ::stat(journal.c_str(), &st) != 0 || st.st_size == 0;
    return rc == SQLITE_OK && gone ? JournalOutcome::rolled_back : JournalOutcome::not_rolled_back;
}

} // namespace morvex
