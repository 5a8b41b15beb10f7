// The plain fusion-tree chain that the fast canonical-basis walk must reproduce bit for bit: a
// reference implementation, used by the tests only.
#pragma once

#include <span>
#include <vector>

#include "core/edge.hpp"
#include "core/tensor.hpp"
#include "error/error.hpp"

namespace morvex {

// Contracts the last axis of a with the first axis of b (plain sums in ascending k).
Result<Tensor> contract_last_first(const Tensor &a, const Tensor &b);

// The left-associative fusion tree of n >= 4 edges for one OM configuration alpha:
// shape [d_0, ..., d_{n-2}, 2*alpha_{n-3}+1].
Result<Tensor> build_fusion_tree_recursive(const std::vector<Edge> &edges, std::span<const Spin> alpha);

} // namespace morvex
