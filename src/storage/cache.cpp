// The basis cache: one process-wide SQLite connection, reopened whenever MORVEX_CACHE_PATH names
// another directory or the file it opened was deleted or replaced, and the records (NPY images
// keyed by little-endian doubled spins) read and written through it. All traffic of the process
// is serialised by the connection's one mutex.
#include "storage/cache.hpp"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>
#include <system_error>

#include "core/interrupt.hpp"
#include "core/memory.hpp"
#include "core/process_wide.hpp"
#include "storage/cache_file.hpp"
#include "storage/cache_internal.hpp"
#include "storage/connection.hpp"
#include "storage/interruptible_vfs.hpp"
#include "storage/journal_check.hpp"
#include "storage/npy.hpp"
#include "storage/utf8.hpp"

namespace morvex {

namespace {

// No SQLite mutex per connection: the slot's own mutex already admits one thread at a time. No
// SQLITE_OPEN_URI: the cache path is a file-system path, never a URI (see sqlite_file_name). No
// SQLITE_OPEN_CREATE: a missing file is made complete first (create_cache_file).
constexpr int OPEN_FLAGS = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
static_assert(OPEN_FLAGS == 0x8002);

constexpr char DEFAULT_DIR[] = ".morvex";
// The record's row, storage class and size, and its bytes only when they are few: a large
// record is read with incremental BLOB I/O straight into the decoded tensor instead of being
// loaded into a buffer of SQLite's first.
constexpr char SELECT_RECORD[] =
    "SELECT rowid, typeof(data), length(data), CASE WHEN length(data) <= 65536 THEN data END "
    "FROM cgbasis WHERE spins = ?";
constexpr char INSERT_RECORD[] = "INSERT OR REPLACE INTO cgbasis (spins, data) VALUES (?1, ?2)";

// A large record passes through SQLite's page cache one page at a time on its way to or from the
// tensor. For it the cache is held to eight 64 KiB pages, reused page after page and so kept in
// the processor's cache; through the default 2 MiB the pages cycle through memory, and a warm
// read of a multi-megabyte record takes about 15% longer. Smaller records get SQLite's default
// (2000 KiB) back, which keeps the bases that a loop reads again and again. Changed only when the
// kind of record changes, so that a run of large ones does not free and allocate pages each time.
void page_cache_for(OpenDatabase &od, std::size_t record_bytes) {
    const bool large_record = record_bytes > (std::size_t{1} << 20);
    if (large_record == od.small_page_cache) return;
    sqlite3_exec(od.db.get(), large_record ? "PRAGMA cache_size = -512" : "PRAGMA cache_size = -2000", nullptr, nullptr,
                 nullptr);
    od.small_page_cache = large_record;
}

ConnectionSlot &db_connection() { return process_wide<ConnectionSlot>(); }

// The held cache lock. Releasing it while an exception unwinds through its holder poisons the slot.
class ConnectionGuard {
public:
    explicit ConnectionGuard(ConnectionSlot &slot)
        : slot_(&slot), lock_(slot.mutex), exceptions_at_entry_(std::uncaught_exceptions()) {}
    ConnectionGuard(ConnectionGuard &&) noexcept = default;
    ConnectionGuard &operator=(ConnectionGuard &&) = delete;
    ~ConnectionGuard() {
        if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_at_entry_) slot_->poisoned = true;
    }

    ConnectionSlot &slot() const noexcept { return *slot_; }
    OpenDatabase &open() const noexcept { return *slot_->open; }
    // Lets go without poisoning: for failures known to leave the slot consistent.
    void unlock() noexcept {
        if (lock_.owns_lock()) lock_.unlock();
    }

private:
    ConnectionSlot *slot_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_entry_;
};

MorvexError cache_error(std::string text) { return MorvexError::cache_error(std::move(text)); }

struct Location {
    std::string dir;  // directory to create first; empty for none
    std::string path; // the database file
};

// Where the database lies, from the environment as it is now.
Location database_location() {
    const char *file_name = cache_format().file_name;
    const char *value = std::getenv("MORVEX_CACHE_PATH");
    if (!value || !is_valid_utf8(value)) return {DEFAULT_DIR, str_cat(DEFAULT_DIR, "/", file_name)};
    std::string dir(value);
    if (dir.empty()) return {"", file_name};
    std::string path = dir;
    if (path.back() != '/') path += '/';
    path += file_name;
    return {std::move(dir), std::move(path)};
}

// A path's components as a path comparison sees them: a leading "/" or "." is a component of its
// own, empty and "." components elsewhere vanish. Nothing is resolved against the file system.
std::vector<std::string_view> components(std::string_view p) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    if (!p.empty() && p[0] == '/') {
        out.push_back("/");
    } else if (p == "." || p.starts_with("./")) {
        out.push_back(".");
        i = 1;
    }
    while (i < p.size()) {
        std::size_t end = p.find('/', i);
        if (end == std::string_view::npos) end = p.size();
        std::string_view part = p.substr(i, end - i);
        if (!part.empty() && part != ".") out.push_back(part);
        i = end + 1;
    }
    return out;
}

bool same_path(std::string_view a, std::string_view b) { return components(a) == components(b); }

// `path` made absolute against the working directory, nothing else resolved; empty when the
// working directory has no name.
std::string absolute_path(const std::string &path) {
    if (path.starts_with('/')) return path;
    std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
    if (!cwd) return {};
    return str_cat(cwd.get(), "/", path);
}

std::optional<FileIdentity> identity_of(const std::string &file) {
    struct stat st;
    if (file.empty() || ::stat(file.c_str(), &st) != 0) return std::nullopt;
    return FileIdentity{st.st_dev, st.st_ino};
}

// True when the file at the connection's path is no longer the one it opened: deleted (perhaps
// with its directory, perhaps made anew since) or replaced by another. Such a connection would
// write into a file nobody can reach, or fail once SQLite notices that its file has moved. A file
// that cannot be examined for any other reason (no permission) is given the benefit of the doubt.
// One stat per operation: the rollback journal rewrites the file in place, so writes by this or
// other processes keep its identity.
bool file_replaced(const OpenDatabase &od) {
    if (!od.identity) return false;
    struct stat st;
    if (::stat(od.file.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR;
    return FileIdentity{st.st_dev, st.st_ino} != *od.identity;
}

bool is_directory(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

struct DirFailure {
    int error;
    std::string path;
};

// Creates `dir` and every missing ancestor with mode 0777 (the umask applies). A directory that
// exists already, possibly made by a concurrent process a moment ago, is success.
std::optional<DirFailure> make_directories(const std::string &dir) {
    if (::mkdir(dir.c_str(), 0777) == 0) return std::nullopt;
    int err = errno;
    if (err != ENOENT) {
        if (is_directory(dir)) return std::nullopt;
        return DirFailure{err, dir};
    }
    std::string_view parent = dir;
    while (!parent.empty() && parent.back() == '/') parent.remove_suffix(1);
    std::size_t cut = parent.rfind('/');
    if (cut == std::string_view::npos) return DirFailure{err, dir};
    parent = parent.substr(0, cut == 0 ? 1 : cut);
    while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
    if (auto failure = make_directories(std::string(parent))) return failure;
    if (::mkdir(dir.c_str(), 0777) == 0) return std::nullopt;
    err = errno;
    if (is_directory(dir)) return std::nullopt;
    return DirFailure{err, dir};
}

Statement prepare(sqlite3 *db, std::string_view sql, int &rc, unsigned flags = 0) {
    sqlite3_stmt *raw = nullptr;
    rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), flags, &raw, nullptr);
    return Statement(raw);
}

// A kept statement in use: reset (bindings cleared) when the operation ends, or dropped when the
// operation failed, so that a later one starts from a freshly prepared statement.
class StatementUse {
public:
    explicit StatementUse(Statement &kept) : kept_(kept) {}
    ~StatementUse() {
        if (!kept_) return;
        if (ok_) {
            sqlite3_reset(kept_.get());
            sqlite3_clear_bindings(kept_.get());
        } else {
            kept_.reset();
        }
    }
    StatementUse(const StatementUse &) = delete;
    StatementUse &operator=(const StatementUse &) = delete;
    sqlite3_stmt *get() const noexcept { return kept_.get(); }
    void succeeded() noexcept { ok_ = true; }

private:
    Statement &kept_;
    bool ok_ = false;
};

// Prepares `sql` into `kept` unless it is there already.
int ensure_prepared(sqlite3 *db, Statement &kept, std::string_view sql) {
    if (kept) return SQLITE_OK;
    int rc;
    kept = prepare(db, sql, rc, SQLITE_PREPARE_PERSISTENT);
    return rc;
}

// Binds bytes as a BLOB. An empty range is bound as a zero-length BLOB, never as NULL.
int bind_blob(sqlite3_stmt *stmt, int index, std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return sqlite3_bind_zeroblob(stmt, index, 0);
    return sqlite3_bind_blob64(stmt, index, bytes.data(), bytes.size(), SQLITE_STATIC);
}

// The name to hand SQLite for a file-system path. SQLite may read a name that begins with "file:"
// as a URI even without SQLITE_OPEN_URI (it can be switched on for the whole library when SQLite
// is built or configured); a name that does not begin so is always an ordinary file name, and
// "./" in front of a relative path keeps it the same file.
std::string sqlite_file_name(const std::string &path) { return path.starts_with("file:") ? "./" + path : path; }

// Opens the database at `loc` and makes sure the table exists, without touching the slot: a
// failure here must leave the previous connection in place.
Result<Database> open_database(const Location &loc) {
    if (!loc.dir.empty()) {
        if (auto failure = make_directories(loc.dir))
            return fail(cache_error(str_cat("Failed to create cache directory: ", failure->path, ": ",
                                            std::generic_category().message(failure->error))));
    }
    const CacheFormat &format = cache_format();
    const std::string name = sqlite_file_name(loc.path);
    Database db;
    // Twice at most: should the file vanish between being made and being opened, it is made again.
    int rc = SQLITE_CANTOPEN;
    for (int attempt = 0; attempt < 2 && rc == SQLITE_CANTOPEN; ++attempt) {
        if (auto made = create_cache_file(name); !made) return fail(std::move(made.error()));
        sqlite3 *raw = nullptr;
        rc = sqlite3_open_v2(name.c_str(), &raw, OPEN_FLAGS, interruptible_vfs_name());
        db.reset(raw);
    }
    if (rc != SQLITE_OK)
        return fail(cache_error(str_cat("Failed to open database: ", sqlite_description(db.get(), rc))));
    sqlite3_extended_result_codes(db.get(), 1);
    sqlite3_busy_timeout(db.get(), format.busy_timeout_ms);
    // Before the first statement reads the file, which would roll back whatever journal lies
    // beside it.
    if (auto verdict = judge_hot_journal(db.get(), loc.path, format.busy_timeout_ms);
        verdict.kind == JournalVerdict::foreign)
        return fail(cache_error(str_cat("Failed to open database: ", verdict.why)));

    for (const char *pragma : format.connection_pragmas) sqlite3_exec(db.get(), pragma, nullptr, nullptr, nullptr);
    // A file made by an earlier version or another program may still lack the table.
    Statement stmt = prepare(db.get(), format.create_table, rc);
    if (rc == SQLITE_OK) rc = sqlite3_step(stmt.get());
    if (rc != SQLITE_DONE)
        return fail(cache_error(str_cat("Failed to create table: ", sqlite_description(db.get(), rc))));
    stmt.reset();
    claim_copied_file(db.get(), loc.path);
    return db;
}

// Locks the slot and makes sure it holds a connection to the database MORVEX_CACHE_PATH names now,
// opened on the file that lies there now.
Result<ConnectionGuard> get_connection() {
    ConnectionGuard guard(db_connection());
    ConnectionSlot &slot = guard.slot();
    if (slot.poisoned) return fail(cache_error("Failed to acquire lock: poisoned lock: another task failed inside"));
    try {
        Location loc = database_location();
        if (slot.open && same_path(slot.open->path, loc.path) && !file_replaced(*slot.open)) return guard;
        // A stale connection is replaced like one on another path: should the open fail, it
        // stays in the slot, and the next operation tries again.
        auto db = open_database(loc);
        if (!db) return fail(std::move(db.error()));
        std::string file = absolute_path(loc.path);
        auto identity = identity_of(file);
        slot.open.reset(); // the old connection closes before the new one takes the slot
        slot.open.emplace(OpenDatabase{std::move(loc.path), std::move(*db), std::move(file), identity, {}, {}});
        return guard;
    } catch (const std::bad_alloc &) {
        guard.unlock(); // the slot is intact: running out of memory is no reason to poison it
        throw;
    }
}

// Runs `body` on the connection under the lock (held until `body` returns). Allocation failures
// and interrupts pass through without poisoning (the statements, transactions and BLOB handles of
// `body` have been put back in order as they unwound); any other exception poisons the lock.
template <class F>
auto with_connection(F &&body) -> decltype(body(std::declval<OpenDatabase &>())) {
    auto guard = get_connection(); // on success, the slot holds an open connection
    if (!guard) return fail(std::move(guard.error()));
    try {
        InterruptsUnderLock polls_under_lock;
        return body(guard->open());
    } catch (const std::bad_alloc &) {
        guard->unlock();
        throw;
    } catch (const Interrupted &) {
        guard->unlock();
        throw;
    }
}

struct CloseBlob {
    void operator()(sqlite3_blob *b) const noexcept { sqlite3_blob_close(b); }
};
using Blob = std::unique_ptr<sqlite3_blob, CloseBlob>;

// An explicit transaction, begun with `begin` ("BEGIN" or "BEGIN IMMEDIATE") and rolled back
// unless committed, also when an exception passes: the connection never stays inside it.
class Transaction {
public:
    Transaction(sqlite3 *db, const char *begin) : db_(db) { rc_ = sqlite3_exec(db, begin, nullptr, nullptr, nullptr); }
    ~Transaction() {
        if (rc_ != SQLITE_OK || committed_) return;
        if (!sqlite3_get_autocommit(db_)) {
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        } else {
            // SQLite ended the transaction itself: a failed write (an interrupted one included)
            // leaves the file as the failure found it, a gigabyte of a record's pages perhaps, for
            // the next reader to restore from the journal. A read restores it now, so that a
            // failed store leaves the file and the disk as it found them.
            sqlite3_exec(db_, "PRAGMA schema_version", nullptr, nullptr, nullptr);
        }
    }
    Transaction(const Transaction &) = delete;
    Transaction &operator=(const Transaction &) = delete;
    int begun() const noexcept { return rc_; }
    int commit() {
        int rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
        committed_ = rc == SQLITE_OK;
        return rc;
    }

private:
    sqlite3 *db_;
    int rc_;
    bool committed_ = false;
};

// Moves `n` bytes at `offset` of a BLOB through `io(bytes, count, offset)` (sqlite3_blob_read or
// sqlite3_blob_write), in pieces SQLite's int lengths can state and small enough (a few
// milliseconds each) to poll for interrupts between them.
template <class Byte, class Io>
int blob_io(Byte *bytes, std::size_t n, std::size_t offset, Io io) {
    constexpr std::size_t CHUNK = std::size_t{1} << 22;
    while (n > 0) {
        const std::size_t k = n < CHUNK ? n : CHUNK;
        poll_interrupt(k / sizeof(double) + 1);
        int rc = io(bytes, static_cast<int>(k), static_cast<int>(offset));
        if (rc != SQLITE_OK) return rc;
        bytes += k;
        offset += k;
        n -= k;
    }
    return SQLITE_OK;
}

int read_blob(sqlite3_blob *blob, void *dst, std::size_t n, std::size_t offset) {
    return blob_io(static_cast<std::uint8_t *>(dst), n, offset,
                   [blob](std::uint8_t *p, int k, int at) { return sqlite3_blob_read(blob, p, k, at); });
}

int write_blob(sqlite3_blob *blob, const void *src, std::size_t n, std::size_t offset) {
    return blob_io(static_cast<const std::uint8_t *>(src), n, offset,
                   [blob](const std::uint8_t *p, int k, int at) { return sqlite3_blob_write(blob, p, k, at); });
}

// Decodes a large record through incremental BLOB I/O. The lookup statement is still active, so
// its read transaction keeps the row from changing meanwhile.
Result<std::optional<Tensor>> read_large_record(sqlite3 *db, sqlite3_int64 rowid, std::size_t size) {
    sqlite3_blob *raw = nullptr;
    int rc = sqlite3_blob_open(db, "main", cache_format().table, "data", rowid, 0, &raw);
    Blob blob(raw);
    if (rc != SQLITE_OK) return fail(cache_error(str_cat("Query failed: ", sqlite_description(db, rc))));

    // The header first (its length is in the first bytes), then the data straight into the
    // tensor when it is stored as the tensor is laid out.
    std::vector<std::uint8_t> head(size < 12 ? size : 12);
    if ((rc = read_blob(blob.get(), head.data(), head.size(), 0)) != SQLITE_OK)
        return fail(cache_error(str_cat("Query failed: ", sqlite_description(db, rc))));
    const std::size_t header_end = npy_header_end(head);
    if (header_end > head.size()) {
        const std::size_t have = head.size();
        head.resize(header_end < size ? header_end : size);
        if ((rc = read_blob(blob.get(), head.data() + have, head.size() - have, have)) != SQLITE_OK)
            return fail(cache_error(str_cat("Query failed: ", sqlite_description(db, rc))));
    }
    auto layout = parse_npy_header(head, size);
    if (!layout) return fail(layout.error());
    Tensor t = Tensor::uninitialized(layout->shape, "decoded NPY array");
    const std::size_t data_bytes = layout->count * sizeof(double);
    if (!layout->swap_bytes && (!layout->fortran_order || layout->shape.size() <= 1)) {
        rc = read_blob(blob.get(), t.data(), data_bytes, layout->data_offset);
    } else {
        // Stored in another order or byte order: converted slice by slice through a small buffer,
        // so that such a record costs no more memory than one stored as the tensor is laid out.
        constexpr std::size_t SLICE_ELEMENTS = std::size_t{1} << 16;
        std::vector<std::uint8_t> slice(std::min(layout->count, SLICE_ELEMENTS) * sizeof(double));
        NpyDecoder decoder(*layout, t);
        for (std::size_t k = 0; k < layout->count && rc == SQLITE_OK; k += SLICE_ELEMENTS) {
            const std::size_t n = std::min(layout->count - k, SLICE_ELEMENTS);
            rc = read_blob(blob.get(), slice.data(), n * sizeof(double), layout->data_offset + k * sizeof(double));
            if (rc == SQLITE_OK) decoder.feed(slice.data(), n);
        }
    }
    if (rc != SQLITE_OK) return fail(cache_error(str_cat("Query failed: ", sqlite_description(db, rc))));
    return std::optional<Tensor>(std::move(t));
}

// Looks the record up on an open connection (under the lock).
Result<std::optional<Tensor>> query_record(OpenDatabase &od, const std::vector<std::int32_t> &spins) {
    sqlite3 *db = od.db.get();
    const auto key = record_key(spins);
    int rc = ensure_prepared(db, od.select, SELECT_RECORD);
    if (rc != SQLITE_OK) return fail(cache_error(str_cat("Failed to prepare query: ", sqlite_description(db, rc))));
    StatementUse stmt(od.select);
    if ((rc = bind_blob(stmt.get(), 1, key)) != SQLITE_OK)
        return fail(cache_error(str_cat("Query failed: ", sqlite_description(db, rc))));
    rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_DONE) {
        stmt.succeeded();
        return std::nullopt;
    }
    if (rc != SQLITE_ROW) return fail(cache_error(str_cat("Query failed: ", sqlite_description(db, rc))));
    stmt.succeeded(); // the statement is sound from here on, whatever the record holds
    const sqlite3_int64 rowid = sqlite3_column_int64(stmt.get(), 0);
    const std::string_view type(reinterpret_cast<const char *>(sqlite3_column_text(stmt.get(), 1)));
    if (type != "blob") {
        const char *name = type == "integer" ? "INTEGER" : type == "real" ? "REAL" : type == "text" ? "TEXT" : "NULL";
        return fail(cache_error(str_cat("Query failed: data is stored as ", name, ", not as a BLOB")));
    }
    const auto size = static_cast<std::size_t>(sqlite3_column_int64(stmt.get(), 2));
    page_cache_for(od, size);
    if (size > 0 && sqlite3_column_type(stmt.get(), 3) != SQLITE_BLOB) return read_large_record(db, rowid, size);

    // A small record came with the row: decode it from SQLite's copy.
    const void *blob = sqlite3_column_blob(stmt.get(), 3);
    if (!blob && size > 0) return fail(cache_error(str_cat("Query failed: ", sqlite_description(db, SQLITE_NOMEM))));
    std::span<const std::uint8_t> image;
    if (blob && size > 0) image = {static_cast<const std::uint8_t *>(blob), size};
    auto tensor = decode_npy(image);
    if (!tensor) return fail(tensor.error());
    return std::optional<Tensor>(std::move(*tensor));
}

} // namespace

Result<std::optional<Tensor>> query_canonical_basis(const std::vector<std::int32_t> &spins) {
    return with_connection([&](OpenDatabase &od) { return query_record(od, spins); });
}

Result<std::vector<std::optional<Tensor>>>
query_canonical_bases(std::span<const std::vector<std::int32_t>> spin_lists) {
    return with_connection([&](OpenDatabase &od) -> Result<std::vector<std::optional<Tensor>>> {
        // One read transaction: the file is locked and checked for changes once, not per record.
        Transaction txn(od.db.get(), "BEGIN");
        if (const int rc = txn.begun(); rc != SQLITE_OK)
            return fail(cache_error(str_cat("Query failed: ", sqlite_description(od.db.get(), rc))));
        std::vector<std::optional<Tensor>> out;
        out.reserve(spin_lists.size());
        try {
            for (const auto &spins : spin_lists) {
                auto record = query_record(od, spins);
                if (!record) return fail(record.error());
                out.push_back(std::move(*record));
            }
        } catch (const std::bad_alloc &) {
            // Reported, not thrown: the caller's single lookups meet it where they would.
            return fail(cache_error("Query failed: out of memory reading the records together"));
        }
        txn.commit(); // only ends the read; what was read stands either way
        return out;
    });
}

namespace {

// Images above this size are written into a zero-filled BLOB through incremental I/O rather than
// bound whole: SQLite would otherwise assemble the entire record in a buffer of its own first.
constexpr std::size_t STREAMED_RECORD_BYTES = std::size_t{1} << 20;

} // namespace

Result<void> store_canonical_basis(const std::vector<std::int32_t> &spins, const Tensor &tensor) {
    return with_connection([&](OpenDatabase &od) -> Result<void> {
        sqlite3 *db = od.db.get();
        const auto key = record_key(spins);
        auto insert_error = [&](int rc) {
            return fail(cache_error(str_cat("Failed to insert data: ", sqlite_description(db, rc))));
        };
        auto header = encode_npy_header(tensor.shape);
        if (!header) return fail(header.error());
        const std::size_t data_bytes = tensor.size() * sizeof(double);
        const auto count = checked_count(tensor.shape);
        const bool streamed = std::endian::native == std::endian::little && count && *count == tensor.size() &&
                              data_bytes > STREAMED_RECORD_BYTES;
        page_cache_for(od, header->size() + data_bytes);

        std::vector<std::uint8_t> image;
        if (!streamed) {
            auto full = encode_npy(tensor);
            if (!full) return fail(full.error());
            image = std::move(*full);
        }
        int rc = ensure_prepared(db, od.insert, INSERT_RECORD);
        if (rc != SQLITE_OK) return insert_error(rc);
        if (!streamed) {
            StatementUse stmt(od.insert);
            rc = bind_blob(stmt.get(), 1, key);
            if (rc == SQLITE_OK) rc = bind_blob(stmt.get(), 2, image);
            if (rc == SQLITE_OK) rc = sqlite3_step(stmt.get());
            if (rc != SQLITE_DONE) return insert_error(rc);
            stmt.succeeded();
            return {};
        }

        // The zero-filled row and the bytes written into it become visible together or not at all.
        Transaction txn(db, "BEGIN IMMEDIATE");
        if (txn.begun() != SQLITE_OK) return insert_error(txn.begun());
        {
            StatementUse stmt(od.insert);
            rc = bind_blob(stmt.get(), 1, key);
            if (rc == SQLITE_OK)
                rc = sqlite3_bind_zeroblob64(stmt.get(), 2, static_cast<sqlite3_uint64>(header->size() + data_bytes));
            if (rc == SQLITE_OK) {
                // This one step writes every page of the record (a gigabyte, seconds on a slow
                // disk) without returning: the file I/O polls for interrupts instead.
                InterruptibleIo io;
                rc = sqlite3_step(stmt.get());
                if (io.interrupted()) throw Interrupted(); // the transaction rolls back as it unwinds
            }
            if (rc != SQLITE_DONE) return insert_error(rc);
            stmt.succeeded();
        }
        sqlite3_blob *raw = nullptr;
        rc = sqlite3_blob_open(db, "main", cache_format().table, "data", sqlite3_last_insert_rowid(db), 1, &raw);
        Blob blob(raw);
        if (rc == SQLITE_OK) rc = write_blob(blob.get(), header->data(), header->size(), 0);
        if (rc == SQLITE_OK) rc = write_blob(blob.get(), tensor.data(), data_bytes, header->size());
        if (rc == SQLITE_OK) rc = sqlite3_blob_close(blob.release());
        if (rc == SQLITE_OK) rc = txn.commit();
        if (rc != SQLITE_OK) return insert_error(rc);
        return {};
    });
}

Result<std::size_t> record_size_limit() {
    return with_connection([](OpenDatabase &od) -> Result<std::size_t> {
        return static_cast<std::size_t>(sqlite3_limit(od.db.get(), SQLITE_LIMIT_LENGTH, -1));
    });
}

namespace {

// The bytes of the row that stores a basis of this shape (SIZE_MAX when beyond 2^64). SQLite's
// length limit applies to the whole row as it encodes it: a header of varints (its own length,
// then 2 L + 12 for each BLOB of L bytes), the key and the NPY image.
std::size_t record_bytes(const std::vector<std::size_t> &shape, std::size_t key_bytes) {
    auto header = encode_npy_header(shape);
    const auto count = checked_count(shape);
    std::size_t bytes = SIZE_MAX;
    if (header && count) bytes = saturating_add(header->size(), saturating_mul(*count, sizeof(double)));
    auto varint_bytes = [](std::size_t v) {
        std::size_t n = 1;
        while (n < 9 && (v >>= 7) != 0) ++n;
        return n;
    };
    if (bytes != SIZE_MAX)
        bytes = saturating_add(bytes, 1 + varint_bytes(2 * key_bytes + 12) +
                                          varint_bytes(saturating_add(saturating_mul(bytes, 2), 12)) + key_bytes);
    return bytes;
}

Result<void> check_record_fits(const std::vector<std::size_t> &shape, std::span<const std::int32_t> spins) {
    auto limit = record_size_limit();
    if (!limit) return fail(limit.error());
    const std::size_t bytes = record_bytes(shape, record_key(spins).size());
    if (bytes <= *limit) return {};
    const std::string need = bytes == SIZE_MAX ? std::string("more than 2^64") : std::to_string(bytes);
    return fail(cache_error(str_cat("Failed to insert data: the record of basis shape ", shape_text(shape), " needs ",
                                    need, " bytes, more than the cache's limit of ", *limit, " bytes per record")));
}

bool record_fits(const std::vector<std::size_t> &shape, std::span<const std::int32_t> spins) {
    const std::size_t limit = default_record_size_limit();
    // Far below the limit the exact row arithmetic is not needed (the header is under 64 KiB).
    if (const auto count = checked_count(shape); count && *count < limit / 16) return true;
    return record_bytes(shape, record_key(spins).size()) <= limit;
}

} // namespace

const BasisStore &sqlite_basis_store() noexcept {
    static constexpr BasisStore METHODS{
        query_canonical_basis, query_canonical_bases, store_canonical_basis, check_record_fits, record_fits,
    };
    return METHODS;
}

std::size_t default_record_size_limit() noexcept {
    static const std::size_t limit = [] {
        sqlite3 *db = nullptr;
        std::size_t v = 0;
        if (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_MEMORY, nullptr) == SQLITE_OK)
            v = static_cast<std::size_t>(sqlite3_limit(db, SQLITE_LIMIT_LENGTH, -1));
        sqlite3_close(db);
        return v;
    }();
    return limit;
}

Result<void> detail::with_cache_connection(const std::function<void(sqlite3 *)> &body) {
    return with_connection([&](OpenDatabase &od) -> Result<void> {
        body(od.db.get());
        return {};
    });
}

} // namespace morvex
