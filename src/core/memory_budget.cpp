// Reading the limits behind the memory budget from /proc and the cgroup file systems. Everything
// here works on fixed buffers and never throws: it is asked on the way to refusing an allocation.
#include "core/memory_budget.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace morvex::memory {

namespace {

constexpr std::size_t NONE = SIZE_MAX;

// The whole of a small file, NUL-terminated; false when it cannot be read.
bool read_small_file(const char *path, char *buf, std::size_t size) noexcept {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::size_t got = 0;
    while (got + 1 < size) {
        const ssize_t k = ::read(fd, buf + got, size - 1 - got);
        if (k < 0) {
            ::close(fd);
            return false;
        }
        if (k == 0) break;
        got += static_cast<std::size_t>(k);
    }
    ::close(fd);
    buf[got] = '\0';
    return true;
}

// The number after `key` at the start of a line ("MemAvailable:", "VmSize:"), times `unit`.
bool field(const char *text, const char *key, std::size_t unit, std::size_t &value) noexcept {
    const std::size_t klen = std::strlen(key);
    for (const char *line = text; *line;) {
        if (std::strncmp(line, key, klen) == 0) {
            char *end = nullptr;
            const unsigned long long v = std::strtoull(line + klen, &end, 10);
            if (end == line + klen) return false;
            value = v > NONE / unit ? NONE : static_cast<std::size_t>(v) * unit;
            return true;
        }
        const char *nl = std::strchr(line, '\n');
        if (!nl) break;
        line = nl + 1;
    }
    return false;
}

// A file holding one number; false for anything else (v2's "max" among them).
bool number_file(const char *path, std::size_t &value) noexcept {
    char buf[64];
    if (!read_small_file(path, buf, sizeof buf)) return false;
    char *end = nullptr;
    const unsigned long long v = std::strtoull(buf, &end, 10);
    if (end == buf) return false;
    value = static_cast<std::size_t>(v);
    return true;
}

// One cgroup directory's headroom, or NONE when it sets no limit.
std::size_t level_headroom(const char *dir, bool v2) noexcept {
    char path[4200];
    std::size_t limit = 0, usage = 0, inactive = 0;
    std::snprintf(path, sizeof path, "%s/%s", dir, v2 ? "memory.max" : "memory.limit_in_bytes");
    if (!number_file(path, limit)) return NONE;
    // v1 writes "no limit" as the largest page-aligned 63-bit value.
    if (limit >= (std::size_t{1} << 62)) return NONE;
    std::snprintf(path, sizeof path, "%s/%s", dir, v2 ? "memory.current" : "memory.usage_in_bytes");
    if (!number_file(path, usage)) usage = 0;
    std::snprintf(path, sizeof path, "%s/memory.stat", dir);
    static thread_local char stat[16384];
    if (read_small_file(path, stat, sizeof stat))
        field(stat, v2 ? "inactive_file " : "total_inactive_file ", 1, inactive);
    usage = usage > inactive ? usage - inactive : 0;
    return usage >= limit ? 0 : limit - usage;
}

// The least headroom of the cgroup at `dir` (a path under `mount`) and of every one above it.
std::size_t walk_up(const char *mount, const char *cgroup_path, bool v2) noexcept {
    char dir[4200];
    const int len = std::snprintf(dir, sizeof dir, "%s%s", mount, cgroup_path);
    if (len < 0 || static_cast<std::size_t>(len) >= sizeof dir) return NONE;
    std::size_t best = NONE;
    const std::size_t floor = std::strlen(mount);
    for (;;) {
        std::size_t n = std::strlen(dir);
        while (n > floor && dir[n - 1] == '/') dir[--n] = '\0';
        const std::size_t h = level_headroom(dir, v2);
        if (h < best) best = h;
        if (n <= floor) break;
        char *slash = std::strrchr(dir + floor, '/');
        if (!slash) break;
        *slash = '\0';
    }
    return best;
}

// The faked budget of fake_budget_for_tests, NONE when none is faked.
std::atomic<std::size_t> faked{NONE};

} // namespace

void fake_budget_for_tests(std::size_t bytes) noexcept { faked.store(bytes, std::memory_order_relaxed); }

std::size_t faked_budget() noexcept { return faked.load(std::memory_order_relaxed); }

std::size_t available_bytes() noexcept {
    char buf[8192];
    std::size_t v;
    if (read_small_file("/proc/meminfo", buf, sizeof buf) && field(buf, "MemAvailable:", 1024, v)) return v;
    const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page <= 0) return NONE;
    const auto p = static_cast<std::size_t>(pages), s = static_cast<std::size_t>(page);
    return p > NONE / s ? NONE : p * s;
}

std::size_t cgroup_headroom(const char *proc_cgroup, const char *root) noexcept {
    char buf[8192];
    if (!read_small_file(proc_cgroup, buf, sizeof buf)) return NONE;
    std::size_t best = NONE;
    char mount[4200];
    for (char *line = buf; *line;) {
        char *nl = std::strchr(line, '\n');
        if (nl) *nl = '\0';
        // "hierarchy-id:controllers:path"
        char *c1 = std::strchr(line, ':');
        char *c2 = c1 ? std::strchr(c1 + 1, ':') : nullptr;
        if (c2) {
            *c2 = '\0';
            const char *controllers = c1 + 1, *path = c2 + 1;
            std::size_t h = NONE;
            if (*controllers == '\0') {
                // The unified hierarchy: mounted at the root, or beside v1 ones as "unified".
                std::snprintf(mount, sizeof mount, "%s", root);
                h = walk_up(mount, path, true);
                std::snprintf(mount, sizeof mount, "%s/unified", root);
                const std::size_t u = walk_up(mount, path, true);
                if (u < h) h = u;
            } else {
                for (const char *p = controllers; p;) {
                    const char *comma = std::strchr(p, ',');
                    const std::size_t len = comma ? static_cast<std::size_t>(comma - p) : std::strlen(p);
                    if (len == 6 && std::strncmp(p, "memory", 6) == 0) {
                        std::snprintf(mount, sizeof mount, "%s/%s", root, controllers);
                        h = walk_up(mount, path, false);
                        break;
                    }
                    p = comma ? comma + 1 : nullptr;
                }
            }
            if (h < best) best = h;
        }
        if (!nl) break;
        line = nl + 1;
    }
    return best;
}

std::size_t cgroup_headroom() noexcept { return cgroup_headroom("/proc/self/cgroup", "/sys/fs/cgroup"); }

std::size_t rlimit_headroom() noexcept {
    char buf[16384];
    const bool have_status = read_small_file("/proc/self/status", buf, sizeof buf);
    std::size_t best = NONE;
    struct Limit {
        int resource;
        const char *key;
    };
    for (Limit l : {Limit{RLIMIT_AS, "VmSize:"}, Limit{RLIMIT_DATA, "VmData:"}}) {
        struct rlimit rl;
        if (::getrlimit(l.resource, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) continue;
        std::size_t used = 0;
        if (have_status) field(buf, l.key, 1024, used);
        const auto cap = static_cast<std::size_t>(rl.rlim_cur);
        const std::size_t h = used >= cap ? 0 : cap - used;
        if (h < best) best = h;
    }
    return best;
}

} // namespace morvex::memory
