// Sizing and allocation of dense tensors. Every size is checked before any byte is requested, so
// an impossible shape fails at once instead of asking the allocator for petabytes.
#include "core/tensor.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

#include "core/memory_budget.hpp"
#include "error/error.hpp"

namespace morvex {

std::optional<std::size_t> checked_count(std::span<const std::size_t> shape) noexcept {
    std::size_t n = 1;
    bool overflow = false;
    for (std::size_t d : shape) {
        if (d == 0) return 0;
        if (__builtin_mul_overflow(n, d, &n)) overflow = true;
    }
    if (overflow) return std::nullopt;
    return n;
}

std::string shape_text(std::span<const std::size_t> shape) {
    std::string s = "(";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i) s += ", ";
        s += std::to_string(shape[i]);
    }
    if (shape.size() == 1) s += ",";
    s += ")";
    return s;
}

namespace {

std::string describe(const char *what, std::span<const std::size_t> shape) {
    return str_cat(what, " of shape ", shape_text(shape));
}

// The message names the tensor ("canonical basis of shape (2, 3)"); it is only built on failure.
std::size_t bytes_for(std::size_t count, const char *what_kind, std::span<const std::size_t> shape) {
    auto what = [&] { return describe(what_kind, shape); };
    std::size_t bytes;
    if (__builtin_mul_overflow(count, sizeof(double), &bytes) ||
        bytes > static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max()))
        refuse_peak(what(), str_cat("more than ", std::numeric_limits<std::ptrdiff_t>::max()));
    if (!is_small_peak(bytes)) check_peak(what(), bytes); // the name is made only for a large one
    return bytes;
}

constexpr std::size_t HUGE_PAGE = std::size_t{1} << 21;
// Below this size a buffer seldom holds an aligned 2 MiB stretch worth advising. Smaller tensors
// do not get blocks of whole huge pages of their own either: carved from the heap, such blocks
// kept their huge pages resident after the arrays died, and a process keeping many arrays of 1 to
// 4 MiB alive held twice their size (1.99x against 1.17x without, for the last 300 of 4000
// cold three-edge builds), while a cold build of 2j = 60 was no faster with them (1.33-1.46 ms
// without, 1.47-1.66 ms with, end to end; blocks mapped of their own: 1.46-1.88 ms and 1.38x).
constexpr std::size_t ADVISED_IN_PLACE_FROM = std::size_t{4} << 20;

// Large buffers ask for transparent huge pages, as NumPy does for its own arrays: far fewer page
// faults when a multi-megabyte tensor is first written.
void advise_huge_pages(void *p, std::size_t bytes) noexcept {
    constexpr std::uintptr_t HUGE = HUGE_PAGE;
    if (bytes < ADVISED_IN_PLACE_FROM) return;
    const auto begin = (reinterpret_cast<std::uintptr_t>(p) + HUGE - 1) & ~(HUGE - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~(HUGE - 1);
    if (end > begin) ::madvise(reinterpret_cast<void *>(begin), end - begin, MADV_HUGEPAGE);
}

[[noreturn]] void no_memory(const char *what, std::span<const std::size_t> shape) {
    allocation_failed(describe(what, shape));
}

std::size_t count_or_throw(std::span<const std::size_t> shape, const char *what) {
    auto n = checked_count(shape);
    if (!n) refuse_peak(describe(what, shape), "more than 2^64");
    return *n;
}

} // namespace

Buffer Buffer::zeros(std::size_t count, const char *what, std::span<const std::size_t> shape, bool filled) {
    Buffer b;
    const std::size_t bytes = bytes_for(count, what, shape);
    // calloc gives zero pages lazily. Huge pages only on request: a zero tensor is often filled
    // sparsely (X- and R-symbols), and pages that are never written then cost neither time nor
    // memory.
    b.p_ = static_cast<double *>(std::calloc(count ? count : 1, sizeof(double)));
    if (!b.p_) no_memory(what, shape);
    if (filled) advise_huge_pages(b.p_, bytes);
    b.n_ = count;
    return b;
}

Buffer Buffer::uninitialized(std::size_t count, const char *what, std::span<const std::size_t> shape) {
    Buffer b;
    const std::size_t bytes = bytes_for(count, what, shape);
    b.p_ = static_cast<double *>(std::malloc(bytes ? bytes : sizeof(double)));
    if (!b.p_) no_memory(what, shape);
    advise_huge_pages(b.p_, bytes);
    b.n_ = count;
    return b;
}

Tensor Tensor::zeros(std::vector<std::size_t> shape, const char *what, bool filled) {
    std::size_t n = count_or_throw(shape, what);
    Buffer b = Buffer::zeros(n, what, shape, filled);
    return Tensor{std::move(shape), std::move(b)};
}

Tensor Tensor::uninitialized(std::vector<std::size_t> shape, const char *what) {
    std::size_t n = count_or_throw(shape, what);
    Buffer b = Buffer::uninitialized(n, what, shape);
    return Tensor{std::move(shape), std::move(b)};
}

std::vector<std::size_t> Tensor::strides() const {
    std::vector<std::size_t> s(shape.size());
    std::size_t acc = 1;
    for (std::size_t i = shape.size(); i-- > 0;) {
        s[i] = acc;
        acc *= shape[i];
    }
    return s;
}

Tensor Tensor::copy() const {
    Tensor t = uninitialized(shape);
    if (size()) std::memcpy(t.data(), data(), size() * sizeof(double));
    return t;
}

void scale(Tensor &t, double factor) {
    if (factor == 1.0) return;
    for (std::size_t e = 0; e < t.size(); ++e) t.data()[e] *= factor;
}

} // namespace morvex
