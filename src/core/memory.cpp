// The memory budget, its refusal and the naming of failed allocations.
#include "core/memory.hpp"

#include <algorithm>

#include "core/memory_budget.hpp"
#include "error/error.hpp"

namespace morvex {

// Any faked budget other than SIZE_MAX takes precedence. Otherwise the tightest of free memory,
// cgroup headroom and rlimit headroom is used.
std::size_t memory_budget() noexcept {
    if (const std::size_t faked = memory::faked_budget(); faked != std::numeric_limits<std::size_t>::max())
        return faked;
    return std::min({memory::available_bytes(), memory::cgroup_headroom(), memory::rlimit_headroom()});
}

std::string over_budget_message(const std::string &operation, const std::string &bytes, std::size_t budget) {
    return str_cat(operation, " needs ", bytes, " bytes, more than the memory budget of ", budget, " bytes");
}

std::string out_of_memory_message(const std::string &operation, std::size_t budget) {
    return str_cat(operation, " ran out of memory (memory budget ", budget, " bytes)");
}

// The size arrives as text, so a count too large for size_t can still be reported. This always
// throws OutOfMemory.
void refuse_peak(const std::string &operation, const std::string &bytes, std::size_t budget) {
    throw OutOfMemory(over_budget_message(operation, bytes, budget));
}

void refuse_peak(const std::string &operation, std::size_t bytes, std::size_t budget) {
    refuse_peak(operation, std::to_string(bytes), budget);
}

void refuse_peak(const std::string &operation, const std::string &bytes) {
    refuse_peak(operation, bytes, memory_budget());
}

void allocation_failed(const std::string &operation) {
    throw OutOfMemory(out_of_memory_message(operation, memory_budget()));
}

// Small peaks skip querying the budget. A peak equal to the budget passes; only larger ones throw.
void check_peak(const char *operation, std::size_t peak_bytes) {
    if (is_small_peak(peak_bytes)) return;
    const std::size_t budget = memory_budget();
    if (peak_bytes > budget) refuse_peak(operation, peak_bytes, budget);
}

// Reports the same test as a bool instead of throwing, with Fallback::Available for the small-peak
// test.
bool within_budget(std::size_t peak_bytes) noexcept {
    return is_small_peak(peak_bytes, Fallback::Available) || peak_bytes <= memory_budget();
}

// Must run inside a catch handler, because the bare throw rethrows the active exception.
// OutOfMemory passes through unchanged, bad_alloc becomes an OutOfMemory naming the operation, and
// other exceptions propagate unchanged.
void rethrow_allocation_failure(const char *operation) {
    try {
        throw;
    } catch (const OutOfMemory &) {
        throw;
    } catch (const std::bad_alloc &) {
        allocation_failed(operation);
    }
}

} // namespace morvex
