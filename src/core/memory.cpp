// The memory budget, its refusal and the naming of failed allocations.
#include "core/memory.hpp"

#include <algorithm>

#include "core/memory_budget.hpp"
#include "error/error.hpp"

namespace morvex {

std::size_t memory_budget() noexcept {
    if (const std::size_t faked = memory::faked_budget(); faked != std::numeric_limits<std::size_t>::max())
        return faked;
    return std::min({memory::available_bytes(), memory::cgroup_headroom(), memory::rlimit_headroom()});
}

std::string over_budget_message(const std::string &operation, const std::string &bytes, std::size_t budget) {
    return str_cat(operation, " needs ", bytes, " bytes, more than the memory budget of ", budget, " bytes");
}

void check_peak(const char *operation, std::size_t peak_bytes) {
    if (peak_bytes <= UNBUDGETED_BYTES) return;
    const std::size_t budget = memory_budget();
    if (peak_bytes > budget) throw OutOfMemory(over_budget_message(operation, peak_bytes, budget));
}

bool within_budget(std::size_t peak_bytes) noexcept {
    return peak_bytes <= UNBUDGETED_WITH_FALLBACK_BYTES || peak_bytes <= memory_budget();
}

void rethrow_allocation_failure(const char *operation) {
    try {
        throw;
    } catch (const OutOfMemory &) {
        throw;
    } catch (const std::bad_alloc &) {
        // Whatever the failed call held is released by now: the budget is read afresh.
        throw OutOfMemory(str_cat(operation, " ran out of memory (memory budget ", memory_budget(), " bytes)"));
    }
}

} // namespace morvex
