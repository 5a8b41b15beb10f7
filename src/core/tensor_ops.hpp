// Dense operations on row-major tensors beyond allocation: axis permutation, and the one matrix
// product the recoupling symbols reduce to.
#pragma once

#include <vector>

#include "core/tensor.hpp"

namespace morvex {

// out axis j = in axis perm[j]; a new row-major tensor.
Tensor permute_axes(const Tensor &in, const std::vector<std::size_t> &perm);

// C += A^T B for row-major A (k x m), B (k x n) and C (m x n): a sum of k rank-one updates, the
// rows of A and B being the non-zero basis rows that a symbol gathers.
void add_transposed_product(std::size_t m, std::size_t n, std::size_t k, const double *A, const double *B, double *C);

} // namespace morvex
