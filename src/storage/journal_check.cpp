// The check for a foreign hot journal, done on the raw files before SQLite reads the database.
//
// A rollback journal starts with a header (magic, record count, checksum nonce, the database's
// size in pages when the transaction began, sector size, page size; all big-endian), padded to
// the sector size; records follow, each a page number, the page as it was before the
// transaction, and a checksum. SQLite journals page 1 before it writes any page of the database
// itself: every transaction that grows the file or touches its freelist changes page 1, and the
// commit changes it (the change counter) before it writes the pages out, page 1 first. So:
//   - a journal that saved page 1 belongs to the file whose page 1 is still that page, or is
//     that page as the commit leaves it: change counter one higher, stated again at offset 92;
//   - a journal without page 1 belongs to a file that the transaction has not written yet, so
//     every saved page still lies in it unchanged, and the file has the size the header states.
// A copied or rebuilt database passes neither test unless it holds the same pages, in which
// case rolling back changes nothing in it. That is the whole test for files without an identity;
// a file with one (cache_file.hpp) takes a journal that saved page 1 exactly when the identity
// saved there is its own, whatever else changed (a VACUUM rewrites every page), and no journal of
// a transaction that began on an empty database.
#include "storage/journal_check.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <thread>
#include <unordered_set>
#include <vector>

#include "error/error.hpp"
#include "storage/cache_file.hpp"

namespace morvex {

namespace {

constexpr std::array<std::uint8_t, 8> JOURNAL_MAGIC = {0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};
constexpr std::size_t JOURNAL_HEADER_BYTES = 28;
constexpr std::size_t DB_HEADER_BYTES = 100;
// Offsets in the database header (page 1): page size, change counter, size in pages, and the
// change counter at which that size was written ("version-valid-for").
constexpr std::size_t PAGE_SIZE_AT = 16, CHANGE_COUNTER_AT = 24, PAGE_COUNT_AT = 28, VALID_FOR_AT = 92;

std::uint32_t be32(const std::uint8_t *p) noexcept {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | std::uint32_t{p[3]};
}

bool power_of_two_in(std::uint32_t v, std::uint32_t lo, std::uint32_t hi) noexcept {
    return v >= lo && v <= hi && (v & (v - 1)) == 0;
}

class Fd {
public:
    explicit Fd(const std::string &path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    bool ok() const noexcept { return fd_ >= 0; }
    std::uint64_t size() const noexcept {
        const off_t end = ::lseek(fd_, 0, SEEK_END);
        return end < 0 ? 0 : static_cast<std::uint64_t>(end);
    }
    bool read(void *dst, std::size_t n, std::uint64_t at) const noexcept {
        auto *p = static_cast<std::uint8_t *>(dst);
        while (n > 0) {
            const ssize_t got = ::pread(fd_, p, n, static_cast<off_t>(at));
            if (got <= 0) return false;
            p += got;
            at += static_cast<std::uint64_t>(got);
            n -= static_cast<std::size_t>(got);
        }
        return true;
    }

private:
    int fd_;
};

// The database file through the connection's own handle: SQLite keeps its file locks per file, so
// a second descriptor that we closed ourselves could release the locks of other connections of
// this process.
struct DatabaseFile {
    sqlite3_file *f;
    std::uint64_t size() const noexcept {
        sqlite3_int64 n = 0;
        return f->pMethods->xFileSize(f, &n) == SQLITE_OK && n > 0 ? static_cast<std::uint64_t>(n) : 0;
    }
    bool read(void *dst, std::size_t n, std::uint64_t at) const noexcept {
        return f->pMethods->xRead(f, dst, static_cast<int>(n), static_cast<sqlite3_int64>(at)) == SQLITE_OK;
    }
};

// The database file's EXCLUSIVE lock, taken for as long as the journal is judged, the way SQLite
// takes it to roll a journal back: through RESERVED, which no transaction of another connection
// can hold meanwhile (so no journal is being written while it is read, and one that lies there was
// left by a connection that died), then PENDING, which keeps new readers out (they would read the
// file before it is rolled back), then EXCLUSIVE once the readers that were in have left.
// Another connection holding RESERVED for longer than a judgement takes is a transaction at work:
// the journal is its own, and this one does not wait for it. Released (to no lock, the state
// SQLite left the file in) when it ends.
class ExclusiveLock {
public:
    enum Outcome { held, no_journal, busy_writer, timed_out };

    // A read-only file takes no lock above SHARED; no connection of this process could write it
    // anyway, so SHARED and no RESERVED held elsewhere is as much as there is to wait for.
    ExclusiveLock(sqlite3_file *f, const std::string &journal_path, int timeout_ms, bool read_only) noexcept : f_(f) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        int reserved_elsewhere = 0; // rounds in a row with SHARED obtained but RESERVED refused
        for (;;) {
            if (f_->pMethods->xLock(f_, SQLITE_LOCK_SHARED) == SQLITE_OK) {
                locked_ = true;
                if (!journal_present(journal_path)) {
                    outcome_ = no_journal;
                    return;
                }
                int reserved = 0;
                if (read_only && f_->pMethods->xCheckReservedLock(f_, &reserved) == SQLITE_OK && !reserved) {
                    outcome_ = held;
                    return;
                }
                if (!read_only && f_->pMethods->xLock(f_, SQLITE_LOCK_RESERVED) == SQLITE_OK) {
                    while (f_->pMethods->xLock(f_, SQLITE_LOCK_EXCLUSIVE) != SQLITE_OK) {
                        if (std::chrono::steady_clock::now() > deadline) return;
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    }
                    outcome_ = held;
                    return;
                }
                f_->pMethods->xUnlock(f_, SQLITE_LOCK_NONE);
                locked_ = false;
                // Another judge holds RESERVED only for the moment before it takes PENDING.
                if (++reserved_elsewhere == 5) {
                    outcome_ = busy_writer;
                    return;
                }
            } else {
                reserved_elsewhere = 0;
            }
            if (std::chrono::steady_clock::now() > deadline) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    ExclusiveLock(const ExclusiveLock &) = delete;
    ExclusiveLock &operator=(const ExclusiveLock &) = delete;
    ~ExclusiveLock() { release(); }
    Outcome outcome() const noexcept { return outcome_; }
    void release() noexcept {
        if (locked_) f_->pMethods->xUnlock(f_, SQLITE_LOCK_NONE);
        locked_ = false;
    }

private:
    static bool journal_present(const std::string &path) noexcept {
        struct stat st;
        return ::stat(path.c_str(), &st) == 0 && st.st_size > 0;
    }

    sqlite3_file *f_;
    bool locked_ = false;
    Outcome outcome_ = timed_out;
};

struct SavedPage {
    std::uint32_t page;
    std::uint64_t at; // offset of its bytes in the journal
};

// The pages a rollback would write back, first record of each page only, in the order SQLite plays
// them: segment by segment, up to the first record whose page number or checksum is not valid.
struct Journal {
    std::uint32_t page_size = 0, original_pages = 0;
    std::vector<SavedPage> pages;
};

std::optional<Journal> read_journal(const Fd &fd) {
    const std::uint64_t size = fd.size();
    Journal j;
    std::unordered_set<std::uint32_t> seen;
    std::vector<std::uint8_t> page;
    std::uint64_t at = 0;
    bool first = true;
    while (at + JOURNAL_HEADER_BYTES <= size) {
        std::uint8_t h[JOURNAL_HEADER_BYTES];
        if (!fd.read(h, sizeof h, at) || std::memcmp(h, JOURNAL_MAGIC.data(), JOURNAL_MAGIC.size()) != 0) break;
        std::uint64_t records = be32(h + 8);
        const std::uint32_t nonce = be32(h + 12), sector = be32(h + 20), page_size = be32(h + 24);
        if (!power_of_two_in(sector, 32, 65536) || !power_of_two_in(page_size, 512, 65536)) break;
        if (first) {
            j.page_size = page_size;
            j.original_pages = be32(h + 16);
            page.resize(page_size);
            first = false;
        } else if (page_size != j.page_size) {
            break;
        }
        const std::uint64_t record_bytes = std::uint64_t{page_size} + 8;
        at += sector;
        if (records == 0xffffffff) records = at < size ? (size - at) / record_bytes : 0; // written unsynced
        bool torn = false;
        for (std::uint64_t r = 0; r < records && at + record_bytes <= size; ++r, at += record_bytes) {
            std::uint8_t no[4], sum[4];
            if (!fd.read(no, 4, at) || !fd.read(page.data(), page_size, at + 4) ||
                !fd.read(sum, 4, at + 4 + page_size)) {
                torn = true;
                break;
            }
            std::uint32_t checksum = nonce;
            for (std::int64_t i = std::int64_t{page_size} - 200; i > 0; i -= 200) checksum += page[i];
            const std::uint32_t page_no = be32(no);
            if (page_no == 0 || checksum != be32(sum)) {
                torn = true;
                break;
            }
            if (page_no <= j.original_pages && seen.insert(page_no).second) j.pages.push_back({page_no, at + 4});
        }
        if (torn) break;
        at = (at + sector - 1) / sector * sector; // the next segment's header starts on a sector
    }
    if (first) return std::nullopt;
    return j;
}

std::uint32_t page_size_of(const std::uint8_t *header) noexcept {
    const std::uint32_t v = std::uint32_t{header[PAGE_SIZE_AT]} << 8 | header[PAGE_SIZE_AT + 1];
    return v == 1 ? 65536 : v;
}

// Does a journal that saved page 1 (`saved`) belong to the file whose page 1 is `now`? For files
// without an identity: the same page, or that page as the commit leaves it (change counter one
// higher, stated again at offset 92).
bool same_first_page(const std::vector<std::uint8_t> &saved, const std::vector<std::uint8_t> &now) {
    if (saved == now) return true;
    const std::uint32_t counter = be32(&saved[CHANGE_COUNTER_AT]), now_counter = be32(&now[CHANGE_COUNTER_AT]);
    return now_counter == counter + 1 && be32(&now[VALID_FOR_AT]) == now_counter &&
           be32(&now[PAGE_COUNT_AT]) >= be32(&saved[PAGE_COUNT_AT]);
}

// Why a journal whose pages the file does not hold must not be rolled back into it, or nullopt.
std::optional<const char *> misfit(const Fd &journal, const DatabaseFile &file, const Journal &j) {
    std::uint8_t header[DB_HEADER_BYTES];
    if (!file.read(header, sizeof header, 0)) return std::nullopt;
    const std::uint32_t identity = be32(header + IDENTITY_AT);
    const auto first_page =
        std::find_if(j.pages.begin(), j.pages.end(), [](const SavedPage &p) { return p.page == 1; });
    std::vector<std::uint8_t> saved(j.page_size), now(j.page_size);
    if (first_page != j.pages.end()) {
        if (!journal.read(saved.data(), saved.size(), first_page->at)) return std::nullopt;
        // A file with an identity, or a journal of one: the identities decide. They survive
        // VACUUM, so a prune killed in its commit (a new change counter, fewer pages) is rolled
        // back like a store.
        if (identity != 0 || be32(&saved[IDENTITY_AT]) != 0) {
            if (be32(&saved[IDENTITY_AT]) != identity) return "it was written for another cache file";
            return std::nullopt;
        }
    } else if (identity != 0 && j.original_pages == 0) {
        // The library makes every cache file complete before it bears its name.
        return "it began on an empty database";
    }
    if (j.original_pages == 0) return std::nullopt; // nothing to restore, at most emptied
    if (page_size_of(header) != j.page_size) return "its page size differs";
    if (first_page != j.pages.end()) {
        if (!file.read(now.data(), now.size(), 0)) return std::nullopt;
        if (!same_first_page(saved, now)) return "its saved first page is not this file's";
        return std::nullopt;
    }
    // Page 1 is saved before the transaction writes the file: every saved page still lies in it.
    if (file.size() / j.page_size != j.original_pages) return "it states another size";
    for (const SavedPage &p : j.pages) {
        if (!journal.read(saved.data(), saved.size(), p.at) ||
            !file.read(now.data(), now.size(), std::uint64_t{p.page - 1} * j.page_size))
            return std::nullopt;
        if (saved != now) return "its saved pages are not this file's";
    }
    return std::nullopt;
}

} // namespace

JournalVerdict judge_hot_journal(sqlite3 *db, const std::string &database_path, int busy_timeout_ms) {
    const std::string journal_path = database_path + "-journal";
    {
        const Fd journal(journal_path);
        if (!journal.ok() || journal.size() == 0) return {};
    }
    sqlite3_file *f = nullptr;
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &f) != SQLITE_OK || !f || !f->pMethods) return {};
    const DatabaseFile file{f};
    ExclusiveLock lock(f, journal_path, busy_timeout_ms, sqlite3_db_readonly(db, "main") == 1);
    // Without the lock SQLite decides, as it would without this check: it waits for the lock
    // itself, and a journal another transaction owns is not hot.
    if (lock.outcome() != ExclusiveLock::held) return {};
    // An empty database makes SQLite delete the journal instead of playing it.
    if (file.size() < DB_HEADER_BYTES) return {};
    const Fd journal(journal_path);
    if (!journal.ok()) return {};
    const auto j = read_journal(journal);
    if (!j) return {};
    if (auto why = misfit(journal, file, *j))
        return {JournalVerdict::foreign,
                str_cat(journal_path, " is a rollback journal of another database than ", database_path, " (", *why,
                        "): remove ", journal_path, " (or the whole cache directory) and the cache can be used again")};
    return {JournalVerdict::own, {}};
}

} // namespace morvex
