// Arithmetic for whole-call peak estimates: sums and products of sizes that saturate instead of
// wrapping, so that an absurd request is refused by check_peak rather than estimated as small.
#pragma once

#include <cstddef>
#include <limits>

#include "core/cgspec.hpp"
#include "core/tensor.hpp"

namespace morvex {

inline std::size_t saturating_add(std::size_t a, std::size_t b) {
    std::size_t s;
    return __builtin_add_overflow(a, b, &s) ? std::numeric_limits<std::size_t>::max() : s;
}

inline std::size_t saturating_mul(std::size_t a, std::size_t b) {
    std::size_t p;
    return __builtin_mul_overflow(a, b, &p) ? std::numeric_limits<std::size_t>::max() : p;
}

// The number of elements of spec's canonical basis, [d_0, ..., d_{n-1}, om_dim].
inline std::size_t basis_elements(const CGSpec &spec) {
    return checked_count(spec.shape()).value_or(std::numeric_limits<std::size_t>::max());
}

} // namespace morvex
