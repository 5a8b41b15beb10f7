// The basis cache against real SQLite files in temporary directories: where the database lies,
// when the connection is reopened or kept (also when its file is deleted or replaced under it),
// what records look like on disk, every failure message,
// the poisoned lock, and several threads and processes sharing one cache directory.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <latch>
#include <optional>
#include <thread>

#include "core/interrupt.hpp"
#include "storage/cache.hpp"
#include "storage/cache_internal.hpp"
#include "storage/npy.hpp"

using namespace morvex;
namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<std::uint8_t>;
using Spins = std::vector<std::int32_t>;

// A tensor whose every element says which key and which writer it came from.
Tensor stamped(std::vector<std::size_t> shape, int key, int writer) {
    Tensor t = Tensor::uninitialized(std::move(shape));
    for (std::size_t i = 0; i < t.size(); ++i) t.data()[i] = key * 1000.0 + writer * 10.0 + static_cast<double>(i % 7);
    return t;
}

// The writer whose stamp the tensor carries in full, or -1 when it is not one writer's tensor.
int writer_of(const Tensor &t, int key) {
    if (t.size() == 0) return -1;
    int writer = static_cast<int>((t.data()[0] - key * 1000.0) / 10.0);
    Tensor want = stamped(t.shape, key, writer);
    return std::memcmp(want.data(), t.data(), t.size() * sizeof(double)) == 0 ? writer : -1;
}

bool same_bits(const Tensor &a, const Tensor &b) {
    return a.shape == b.shape && a.size() == b.size() &&
           (a.size() == 0 || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

Bytes key_bytes(const Spins &spins) {
    Bytes b;
    for (std::int32_t s : spins)
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(static_cast<std::uint32_t>(s) >> (8 * i)));
    return b;
}

// An independent connection to a cache file, for looking at and tampering with what is stored.
class Sql {
public:
    explicit Sql(const fs::path &file) {
        sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr);
        sqlite3_busy_timeout(db_, 5000);
    }
    ~Sql() { sqlite3_close_v2(db_); }

    // Runs one statement with BLOB parameters; returns column 0 of every row as bytes.
    std::vector<Bytes> run(const std::string &sql, const std::vector<Bytes> &params = {}) {
        sqlite3_stmt *stmt = nullptr;
        int rc = sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr);
        EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << sqlite3_errmsg(db_);
        for (std::size_t i = 0; i < params.size(); ++i) {
            const int at = static_cast<int>(i + 1);
            if (params[i].empty()) sqlite3_bind_zeroblob(stmt, at, 0);
            else sqlite3_bind_blob(stmt, at, params[i].data(), static_cast<int>(params[i].size()), SQLITE_TRANSIENT);
        }
        std::vector<Bytes> rows;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            const auto *p = static_cast<const std::uint8_t *>(sqlite3_column_blob(stmt, 0));
            rows.emplace_back(p, p + sqlite3_column_bytes(stmt, 0));
        }
        EXPECT_EQ(rc, SQLITE_DONE) << sql << ": " << sqlite3_errmsg(db_);
        sqlite3_finalize(stmt);
        return rows;
    }
    std::string text(const std::string &sql) {
        auto rows = run(sql);
        return rows.empty() ? "" : std::string(rows[0].begin(), rows[0].end());
    }

private:
    sqlite3 *db_ = nullptr;
};

// How many descriptors of this process are open on the file (deleted or not).
int open_count(const fs::path &file) {
    int n = 0;
    for (const auto &entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        fs::path target = fs::read_symlink(entry.path(), ec);
        if (!ec && (target == file || target.string() == file.string() + " (deleted)")) ++n;
    }
    return n;
}

// A per-connection setting the cache never touches marks the connection now in the slot, so that
// a test can tell later whether an operation kept it or opened the database afresh.
constexpr int MARKED_CACHE_SIZE = -777;

void mark_connection() {
    auto r = detail::with_cache_connection([](sqlite3 *db) {
        ASSERT_EQ(
            sqlite3_exec(db, str_cat("PRAGMA cache_size = ", MARKED_CACHE_SIZE).c_str(), nullptr, nullptr, nullptr),
            SQLITE_OK);
    });
    ASSERT_TRUE(r) << r.error().message();
}

// Whether the connection for the current MORVEX_CACHE_PATH is the one marked last.
bool connection_marked() {
    int size = 0;
    auto r = detail::with_cache_connection([&](sqlite3 *db) {
        sqlite3_stmt *stmt = nullptr;
        sqlite3_prepare_v2(db, "PRAGMA cache_size", -1, &stmt, nullptr);
        if (sqlite3_step(stmt) == SQLITE_ROW) size = sqlite3_column_int(stmt, 0);
        sqlite3_finalize(stmt);
    });
    return r && size == MARKED_CACHE_SIZE;
}

// A cache database made without the cache, holding one record.
void make_cache_file(const fs::path &file, const Spins &spins, const Tensor &t) {
    fs::create_directories(file.parent_path());
    std::ofstream{file}; // an empty file is an empty database
    Sql sql(file);
    sql.run("CREATE TABLE cgbasis (spins BLOB PRIMARY KEY, data BLOB NOT NULL)");
    sql.run("INSERT INTO cgbasis (spins, data) VALUES (?, ?)", {key_bytes(spins), *encode_npy(t)});
}

// The record keys stored in a cache file, as read by a connection of its own.
std::vector<Bytes> keys_in(const fs::path &file) { return Sql(file).run("SELECT spins FROM cgbasis ORDER BY spins"); }

std::string error_text(const auto &result) { return result ? std::string("(no error)") : result.error().message(); }

bool numpy_available() {
    static const bool available = std::system("python3 -c 'import numpy' >/dev/null 2>&1") == 0;
    return available;
}

class Cache : public ::testing::Test {
protected:
    fs::path root;

    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "morvex-cache-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root = fs::canonical(tmpl);
        saved_cwd_ = fs::current_path();
        if (const char *v = std::getenv("MORVEX_CACHE_PATH")) saved_env_ = v;
        use(root / "cache");
        // Start every test on a connection of its own, whatever earlier tests left in the slot.
        auto opened = query_canonical_basis({0});
        ASSERT_TRUE(opened) << error_text(opened);
    }
    void TearDown() override {
        fs::current_path(saved_cwd_);
        if (saved_env_) ::setenv("MORVEX_CACHE_PATH", saved_env_->c_str(), 1);
        else ::unsetenv("MORVEX_CACHE_PATH");
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    static void use(const fs::path &dir) { ::setenv("MORVEX_CACHE_PATH", dir.c_str(), 1); }
    static void use(const std::string &value) { ::setenv("MORVEX_CACHE_PATH", value.c_str(), 1); }
    // Makes `dir` (under root) the working directory.
    fs::path enter(const std::string &dir) {
        fs::create_directories(root / dir);
        fs::current_path(root / dir);
        return root / dir;
    }

    static std::optional<Tensor> lookup(const Spins &spins) {
        auto r = query_canonical_basis(spins);
        EXPECT_TRUE(r) << error_text(r);
        return r ? std::move(*r) : std::nullopt;
    }
    static void store(const Spins &spins, const Tensor &t) {
        auto r = store_canonical_basis(spins, t);
        EXPECT_TRUE(r) << error_text(r);
    }

private:
    fs::path saved_cwd_;
    std::optional<std::string> saved_env_;
};

} // namespace

TEST_F(Cache, LookupStoreAndReplace) {
    EXPECT_FALSE(lookup({1, 1, 2}));
    Tensor first = stamped({2, 2, 3, 2}, 1, 0);
    first.data()[5] = std::bit_cast<double>(0x7FF4000000000001ULL); // a NaN payload must survive
    first.data()[6] = -0.0;
    store({1, 1, 2}, first);
    auto back = lookup({1, 1, 2});
    ASSERT_TRUE(back);
    EXPECT_TRUE(same_bits(*back, first));
    EXPECT_FALSE(lookup({2, 1, 1})); // same spins, other order: another record
    EXPECT_FALSE(lookup({1, 1}));

    Tensor second = stamped({2, 2, 3, 1}, 1, 1);
    store({1, 1, 2}, second);
    back = lookup({1, 1, 2});
    ASSERT_TRUE(back);
    EXPECT_TRUE(same_bits(*back, second));

    Sql sql(root / "cache" / "cgbasis.db");
    auto keys = sql.run("SELECT spins FROM cgbasis");
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0], (Bytes{1, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0}));
    EXPECT_EQ(sql.text("SELECT typeof(data) FROM cgbasis"), "blob");
}

TEST_F(Cache, RecordsAreNpyImagesThatNumpyReads) {
    Tensor t = stamped({2, 2, 2, 2}, 3, 4);
    store({1, 1, 1, 1}, t);
    store({300, 70000}, stamped({301, 1}, 5, 0));
    Sql sql(root / "cache" / "cgbasis.db");
    auto data = sql.run("SELECT data FROM cgbasis WHERE spins = ?", {key_bytes({1, 1, 1, 1})});
    ASSERT_EQ(data.size(), 1u);
    ASSERT_EQ(data[0].size(), 256u);
    const std::string dict = "{'descr': '<f8', 'fortran_order': False, 'shape': (2, 2, 2, 2)}";
    Bytes head = {0x93, 0x4E, 0x55, 0x4D, 0x50, 0x59, 0x01, 0x00, 0x76, 0x00};
    head.insert(head.end(), dict.begin(), dict.end());
    EXPECT_TRUE(std::equal(head.begin(), head.end(), data[0].begin()));
    EXPECT_EQ(data[0], *encode_npy(t));
    EXPECT_EQ(sql.run("SELECT spins FROM cgbasis WHERE length(spins) = 8"),
              (std::vector<Bytes>{{0x2C, 1, 0, 0, 0x70, 0x11, 1, 0}}));

    if (!numpy_available()) GTEST_SKIP() << "numpy is not importable";
    std::ofstream(root / "check.py") << R"(
import io, sqlite3, struct, sys, numpy as np
con = sqlite3.connect(sys.argv[1])
rows = dict(con.execute("SELECT spins, data FROM cgbasis"))
a = np.load(io.BytesIO(rows[struct.pack("<4i", 1, 1, 1, 1)]))
want = np.array([3000 + 40 + i % 7 for i in range(16)], dtype="<f8").reshape(2, 2, 2, 2)
assert a.dtype.str == "<f8" and a.shape == (2, 2, 2, 2) and a.tobytes() == want.tobytes()
b = np.load(io.BytesIO(rows[struct.pack("<2i", 300, 70000)]))
assert b.shape == (301, 1) and b[300, 0] == 5000 + 300 % 7
)";
    const std::string cmd =
        "python3 '" + (root / "check.py").string() + "' '" + (root / "cache" / "cgbasis.db").string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
}

TEST_F(Cache, DatabaseLocationFollowsTheEnvironment) {
    // Each case runs in a fresh working directory; the expected file is relative to it. Cases
    // with the same computed path never follow each other, or the open connection would be kept.
    struct Case {
        const char *name;
        std::optional<std::string> value;
        const char *file;
    };
    const Case cases[] = {
        {"unset", std::nullopt, ".morvex/cgbasis.db"},
        {"empty", "", "cgbasis.db"},
        {"not UTF-8", "bad\xff\xfe", ".morvex/cgbasis.db"},
        {"relative, several levels", "x/y/z", "x/y/z/cgbasis.db"},
        {"UTF-8 name", "caf\xc3\xa9", "caf\xc3\xa9/cgbasis.db"},
        {"trailing slash", "t/", "t/cgbasis.db"},
    };
    int n = 0;
    for (const auto &c : cases) {
        const fs::path cwd = enter(str_cat("w", n++));
        if (c.value) use(*c.value);
        else ::unsetenv("MORVEX_CACHE_PATH");
        store({4, 4}, stamped({5, 5, 1}, n, 0));
        ASSERT_TRUE(fs::is_regular_file(cwd / c.file)) << c.name;
        Sql sql(cwd / c.file);
        EXPECT_EQ(sql.text("SELECT COUNT(*) FROM cgbasis"), "1") << c.name;
        // Only the database (and at most its directory chain) appeared.
        EXPECT_EQ(std::distance(fs::directory_iterator(cwd), fs::directory_iterator()), 1) << c.name;
    }
}

TEST_F(Cache, WorkingDirectoryChangeKeepsTheDefaultDatabase) {
    ::unsetenv("MORVEX_CACHE_PATH");
    const fs::path first = enter("one");
    store({2, 2}, stamped({3, 3, 1}, 1, 0));
    const fs::path second = enter("two");
    auto t = lookup({2, 2});
    ASSERT_TRUE(t);
    EXPECT_EQ(writer_of(*t, 1), 0);
    EXPECT_FALSE(fs::exists(second / ".morvex"));
    EXPECT_TRUE(fs::exists(first / ".morvex" / "cgbasis.db"));
    // Once the first file is gone, the path is opened afresh where it now leads.
    fs::remove_all(first / ".morvex");
    store({3, 3}, stamped({4, 4, 1}, 3, 0));
    EXPECT_FALSE(lookup({2, 2}));
    EXPECT_EQ(keys_in(second / ".morvex" / "cgbasis.db"), (std::vector<Bytes>{key_bytes({3, 3})}));
    EXPECT_FALSE(fs::exists(first / ".morvex"));
}

TEST_F(Cache, CreatesEveryMissingLevelUnderTheUmask) {
    const mode_t old = ::umask(027);
    use(root / "a" / "b" / "c" / "d");
    store({1, 1}, stamped({2, 2, 1}, 1, 0));
    ::umask(old);
    for (const fs::path &dir : {root / "a", root / "a" / "b", root / "a" / "b" / "c", root / "a" / "b" / "c" / "d"}) {
        struct stat st;
        ASSERT_EQ(::stat(dir.c_str(), &st), 0) << dir;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << dir;
        EXPECT_EQ(st.st_mode & 07777, 0750u) << dir;
    }
}

TEST_F(Cache, EquivalentSpellingsKeepTheOpenDatabase) {
    const fs::path a = root / "a";
    use(a);
    store({3, 3}, stamped({4, 4, 1}, 7, 2));
    mark_connection();
    for (const std::string &spelling : {a.string() + "/", root.string() + "//a", a.string() + "//",
                                        root.string() + "/./a", a.string() + "/.", a.string() + "/./"}) {
        use(spelling);
        auto t = lookup({3, 3});
        ASSERT_TRUE(t) << spelling;
        EXPECT_EQ(writer_of(*t, 7), 2) << spelling;
        EXPECT_TRUE(connection_marked()) << spelling;
    }
    // Relative spellings: a leading "./" is a component of its own, so it does reopen.
    enter("rel");
    use(std::string("x"));
    store({3, 3}, stamped({4, 4, 1}, 8, 1));
    mark_connection();
    use(std::string("x/"));
    EXPECT_TRUE(lookup({3, 3}));
    EXPECT_TRUE(connection_marked());
    use(std::string("./x"));
    EXPECT_TRUE(lookup({3, 3}));
    EXPECT_FALSE(connection_marked());
}

TEST_F(Cache, SwitchingPathsClosesTheOldDatabaseAndSwitchingBackReopensIt) {
    const fs::path a = root / "a", b = root / "b";
    use(a);
    store({1, 2, 1}, stamped({2, 3, 2}, 1, 1));
    const fs::path file_a = a / "cgbasis.db", file_b = b / "cgbasis.db";
    EXPECT_EQ(open_count(file_a), 1);
    use(b);
    EXPECT_FALSE(lookup({1, 2, 1}));
    EXPECT_EQ(open_count(file_a), 0);
    EXPECT_EQ(open_count(file_b), 1);
    store({1, 2, 1}, stamped({2, 3, 2}, 1, 2));
    use(a);
    auto t = lookup({1, 2, 1});
    ASSERT_TRUE(t);
    EXPECT_EQ(writer_of(*t, 1), 1);
    EXPECT_EQ(open_count(file_a), 1);
    EXPECT_EQ(open_count(file_b), 0);
    use(b);
    t = lookup({1, 2, 1});
    ASSERT_TRUE(t);
    EXPECT_EQ(writer_of(*t, 1), 2);
}

TEST_F(Cache, FailedSwitchKeepsThePreviousConnection) {
    std::ofstream(root / "plain") << "a regular file";
    fs::create_directories(root / "notdb");
    std::ofstream(root / "notdb" / "cgbasis.db") << std::string(4096, 'z');
    fs::create_directories(root / "isdir" / "cgbasis.db");
    struct Case {
        const char *name;
        fs::path dir;
        const char *prefix;
    };
    const Case cases[] = {
        {"a regular file as the directory", root / "plain", "Cache error: Failed to create cache directory: "},
        {"a regular file further up", root / "plain" / "sub" / "deeper",
         "Cache error: Failed to create cache directory: "},
        {"a file that is not a database", root / "notdb", "Cache error: Failed to create table: "},
        {"a directory where the file should be", root / "isdir", "Cache error: Failed to open database: "},
    };
    const fs::path good = root / "good";
    use(good);
    store({5, 5}, stamped({6, 6, 1}, 2, 3));
    mark_connection();
    for (const auto &c : cases) {
        use(c.dir);
        auto q = query_canonical_basis({5, 5});
        ASSERT_FALSE(q) << c.name;
        EXPECT_EQ(q.error().kind(), ErrorKind::CacheError);
        EXPECT_TRUE(q.error().message().starts_with(c.prefix)) << c.name << ": " << q.error().message();
        auto s = store_canonical_basis({5, 5}, stamped({6, 6, 1}, 2, 4));
        ASSERT_FALSE(s) << c.name;
        EXPECT_TRUE(s.error().message().starts_with(c.prefix)) << c.name << ": " << s.error().message();
        use(good);
        auto t = lookup({5, 5});
        ASSERT_TRUE(t) << c.name;
        EXPECT_EQ(writer_of(*t, 2), 3) << c.name;
        EXPECT_TRUE(connection_marked()) << c.name;
    }
    std::ifstream in(root / "notdb" / "cgbasis.db");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), std::string(4096, 'z')); // never "repaired"
}

TEST_F(Cache, DeletedOrReplacedDatabaseIsOpenedAfresh) {
    // Each case removes or replaces what the connection opened, between two operations of one
    // process; the next store must land in the file now at the path, and the old file be let go.
    // `other`: the replacement is another cache database, holding the record {9, 9}.
    struct Case {
        const char *name;
        void (*replace)(const fs::path &dir);
        bool other;
    };
    const Case cases[] = {
        {"directory deleted", [](const fs::path &dir) { fs::remove_all(dir); }, false},
        {"directory deleted and made anew",
         [](const fs::path &dir) {
             fs::remove_all(dir);
             fs::create_directory(dir);
         },
         false},
        {"file deleted", [](const fs::path &dir) { fs::remove(dir / "cgbasis.db"); }, false},
        {"file replaced by an empty file",
         [](const fs::path &dir) {
             std::ofstream{dir / "new"};
             fs::rename(dir / "new", dir / "cgbasis.db");
         },
         false},
        {"file replaced by another cache database",
         [](const fs::path &dir) {
             make_cache_file(dir / "new", {9, 9}, stamped({10, 10, 1}, 9, 5));
             fs::rename(dir / "new", dir / "cgbasis.db");
         },
         true},
        {"directory replaced by another holding a cache database",
         [](const fs::path &dir) {
             make_cache_file(dir.string() + ".new/cgbasis.db", {9, 9}, stamped({10, 10, 1}, 9, 5));
             fs::remove_all(dir);
             fs::rename(dir.string() + ".new", dir);
         },
         true},
    };
    int n = 0;
    for (const auto &c : cases) {
        const fs::path dir = root / str_cat("c", n++), file = dir / "cgbasis.db";
        use(dir);
        store({1, 1}, stamped({2, 2, 1}, 1, 0));
        mark_connection();
        ASSERT_EQ(open_count(file), 1) << c.name;
        c.replace(dir);

        store({2, 2}, stamped({3, 3, 1}, 2, n)); // the store that went to the old file
        EXPECT_FALSE(connection_marked()) << c.name;
        EXPECT_EQ(open_count(file), 1) << c.name << ": the old file must be closed";
        std::vector<Bytes> want = {key_bytes({2, 2})};
        if (c.other) want.push_back(key_bytes({9, 9}));
        EXPECT_EQ(keys_in(file), want) << c.name;
        EXPECT_FALSE(lookup({1, 1})) << c.name;
        auto t = lookup({2, 2});
        ASSERT_TRUE(t) << c.name;
        EXPECT_EQ(writer_of(*t, 2), n) << c.name;
        if (c.other) {
            t = lookup({9, 9});
            ASSERT_TRUE(t) << c.name;
            EXPECT_EQ(writer_of(*t, 9), 5) << c.name;
        }
        // From here on the new file is kept as any other.
        mark_connection();
        store({4, 4}, stamped({5, 5, 1}, 4, 0));
        EXPECT_TRUE(connection_marked()) << c.name;
    }
}

TEST_F(Cache, FailedReopenOfAReplacedDatabaseReportsTheOpenErrorUntilRepaired) {
    struct Case {
        const char *name;
        void (*block)(const fs::path &dir);
        const char *prefix;
    };
    const Case cases[] = {
        {"a regular file where the directory was", [](const fs::path &dir) { std::ofstream{dir} << "x"; },
         "Cache error: Failed to create cache directory: "},
        {"a directory where the file was", [](const fs::path &dir) { fs::create_directories(dir / "cgbasis.db"); },
         "Cache error: Failed to open database: "},
        {"a file that is not a database",
         [](const fs::path &dir) {
             fs::create_directories(dir);
             std::ofstream{dir / "cgbasis.db"} << std::string(4096, 'z');
         },
         "Cache error: Failed to create table: "},
    };
    int n = 0;
    for (const auto &c : cases) {
        const fs::path dir = root / str_cat("c", n++);
        use(dir);
        store({1, 1}, stamped({2, 2, 1}, 1, 0));
        fs::remove_all(dir);
        c.block(dir);
        for (int round = 0; round < 2; ++round) { // every operation tries again, and fails again
            auto q = query_canonical_basis({1, 1});
            ASSERT_FALSE(q) << c.name;
            EXPECT_EQ(q.error().kind(), ErrorKind::CacheError);
            EXPECT_TRUE(q.error().message().starts_with(c.prefix)) << c.name << ": " << q.error().message();
            auto s = store_canonical_basis({2, 2}, stamped({3, 3, 1}, 2, 0));
            ASSERT_FALSE(s) << c.name;
            EXPECT_TRUE(s.error().message().starts_with(c.prefix)) << c.name << ": " << s.error().message();
        }
        fs::remove_all(dir);
        store({2, 2}, stamped({3, 3, 1}, 2, 1));
        EXPECT_EQ(keys_in(dir / "cgbasis.db"), (std::vector<Bytes>{key_bytes({2, 2})})) << c.name;
    }
}

TEST_F(Cache, WritesOfOtherProcessesKeepTheConnection) {
    // The rollback journal changes the file in place: records written, the file grown and even
    // rebuilt by VACUUM in another process leave it the same file, so nothing is reopened.
    store({1, 1}, stamped({2, 2, 1}, 1, 0));
    mark_connection();
    const fs::path file = root / "cache" / "cgbasis.db";
    std::ofstream(root / "writer.py") << R"py(
import sqlite3, struct, sys
con = sqlite3.connect(sys.argv[1], isolation_level=None)
for k in range(20):
    con.execute("INSERT OR REPLACE INTO cgbasis VALUES (?, ?)", (struct.pack("<i", 100 + k), b"x" * (k * 50000)))
con.execute("DELETE FROM cgbasis WHERE spins != ?", (struct.pack("<2i", 1, 1),))
con.execute("VACUUM")
)py";
    struct stat before;
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    const std::string cmd = "python3 '" + (root / "writer.py").string() + "' '" + file.string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    struct stat after;
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    auto t = lookup({1, 1});
    ASSERT_TRUE(t);
    EXPECT_EQ(writer_of(*t, 1), 0);
    store({2, 2}, stamped({3, 3, 1}, 2, 0));
    EXPECT_TRUE(connection_marked());
    EXPECT_EQ(keys_in(file), (std::vector<Bytes>{key_bytes({1, 1}), key_bytes({2, 2})}));
}

TEST_F(Cache, ExistingRecordsSurviveReopening) {
    const fs::path a = root / "a";
    use(a);
    store({2, 2}, stamped({3, 3, 1}, 4, 0));
    Sql(a / "cgbasis.db")
        .run("INSERT INTO cgbasis (spins, data) VALUES (?, ?)", {key_bytes({9}), *encode_npy(stamped({2}, 9, 5))});
    use(root / "b");
    EXPECT_FALSE(lookup({2, 2}));
    use(a);
    auto t = lookup({9});
    ASSERT_TRUE(t);
    EXPECT_EQ(writer_of(*t, 9), 5);
    EXPECT_TRUE(lookup({2, 2}));
}

TEST_F(Cache, UnreadableRecordsFailEveryLookupUntilReplaced) {
    store({0, 0}, stamped({1, 1, 1}, 0, 0)); // creates the database
    const Bytes good = *encode_npy(stamped({2, 3}, 6, 1));
    auto with_tail = good;
    with_tail.push_back(0);
    auto f4 = good;
    std::memcpy(&f4[10 + 11], "<f4", 3);
    std::string extra_key_text = "{'descr': '<f8', 'fortran_order': False, 'shape': (2, 3), 'x': 1}";
    Bytes extra_key = {0x93, 'N', 'U', 'M', 'P', 'Y', 1, 0, static_cast<std::uint8_t>(extra_key_text.size() + 1), 0};
    extra_key.reserve(good.size() + 64); // (also keeps GCC 12's -Warray-bounds from misfiring on insert)
    extra_key.insert(extra_key.end(), extra_key_text.begin(), extra_key_text.end());
    extra_key.push_back('\n');
    extra_key.insert(extra_key.end(), good.begin() + 128, good.end());

    struct Case {
        const char *name;
        std::string value_sql;
        Bytes blob;
        const char *prefix;
    };
    const Case cases[] = {
        {"text", "'not an array'", {}, "Cache error: Query failed: "},
        {"integer", "42", {}, "Cache error: Query failed: "},
        {"real", "4.5", {}, "Cache error: Query failed: "},
        {"empty blob", "?2", {}, "Cache error: Failed to deserialize array: "},
        {"wrong magic", "?2", Bytes{'N', 'O', 'T', 'N', 'P', 'Y', 1, 0, 0, 0},
         "Cache error: Failed to deserialize array: "},
        {"too few data bytes", "?2", Bytes(good.begin(), good.end() - 8), "Cache error: Failed to deserialize array: "},
        {"too many data bytes", "?2", with_tail, "Cache error: Failed to deserialize array: "},
        {"descr <f4", "?2", f4, "Cache error: Failed to deserialize array: "},
        {"unrecognised key", "?2", extra_key, "Cache error: Failed to deserialize array: "},
    };
    Sql sql(root / "cache" / "cgbasis.db");
    std::int32_t k = 100;
    for (const auto &c : cases) {
        const Spins spins = {k++, 1};
        sql.run("INSERT INTO cgbasis (spins, data) VALUES (?1, " + c.value_sql + ")", {key_bytes(spins), c.blob});
        for (int round = 0; round < 2; ++round) {
            auto q = query_canonical_basis(spins);
            ASSERT_FALSE(q) << c.name;
            EXPECT_TRUE(q.error().message().starts_with(c.prefix)) << c.name << ": " << q.error().message();
        }
        store(spins, stamped({2, 3}, 6, 2));
        auto t = lookup(spins);
        ASSERT_TRUE(t) << c.name;
        EXPECT_EQ(writer_of(*t, 6), 2) << c.name;
    }
    // Records other writers may produce are read as well: version 2.0, keys in another order.
    std::string text = "{'shape': (2, 3), 'fortran_order': False, 'descr': '<f8', }";
    text += std::string(64 - (13 + text.size()) % 64, ' ');
    Bytes v2 = {0x93, 'N', 'U', 'M', 'P', 'Y', 2, 0, static_cast<std::uint8_t>(text.size() + 1), 0, 0, 0};
    v2.reserve(good.size() + 64);
    v2.insert(v2.end(), text.begin(), text.end());
    v2.push_back('\n');
    v2.insert(v2.end(), good.begin() + 128, good.end());
    sql.run("INSERT INTO cgbasis (spins, data) VALUES (?, ?)", {key_bytes({7, 7}), v2});
    auto t = lookup({7, 7});
    ASSERT_TRUE(t);
    EXPECT_EQ(writer_of(*t, 6), 1);
}

TEST_F(Cache, StatementFailuresChangeNothing) {
    store({1, 1}, stamped({2, 2, 1}, 1, 0));
    Sql sql(root / "cache" / "cgbasis.db");

    Tensor lying = Tensor::zeros({2, 2, 1});
    lying.shape = {2, 2, 2};
    auto s = store_canonical_basis({1, 1}, lying);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().message().starts_with("Cache error: Failed to serialize array: ")) << s.error().message();

    sql.run("CREATE TRIGGER refuse BEFORE INSERT ON cgbasis BEGIN SELECT RAISE(ABORT, 'inserts refused'); END");
    s = store_canonical_basis({1, 1}, stamped({2, 2, 1}, 1, 1));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message().rfind("Cache error: Failed to insert data: inserts refused", 0), 0u)
        << s.error().message();
    auto t = lookup({1, 1});
    ASSERT_TRUE(t);
    EXPECT_EQ(writer_of(*t, 1), 0);

    sql.run("DROP TABLE cgbasis");
    sql.run("CREATE TABLE cgbasis (spins BLOB PRIMARY KEY, other BLOB)");
    // The first lookup still prepares against the schema the connection knew and fails when the
    // step finds it changed; from then on the statement itself cannot be prepared.
    auto q = query_canonical_basis({1, 1});
    ASSERT_FALSE(q);
    EXPECT_EQ(q.error().kind(), ErrorKind::CacheError);
    q = query_canonical_basis({1, 1});
    ASSERT_FALSE(q);
    EXPECT_TRUE(q.error().message().starts_with("Cache error: Failed to prepare query: ")) << q.error().message();
}

// Interrupt checks for the test below: one that never stops, one that stops at once and notes how
// large the database file was when it was first asked.
fs::path g_watched_file;
std::optional<std::uintmax_t> g_size_when_asked;
bool never_stop() noexcept { return false; }
bool stop_and_note_size() noexcept {
    std::error_code ec;
    if (!g_size_when_asked) g_size_when_asked = fs::file_size(g_watched_file, ec);
    return true;
}

TEST_F(Cache, AStoreThatFailsWhileItsRowIsWrittenIsRolledBackAtOnce) {
    // A 32 MiB record: the one step that inserts its zero-filled row writes four times the work
    // between two interrupt checks.
    const Spins spins = {5, 5, 5};
    const Tensor big = stamped({std::size_t{1} << 22}, 5, 0);
    const std::uintmax_t bytes = big.size() * sizeof(double);
    const fs::path file = root / "cache" / "cgbasis.db";
    store({1, 1}, stamped({2, 2, 1}, 1, 0));
    const std::uintmax_t size_before = fs::file_size(file);
    auto expect_rolled_back = [&](const char *name) {
        // Looked at before another connection opens the file, which would play a journal back.
        EXPECT_FALSE(fs::exists(file.string() + "-journal")) << name;
        EXPECT_EQ(fs::file_size(file), size_before) << name;
        EXPECT_EQ(Sql(file).text("PRAGMA integrity_check"), "ok") << name;
        EXPECT_EQ(keys_in(file), std::vector<Bytes>{key_bytes({1, 1})}) << name;
    };

    // Ctrl-C: noticed while the row is written, not once it is.
    g_watched_file = file;
    g_size_when_asked.reset();
    set_interrupt_check(&never_stop, &stop_and_note_size);
    EXPECT_THROW((void)store_canonical_basis(spins, big), Interrupted);
    set_interrupt_check(nullptr);
    ASSERT_TRUE(g_size_when_asked);
    EXPECT_LT(*g_size_when_asked, bytes / 2);
    expect_rolled_back("interrupted");

    // A write the system refuses (a file size limit) is a cache error, not an interrupt, though
    // the check is asked all along.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = bytes / 2;
    auto *const old_handler = std::signal(SIGXFSZ, SIG_IGN);
    set_interrupt_check(&never_stop, &never_stop);
    ::setrlimit(RLIMIT_FSIZE, &low);
    auto failed = store_canonical_basis(spins, big);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    set_interrupt_check(nullptr);
    std::signal(SIGXFSZ, old_handler);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().message().starts_with("Cache error: Failed to insert data: disk I/O error"))
        << failed.error().message();
    expect_rolled_back("failed write");

    store(spins, big);
    auto t = lookup(spins);
    ASSERT_TRUE(t);
    EXPECT_TRUE(same_bits(*t, big));
}

TEST_F(Cache, WaitsForAnotherConnectionsLock) {
    store({1, 1}, stamped({2, 2, 1}, 1, 0));
    std::latch locked(1);
    std::thread holder([&] {
        Sql sql(root / "cache" / "cgbasis.db");
        sql.run("BEGIN EXCLUSIVE");
        locked.count_down();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        sql.run("COMMIT");
    });
    locked.wait();
    store({1, 1}, stamped({2, 2, 1}, 1, 1)); // blocks until the holder commits, then succeeds
    holder.join();
    auto t = lookup({1, 1});
    ASSERT_TRUE(t);
    EXPECT_EQ(writer_of(*t, 1), 1);
}

TEST_F(Cache, ThreadsShareTheConnection) {
    std::vector<std::thread> threads;
    std::atomic<int> failures = 0;
    for (int w = 0; w < 4; ++w)
        threads.emplace_back([&, w] {
            for (int r = 0; r < 40; ++r) {
                const int key = (r + w) % 3;
                const Spins spins = {key, key};
                if ((r + w) % 2) {
                    if (!store_canonical_basis(spins, stamped({std::size_t(key) + 1, 3}, key, w))) ++failures;
                } else {
                    auto q = query_canonical_basis(spins);
                    if (!q || (*q && writer_of(**q, key) < 0)) ++failures;
                }
            }
        });
    for (auto &t : threads) t.join();
    EXPECT_EQ(failures, 0);
}

TEST_F(Cache, AnExceptionUnderTheLockPoisonsItForGood) {
    // Poisoning lasts for the life of the process, so it happens in a child.
    const pid_t pid = ::fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
        int code = 0;
        try {
            const std::string poisoned =
                "Cache error: Failed to acquire lock: poisoned lock: another task failed inside";
            // A connection of the child's own, not the one inherited from the parent.
            use(root / "child");
            // Running out of memory leaves the connection intact: no poisoning.
            try {
                (void)detail::with_cache_connection([](sqlite3 *) { throw OutOfMemory("test"); });
            } catch (const OutOfMemory &) {}
            if (!query_canonical_basis({1})) code = 1;
            // Returned errors do not poison either.
            use(root / "plain" / "x");
            std::ofstream(root / "plain") << "x";
            if (query_canonical_basis({1})) code = 2;
            use(root / "child");
            // An unexpected exception does.
            try {
                (void)detail::with_cache_connection([](sqlite3 *) { throw std::runtime_error("broken invariant"); });
                code = 3;
            } catch (const std::runtime_error &) {}
            auto q = query_canonical_basis({1});
            if (q || q.error().message() != poisoned) code = 4;
            auto s = store_canonical_basis({1}, stamped({2}, 1, 0));
            if (s || s.error().message() != poisoned) code = 5;
            use(root / "elsewhere");
            q = query_canonical_basis({1});
            if (q || q.error().message() != poisoned) code = 6;
            if (fs::exists(root / "elsewhere")) code = 7;
        } catch (...) {
            code = 8;
        }
        ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The parent's cache is untouched by the child's poisoning.
    EXPECT_TRUE(query_canonical_basis({1}));
}

TEST_F(Cache, ProcessesShareOneCacheDirectory) {
    // Every process creates the (missing) directory and table, stores and reads the same keys at
    // once. Every operation must succeed and every read must return one writer's tensor whole.
    constexpr int PROCESSES = 6, KEYS = 5, ROUNDS = 30;
    const fs::path shared = root / "shared" / "deep";
    std::vector<pid_t> pids;
    for (int p = 0; p < PROCESSES; ++p) {
        const pid_t pid = ::fork();
        ASSERT_NE(pid, -1);
        if (pid == 0) {
            int code = 0;
            try {
                use(shared);
                // The others' writes must never make this process take its file for replaced.
                mark_connection();
                for (int r = 0; r < ROUNDS && code == 0; ++r) {
                    const int key = (r + p) % KEYS;
                    const Spins spins = {key, 2, key};
                    if ((r * 7 + p) % 3 != 0) {
                        auto s = store_canonical_basis(spins, stamped({std::size_t(key) + 1, 3, 2, 4}, key, p));
                        if (!s) {
                            std::fprintf(stderr, "store: %s\n", s.error().message().c_str());
                            code = 1;
                        }
                    } else {
                        auto q = query_canonical_basis(spins);
                        if (!q) {
                            std::fprintf(stderr, "query: %s\n", q.error().message().c_str());
                            code = 2;
                        } else if (*q && ((*q)->shape != std::vector<std::size_t>{std::size_t(key) + 1, 3, 2, 4} ||
                                          writer_of(**q, key) < 0)) {
                            code = 3;
                        }
                    }
                }
                if (code == 0 && !connection_marked()) code = 5;
            } catch (...) {
                code = 4;
            }
            ::_exit(code);
        }
        pids.push_back(pid);
    }
    for (pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "process " << pid;
    }
    Sql sql(shared / "cgbasis.db");
    EXPECT_EQ(sql.text("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(sql.text("SELECT COUNT(*) FROM cgbasis"), str_cat(KEYS));
    use(shared);
    for (int key = 0; key < KEYS; ++key) {
        auto t = lookup({key, 2, key});
        ASSERT_TRUE(t) << key;
        const int writer = writer_of(*t, key);
        EXPECT_GE(writer, 0) << key;
        EXPECT_LT(writer, PROCESSES) << key;
    }
}
