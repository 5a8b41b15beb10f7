// Dense operations on row-major tensors beyond allocation: axis permutation.
#pragma once

#include <vector>

#include "core/tensor.hpp"

namespace morvex {

// out axis j = in axis perm[j]; a new row-major tensor.
Tensor permute_axes(const Tensor &in, const std::vector<std::size_t> &perm);

} // namespace morvex
