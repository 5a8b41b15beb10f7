// Axis permutation of row-major tensors, for the tests' dense references (the R-symbol compared
// with the overlap of a permuted basis).
#pragma once

#include <vector>

#include "core/tensor.hpp"

namespace morvex {

// out axis j = in axis perm[j]; a new row-major tensor.
Tensor permute_axes(const Tensor &in, const std::vector<std::size_t> &perm);

} // namespace morvex
