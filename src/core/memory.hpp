// The one home of memory limits: the budget a call may hold at once, the refusal of a peak over
// it (one message for every operation), size arithmetic that saturates instead of wrapping, and
// the naming of an allocation that fails all the same. The readers of the system's limits behind
// the budget are in memory_budget.hpp.
#pragma once

#include <cstddef>
#include <limits>
#include <new>
#include <string>

namespace morvex {

// Peaks up to this size are not compared with the memory budget, which asks the system (a few
// file reads): small calls stay cheap, and what they need is within any limit worth setting.
inline constexpr std::size_t UNBUDGETED_BYTES = std::size_t{64} << 20;

// The most one call may hold at once, in bytes, as the system stands now: the least of the
// memory available (MemAvailable), the headroom under the process's cgroup memory limit, and the
// headroom under RLIMIT_AS and RLIMIT_DATA. No safety fraction is kept: each piece is already
// what is left, and callers count their whole peak.
std::size_t memory_budget() noexcept;

// Peaks up to this size are not compared with the budget by a caller that has another way to
// answer (within_budget). Reading the budget costs tens of microseconds, while filling a larger
// peak takes milliseconds; below it, where the read would cost as much as the call, a peak that
// cannot be had fails its allocation, and such a caller catches that failure and answers the
// other way. It lies above the room every basis build keeps for the cache's store (8 MiB).
inline constexpr std::size_t UNBUDGETED_WITH_FALLBACK_BYTES = std::size_t{16} << 20;

// Whether the caller has another way to answer when the memory cannot be had.
enum class Fallback { None, Available };

// The rule every estimate goes by: a peak of at most UNBUDGETED_BYTES (UNBUDGETED_WITH_FALLBACK_BYTES
// for a caller with another way to answer) is held without asking for the budget. check_peak and
// within_budget apply it; a caller that chooses between ways of answering asks it the same way.
constexpr bool is_small_peak(std::size_t peak_bytes, Fallback fallback = Fallback::None) noexcept {
    return peak_bytes <= (fallback == Fallback::Available ? UNBUDGETED_WITH_FALLBACK_BYTES : UNBUDGETED_BYTES);
}

// The two texts of OutOfMemory, the only ones the library writes:
//   "`operation` needs `bytes` bytes, more than the memory budget of `budget` bytes"
// for a refusal before anything is allocated (`bytes` is a number, or a text such as
// "more than 2^64" where the exact figure does not fit), and
//   "`operation` ran out of memory (memory budget `budget` bytes)"
// for an allocation that failed all the same. `operation` names what is too large.
std::string over_budget_message(const std::string &operation, const std::string &bytes, std::size_t budget);
std::string out_of_memory_message(const std::string &operation, std::size_t budget);

// Throws OutOfMemory with the refusal text; without `budget`, the budget is read now.
[[noreturn]] void refuse_peak(const std::string &operation, const std::string &bytes, std::size_t budget);
[[noreturn]] void refuse_peak(const std::string &operation, std::size_t bytes, std::size_t budget);
[[noreturn]] void refuse_peak(const std::string &operation, const std::string &bytes);

// Throws OutOfMemory with the failure text, the budget read afresh (whatever the failed call held
// is released by then).
[[noreturn]] void allocation_failed(const std::string &operation);

// Refuses a whole call up front: throws OutOfMemory with the refusal text when `peak_bytes`
// exceed memory_budget(). Callers add up everything they will hold at once (output,
// intermediates, copies) before they allocate any of it. Small peaks pass (is_small_peak).
void check_peak(const char *operation, std::size_t peak_bytes);
inline void check_peak(const std::string &operation, std::size_t peak_bytes) {
    check_peak(operation.c_str(), peak_bytes);
}

// Whether `peak_bytes` fit the memory budget, for a caller that has another way to answer: unlike
// check_peak, every peak above UNBUDGETED_WITH_FALLBACK_BYTES is compared with the budget, so that
// such a caller never starts what the system cannot give it when the other way would answer.
bool within_budget(std::size_t peak_bytes) noexcept;

inline std::size_t saturating_add(std::size_t a, std::size_t b) {
    std::size_t s;
    return __builtin_add_overflow(a, b, &s) ? std::numeric_limits<std::size_t>::max() : s;
}

inline std::size_t saturating_mul(std::size_t a, std::size_t b) {
    std::size_t p;
    return __builtin_mul_overflow(a, b, &p) ? std::numeric_limits<std::size_t>::max() : p;
}

// A whole call's peak, added up term by term: each term saturates, so that an absurd request is
// refused rather than estimated as small.
//   Peak().doubles(n_result).doubles(n_scratch).items(rows, sizeof(Entry)).check("X-symbol");
class Peak {
public:
    Peak &bytes(std::size_t b) noexcept {
        total_ = saturating_add(total_, b);
        return *this;
    }
    Peak &items(std::size_t count, std::size_t size) noexcept { return bytes(saturating_mul(count, size)); }
    Peak &doubles(std::size_t count) noexcept { return items(count, sizeof(double)); }
    std::size_t total() const noexcept { return total_; }
    void check(const char *operation) const { check_peak(operation, total_); }

private:
    std::size_t total_ = 0;
};

// Inside a handler of std::bad_alloc: rethrows an OutOfMemory as it is, anything else as an
// OutOfMemory with the failure text naming `operation`.
[[noreturn]] void rethrow_allocation_failure(const char *operation);

// Runs body(); an allocation failure that still happens in it (std::bad_alloc other than
// OutOfMemory) becomes OutOfMemory with the failure text naming `operation`.
template <class F>
decltype(auto) naming_allocation_failure(const char *operation, F &&body) {
    try {
        return body();
    } catch (const std::bad_alloc &) {
        rethrow_allocation_failure(operation);
    }
}

} // namespace morvex
