// Outer-multiplicity configurations: the intermediate spins of the left-associative fusion tree
// of a spin list that couple to total spin zero. The position in the returned list is the om
// index used by every basis and symbol the library returns.
#pragma once

#include <vector>

#include "core/spin.hpp"

namespace morvex {

using OmConfig = std::vector<Spin>;

// All configurations, in ascending lexicographic order (alpha_0 most significant). For fewer than
// three spins, one empty configuration. May be empty when the spins cannot couple to zero.
std::vector<OmConfig> enumerate_alpha(const std::vector<Spin> &spins);

} // namespace morvex
