// The few dense operations the recoupling symbols need: axis permutation and pairwise
// contraction over chosen axes (a general tensor-dot).
#pragma once

#include <vector>

#include "core/tensor.hpp"

namespace morvex {

// out axis j = in axis perm[j]; a new row-major tensor.
Tensor permute_axes(const Tensor &in, const std::vector<std::size_t> &perm);

// Sums axis axes_a[i] of a with axis axes_b[i] of b, position with position. The result's axes
// are a's free axes in order, then b's free axes in order. Axes must be distinct and lengths
// must agree (a fatal internal error otherwise).
Tensor tensordot(const Tensor &a, const std::vector<std::size_t> &axes_a, const Tensor &b,
                 const std::vector<std::size_t> &axes_b);

// C[m, n] = sum_k A[m, k] * B[k, n] for row-major A (m x k), B (k x n); C is overwritten.
void gemm(std::size_t m, std::size_t n, std::size_t k, const double *A, const double *B, double *C);

} // namespace morvex
