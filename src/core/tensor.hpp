// The dense tensor every builder speaks: a shape and one contiguous row-major buffer of doubles.
// The buffer is malloc-owned so that the Python layer can hand it to NumPy without a copy.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace morvex {

// Product of the dimensions; nullopt when it does not fit 64 bits.
std::optional<std::size_t> checked_count(std::span<const std::size_t> shape) noexcept;

// "(2, 3, 1)", "(3,)", "()": the shape as Python writes a tuple.
std::string shape_text(std::span<const std::size_t> shape);

// Peaks up to this size are not compared with the memory budget, which asks the system (a few
// file reads): small calls stay cheap, and what they need is within any limit worth setting.
inline constexpr std::size_t UNBUDGETED_BYTES = std::size_t{64} << 20;

// The most one call may hold at once, in bytes, as the system stands now: the least of the
// memory available (MemAvailable), the headroom under the process's cgroup memory limit, and the
// headroom under RLIMIT_AS and RLIMIT_DATA. See memory_budget.hpp for the pieces. No safety
// fraction is kept: each piece is already what is left, and callers count their whole peak.
std::size_t memory_budget() noexcept;

// Refuses a whole call up front: throws OutOfMemory naming `operation`, the bytes its peak needs
// and the budget, when `peak_bytes` exceed memory_budget(). Callers add up everything they will
// hold at once (output, intermediates, copies) before they allocate any of it. Peaks of at most
// UNBUDGETED_BYTES always pass.
void check_peak(const char *operation, std::size_t peak_bytes);

// Whether check_peak would let `peak_bytes` pass, for a caller that has another way to answer.
bool within_budget(std::size_t peak_bytes) noexcept;

// Inside a handler of std::bad_alloc: rethrows an OutOfMemory as it is, anything else as an
// OutOfMemory naming `operation` and the budget.
[[noreturn]] void rethrow_allocation_failure(const char *operation);

// Runs body(); an allocation failure that still happens in it (std::bad_alloc other than
// OutOfMemory) becomes OutOfMemory naming `operation` and the budget.
template <class F>
decltype(auto) naming_allocation_failure(const char *operation, F &&body) {
    try {
        return body();
    } catch (const std::bad_alloc &) {
        rethrow_allocation_failure(operation);
    }
}

class Buffer {
public:
    Buffer() noexcept = default;
    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;
    Buffer(Buffer &&o) noexcept : p_(std::exchange(o.p_, nullptr)), n_(std::exchange(o.n_, 0)) {}
    Buffer &operator=(Buffer &&o) noexcept {
        if (this != &o) {
            std::free(p_);
            p_ = std::exchange(o.p_, nullptr);
            n_ = std::exchange(o.n_, 0);
        }
        return *this;
    }
    ~Buffer() { std::free(p_); }

    // Both throw OutOfMemory, naming the tensor as "`what` of shape `shape`", when the bytes
    // cannot be had. A zero buffer that will be `filled` throughout gets huge pages when it is
    // large; otherwise its pages appear only where something is written.
    static Buffer zeros(std::size_t count, const char *what, std::span<const std::size_t> shape, bool filled = false);
    static Buffer uninitialized(std::size_t count, const char *what, std::span<const std::size_t> shape);

    double *data() noexcept { return p_; }
    const double *data() const noexcept { return p_; }
    std::size_t size() const noexcept { return n_; }

    // Gives up ownership; the caller frees the pointer with std::free.
    double *release() noexcept {
        n_ = 0;
        return std::exchange(p_, nullptr);
    }

private:
    double *p_ = nullptr;
    std::size_t n_ = 0;
};

struct Tensor {
    std::vector<std::size_t> shape;
    Buffer buf;

    // Zero-filled / uninitialised tensor of the given shape. Sizes are overflow-checked; a shape
    // whose bytes do not fit in memory throws OutOfMemory naming `what`, the shape and the bytes.
    // `filled`: see Buffer::zeros.
    static Tensor zeros(std::vector<std::size_t> shape, const char *what = "tensor", bool filled = false);
    static Tensor uninitialized(std::vector<std::size_t> shape, const char *what = "tensor");

    std::size_t rank() const noexcept { return shape.size(); }
    std::size_t size() const noexcept { return buf.size(); }
    double *data() noexcept { return buf.data(); }
    const double *data() const noexcept { return buf.data(); }
    // Row-major strides, in elements.
    std::vector<std::size_t> strides() const;

    Tensor copy() const;
};

} // namespace morvex
