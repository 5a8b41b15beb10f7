// The Clebsch-Gordan series a (x) b = |a-b| (+) ... (+) a+b, in doubled units. A reference
// implementation, used by the tests only: the OM enumeration (om_basis.cpp) walks the same series
// inline, pruned, and the tests check its list against the plain walk over this one.
#pragma once

#include <vector>

#include "core/spin.hpp"

namespace morvex {

// Every doubled spin that a and b couple to, ascending. Computed in 64 bits, so sums beyond the
// 32-bit range never wrap; values that would not be valid spins are a fatal internal error.
std::vector<Spin> allowed_triangle(Spin a, Spin b);

} // namespace morvex
