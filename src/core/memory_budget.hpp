// The pieces of the memory budget: how many bytes the process can still have under each limit
// the system puts on it. Each answers SIZE_MAX when its limit is absent or cannot be read.
#pragma once

#include <cstddef>

namespace morvex::memory {

// MemAvailable of /proc/meminfo (memory that can be had without swapping, page cache that can be
// dropped included); physical memory when that line is missing.
std::size_t available_bytes() noexcept;

// Headroom under the memory limit of the process's own cgroup and of each cgroup above it:
// the limit (v2 memory.max, v1 memory.limit_in_bytes) minus the usage (memory.current,
// memory.usage_in_bytes), giving back the inactive file cache the kernel reclaims before it
// fails an allocation. `proc_cgroup` is the file naming the process's cgroups, `root` the
// directory the hierarchies are mounted under; both are parameters so that tests can fake them.
std::size_t cgroup_headroom(const char *proc_cgroup, const char *root) noexcept;
std::size_t cgroup_headroom() noexcept;

// Headroom under RLIMIT_AS (minus VmSize) and RLIMIT_DATA (minus VmData), the smaller one.
std::size_t rlimit_headroom() noexcept;

// For tests only (no library code sets it): while a budget is faked, memory_budget() answers it
// instead of asking the system, so that a test can pin what a call decides under any headroom.
// SIZE_MAX, the initial value, fakes nothing.
void fake_budget_for_tests(std::size_t bytes) noexcept;
std::size_t faked_budget() noexcept;

} // namespace morvex::memory
