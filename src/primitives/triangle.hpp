// The Clebsch-Gordan series a (x) b = |a-b| (+) ... (+) a+b, in doubled units.
#pragma once

#include <vector>

#include "core/spin.hpp"

namespace morvex {

// Every doubled spin that a and b couple to, ascending. Computed in 64 bits, so sums beyond the
// 32-bit range never wrap; values that would not be valid spins are a fatal internal error.
std::vector<Spin> allowed_triangle(Spin a, Spin b);

// Whether c appears in allowed_triangle(a, b), without building the list.
constexpr bool triangle_allows(Spin a, Spin b, Spin c) noexcept {
    long long x = a.twice(), y = b.twice(), z = c.twice();
    long long lo = x > y ? x - y : y - x;
    return lo <= z && z <= x + y && (x + y + z) % 2 == 0;
}

} // namespace morvex
