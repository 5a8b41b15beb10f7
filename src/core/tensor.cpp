// Sizing and allocation of dense tensors. Every size is checked before any byte is requested, so
// an impossible shape fails at once instead of asking the allocator for petabytes.
#include "core/tensor.hpp"

#include <cstring>
#include <limits>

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

std::size_t bytes_for(std::size_t count, const std::string &what) {
    std::size_t bytes;
    if (__builtin_mul_overflow(count, sizeof(double), &bytes) ||
        bytes > static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max()))
        throw OutOfMemory(str_cat(what, " needs more than ", std::numeric_limits<std::ptrdiff_t>::max(), " bytes"));
    return bytes;
}

[[noreturn]] void no_memory(const std::string &what, std::size_t bytes) {
    throw OutOfMemory(str_cat(what, " needs ", bytes, " bytes"));
}

std::string describe(const char *what, std::span<const std::size_t> shape) {
    return str_cat(what, " of shape ", shape_text(shape));
}

std::size_t count_or_throw(std::span<const std::size_t> shape, const char *what) {
    auto n = checked_count(shape);
    if (!n) throw OutOfMemory(describe(what, shape) + " needs more than 2^64 elements");
    return *n;
}

} // namespace

Buffer Buffer::zeros(std::size_t count, const std::string &what) {
    Buffer b;
    std::size_t bytes = bytes_for(count, what);
    // calloc gives zero pages lazily, which keeps a large zero tensor cheap until it is written.
    b.p_ = static_cast<double *>(std::calloc(count ? count : 1, sizeof(double)));
    if (!b.p_) no_memory(what, bytes);
    b.n_ = count;
    return b;
}

Buffer Buffer::uninitialized(std::size_t count, const std::string &what) {
    Buffer b;
    std::size_t bytes = bytes_for(count, what);
    b.p_ = static_cast<double *>(std::malloc(bytes ? bytes : sizeof(double)));
    if (!b.p_) no_memory(what, bytes);
    b.n_ = count;
    return b;
}

Tensor Tensor::zeros(std::vector<std::size_t> shape, const char *what) {
    std::size_t n = count_or_throw(shape, what);
    Buffer b = Buffer::zeros(n, describe(what, shape));
    return Tensor{std::move(shape), std::move(b)};
}

Tensor Tensor::uninitialized(std::vector<std::size_t> shape, const char *what) {
    std::size_t n = count_or_throw(shape, what);
    Buffer b = Buffer::uninitialized(n, describe(what, shape));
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

} // namespace morvex
