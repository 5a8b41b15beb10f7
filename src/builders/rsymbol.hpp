// R-symbols: how the OM index of a CGSpec transforms when its edges are permuted.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "core/cgspec.hpp"
#include "core/tensor.hpp"

namespace morvex {

// R of shape [om_input, om_permuted], and the permuted spec (edge j = input edge perm[j]).
Result<std::pair<Tensor, CGSpec>> compute_rsymbol(const CGSpec &spec, const std::vector<std::uint64_t> &perm);

} // namespace morvex
