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

#include "core/memory.hpp"

namespace morvex {

// Product of the dimensions; nullopt when it does not fit 64 bits.
std::optional<std::size_t> checked_count(std::span<const std::size_t> shape) noexcept;

// "(2, 3, 1)", "(3,)", "()": the shape as Python writes a tuple.
std::string shape_text(std::span<const std::size_t> shape);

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

// Multiplies every element by `factor` (a sign, or the dimension of an edge fixed by Schur's
// lemma); nothing is touched for 1.0. x * -1.0 is -x to the bit.
void scale(Tensor &t, double factor);

} // namespace morvex
