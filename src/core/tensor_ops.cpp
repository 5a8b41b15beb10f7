// Axis permutation of row-major tensors: the one reshuffle the recoupling symbols need before
// they walk their bases row by row.
#include "core/tensor_ops.hpp"

#include <cstring>

#include "core/interrupt.hpp"
#include "error/error.hpp"

namespace morvex {

Tensor permute_axes(const Tensor &in, const std::vector<std::size_t> &perm) {
    const std::size_t rank = in.rank();
    if (perm.size() != rank) fatal("permute_axes: permutation length differs from the rank");
    std::vector<std::size_t> shape(rank);
    const auto in_strides = in.strides();
    std::vector<std::size_t> src_stride(rank);
    for (std::size_t j = 0; j < rank; ++j) {
        if (perm[j] >= rank) fatal("permute_axes: axis out of range");
        shape[j] = in.shape[perm[j]];
        src_stride[j] = in_strides[perm[j]];
    }
    Tensor out = Tensor::uninitialized(shape);
    if (out.size() == 0) return out;
    if (rank == 0) {
        out.data()[0] = in.data()[0];
        return out;
    }
    // Walk the output row-major; the innermost output axis is a strided gather from the input.
    const std::size_t inner = shape[rank - 1], inner_stride = src_stride[rank - 1];
    const std::size_t outer = out.size() / inner;
    std::vector<std::size_t> idx(rank - 1, 0);
    std::size_t off = 0;
    const double *src = in.data();
    double *dst = out.data();
    for (std::size_t r = 0; r < outer; ++r) {
        if ((r & 4095) == 0) poll_interrupt(4096 * inner);
        if (inner_stride == 1) std::memcpy(dst, src + off, inner * sizeof(double));
        else
            for (std::size_t e = 0; e < inner; ++e) dst[e] = src[off + e * inner_stride];
        dst += inner;
        for (std::size_t a = rank - 1; a-- > 0;) {
            if (++idx[a] < shape[a]) {
                off += src_stride[a];
                break;
            }
            off -= src_stride[a] * (shape[a] - 1);
            idx[a] = 0;
        }
    }
    return out;
}

// Built twice, for AVX2 and for the baseline, and picked at load time: the same operations in the
// same order per element (no fused multiply-add), so both give the same bits.
__attribute__((target_clones("avx2", "default"))) void add_transposed_product(std::size_t m, std::size_t n,
                                                                              std::size_t k, const double *__restrict A,
                                                                              const double *__restrict B,
                                                                              double *__restrict C) {
    // One row of C at a time stays in cache while the rows of B stream past it, eight at a time
    // so that each load and store of C serves eight rank-one updates.
    for (std::size_t i = 0; i < m; ++i) {
        poll_interrupt(n * k);
        double *__restrict c = C + i * n;
        std::size_t r = 0;
        for (; r + 8 <= k; r += 8) {
            double a[8];
            bool any = false;
            for (int q = 0; q < 8; ++q) {
                a[q] = A[(r + q) * m + i];
                any = any || a[q] != 0.0;
            }
            if (!any) continue;
            const double *__restrict b = B + r * n;
            for (std::size_t j = 0; j < n; ++j)
                c[j] += ((a[0] * b[j] + a[1] * b[n + j]) + (a[2] * b[2 * n + j] + a[3] * b[3 * n + j])) +
                        ((a[4] * b[4 * n + j] + a[5] * b[5 * n + j]) + (a[6] * b[6 * n + j] + a[7] * b[7 * n + j]));
        }
        for (; r < k; ++r) {
            const double a = A[r * m + i];
            if (a == 0.0) continue;
            const double *__restrict b = B + r * n;
            for (std::size_t j = 0; j < n; ++j) c[j] += a * b[j];
        }
    }
}

} // namespace morvex
