// The interruptible VFS: every file it opens is the default VFS's file behind a thin wrapper whose
// methods forward, reads and writes reporting their bytes to poll_interrupt while an
// InterruptibleIo scope is open on the thread. Registered once per process, never as the default.
#include "storage/interruptible_vfs.hpp"

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>

#include "core/interrupt.hpp"
#include "error/error.hpp"

namespace morvex {

namespace {

constexpr char VFS_NAME[] = "morvex-interruptible";

// The innermost open scope of this thread, or nullptr: I/O runs on the thread of the statement.
thread_local InterruptibleIo *t_scope = nullptr;

// The wrapper SQLite allocates (szOsFile bytes) for each file; the default VFS's file follows it
// in the same allocation, at an offset as aligned as SQLite's own allocations (8 bytes).
struct WrappedFile {
    sqlite3_file base;
    sqlite3_file *inner;
};
constexpr std::size_t INNER_AT = (sizeof(WrappedFile) + 7) / 8 * 8;

sqlite3_file *inner(sqlite3_file *f) noexcept { return reinterpret_cast<WrappedFile *>(f)->inner; }
const sqlite3_io_methods *inner_methods(sqlite3_file *f) noexcept { return inner(f)->pMethods; }
sqlite3_vfs *inner_vfs(sqlite3_vfs *vfs) noexcept { return static_cast<sqlite3_vfs *>(vfs->pAppData); }

} // namespace

// The methods that need InterruptibleIo's state; the rest forward in the table below. SQLite calls
// them all through its C pointer types, so none is declared noexcept; none throws.
struct InterruptibleVfs {
    // True when the I/O of `bytes` must fail: a scope is open, has not seen an interrupt yet, and
    // the check says stop now.
    static bool stop(int bytes) noexcept {
        InterruptibleIo *scope = t_scope;
        if (!scope || scope->interrupted_) return false;
        try {
            poll_interrupt(static_cast<std::uint64_t>(bytes > 0 ? bytes : 0) / sizeof(double) + 1);
            return false;
        } catch (const Interrupted &) {
            scope->interrupted_ = true;
            return true;
        }
    }
    static int read(sqlite3_file *f, void *dst, int n, sqlite3_int64 at) {
        if (stop(n)) return SQLITE_IOERR_READ;
        return inner_methods(f)->xRead(inner(f), dst, n, at);
    }
    static int write(sqlite3_file *f, const void *src, int n, sqlite3_int64 at) {
        if (stop(n)) return SQLITE_IOERR_WRITE;
        return inner_methods(f)->xWrite(inner(f), src, n, at);
    }
};

namespace {

// One table per version of the io_methods structure, so that a wrapped file offers exactly the
// methods its inner file has (SQLite chooses, for one, whether memory mapping is possible by the
// version).
constexpr sqlite3_io_methods methods_of_version(int version) {
    sqlite3_io_methods m{};
    m.iVersion = version;
    m.xClose = [](sqlite3_file *f) { return inner_methods(f)->xClose(inner(f)); };
    m.xRead = &InterruptibleVfs::read;
    m.xWrite = &InterruptibleVfs::write;
    m.xTruncate = [](sqlite3_file *f, sqlite3_int64 size) { return inner_methods(f)->xTruncate(inner(f), size); };
    m.xSync = [](sqlite3_file *f, int flags) { return inner_methods(f)->xSync(inner(f), flags); };
    m.xFileSize = [](sqlite3_file *f, sqlite3_int64 *size) { return inner_methods(f)->xFileSize(inner(f), size); };
    m.xLock = [](sqlite3_file *f, int lock) { return inner_methods(f)->xLock(inner(f), lock); };
    m.xUnlock = [](sqlite3_file *f, int lock) { return inner_methods(f)->xUnlock(inner(f), lock); };
    m.xCheckReservedLock = [](sqlite3_file *f, int *out) {
        return inner_methods(f)->xCheckReservedLock(inner(f), out);
    };
    m.xFileControl = [](sqlite3_file *f, int op, void *arg) {
        return inner_methods(f)->xFileControl(inner(f), op, arg);
    };
    m.xSectorSize = [](sqlite3_file *f) { return inner_methods(f)->xSectorSize(inner(f)); };
    m.xDeviceCharacteristics = [](sqlite3_file *f) { return inner_methods(f)->xDeviceCharacteristics(inner(f)); };
    if (version >= 2) {
        m.xShmMap = [](sqlite3_file *f, int region, int size, int extend, void volatile **out) {
            return inner_methods(f)->xShmMap(inner(f), region, size, extend, out);
        };
        m.xShmLock = [](sqlite3_file *f, int offset, int n, int flags) {
            return inner_methods(f)->xShmLock(inner(f), offset, n, flags);
        };
        m.xShmBarrier = [](sqlite3_file *f) { inner_methods(f)->xShmBarrier(inner(f)); };
        m.xShmUnmap = [](sqlite3_file *f, int remove) { return inner_methods(f)->xShmUnmap(inner(f), remove); };
    }
    if (version >= 3) {
        m.xFetch = [](sqlite3_file *f, sqlite3_int64 at, int n, void **out) {
            return inner_methods(f)->xFetch(inner(f), at, n, out);
        };
        m.xUnfetch = [](sqlite3_file *f, sqlite3_int64 at, void *p) {
            return inner_methods(f)->xUnfetch(inner(f), at, p);
        };
    }
    return m;
}

constexpr sqlite3_io_methods METHODS[] = {methods_of_version(1), methods_of_version(2), methods_of_version(3)};

int open_file(sqlite3_vfs *vfs, const char *name, sqlite3_file *f, int flags, int *out_flags) {
    auto *w = reinterpret_cast<WrappedFile *>(f);
    w->inner = reinterpret_cast<sqlite3_file *>(reinterpret_cast<unsigned char *>(f) + INNER_AT);
    const int rc = inner_vfs(vfs)->xOpen(inner_vfs(vfs), name, w->inner, flags, out_flags);
    // SQLite closes a file whose methods are set even when its open failed: mirror the inner file.
    const sqlite3_io_methods *m = w->inner->pMethods;
    w->base.pMethods = m ? &METHODS[m->iVersion < 1 ? 0 : m->iVersion > 3 ? 2 : m->iVersion - 1] : nullptr;
    return rc;
}

// The default VFS with files wrapped; its other methods forward to the default VFS itself, never
// with this structure in its place.
sqlite3_vfs make_vfs(sqlite3_vfs *wrapped) {
    sqlite3_vfs v{};
    v.iVersion = 2;
    v.szOsFile = static_cast<int>(INNER_AT) + wrapped->szOsFile;
    v.mxPathname = wrapped->mxPathname;
    v.zName = VFS_NAME;
    v.pAppData = wrapped;
    v.xOpen = &open_file;
    v.xDelete = [](sqlite3_vfs *vfs, const char *name, int sync) {
        return inner_vfs(vfs)->xDelete(inner_vfs(vfs), name, sync);
    };
    v.xAccess = [](sqlite3_vfs *vfs, const char *name, int flags, int *out) {
        return inner_vfs(vfs)->xAccess(inner_vfs(vfs), name, flags, out);
    };
    v.xFullPathname = [](sqlite3_vfs *vfs, const char *name, int n, char *out) {
        return inner_vfs(vfs)->xFullPathname(inner_vfs(vfs), name, n, out);
    };
    v.xDlOpen = [](sqlite3_vfs *vfs, const char *name) { return inner_vfs(vfs)->xDlOpen(inner_vfs(vfs), name); };
    v.xDlError = [](sqlite3_vfs *vfs, int n, char *out) { inner_vfs(vfs)->xDlError(inner_vfs(vfs), n, out); };
    v.xDlSym = [](sqlite3_vfs *vfs, void *lib, const char *symbol) {
        return inner_vfs(vfs)->xDlSym(inner_vfs(vfs), lib, symbol);
    };
    v.xDlClose = [](sqlite3_vfs *vfs, void *lib) { inner_vfs(vfs)->xDlClose(inner_vfs(vfs), lib); };
    v.xRandomness = [](sqlite3_vfs *vfs, int n, char *out) {
        return inner_vfs(vfs)->xRandomness(inner_vfs(vfs), n, out);
    };
    v.xSleep = [](sqlite3_vfs *vfs, int us) { return inner_vfs(vfs)->xSleep(inner_vfs(vfs), us); };
    v.xCurrentTime = [](sqlite3_vfs *vfs, double *out) { return inner_vfs(vfs)->xCurrentTime(inner_vfs(vfs), out); };
    v.xGetLastError = [](sqlite3_vfs *vfs, int n, char *out) {
        return inner_vfs(vfs)->xGetLastError(inner_vfs(vfs), n, out);
    };
    v.xCurrentTimeInt64 = [](sqlite3_vfs *vfs, sqlite3_int64 *out) {
        sqlite3_vfs *in = inner_vfs(vfs);
        if (in->iVersion >= 2 && in->xCurrentTimeInt64) return in->xCurrentTimeInt64(in, out);
        double days = 0;
        const int rc = in->xCurrentTime(in, &days);
        *out = static_cast<sqlite3_int64>(days * 86400000.0);
        return rc;
    };
    return v;
}

} // namespace

const char *interruptible_vfs_name() noexcept {
    // Registered once and kept for the life of the process, like the connection that uses it.
    static const char *const name = []() noexcept -> const char * {
        if (sqlite3_initialize() != SQLITE_OK) return nullptr;
        sqlite3_vfs *wrapped = sqlite3_vfs_find(nullptr);
        if (!wrapped) return nullptr;
        static sqlite3_vfs vfs = make_vfs(wrapped);
        return sqlite3_vfs_register(&vfs, 0) == SQLITE_OK ? VFS_NAME : nullptr;
    }();
    return name;
}

InterruptibleIo::InterruptibleIo() noexcept : outer_(t_scope) { t_scope = this; }
InterruptibleIo::~InterruptibleIo() { t_scope = outer_; }

} // namespace morvex
