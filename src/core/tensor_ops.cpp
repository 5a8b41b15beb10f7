// Axis permutation and tensor-dot on row-major tensors. A tensor-dot moves the summed axes of the
// left operand to the back and those of the right operand to the front (copying only when they
// are not there already) and multiplies the two as matrices.
#include "core/tensor_ops.hpp"

#include <algorithm>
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
        if ((r & 4095) == 0) poll_interrupt();
        if (inner_stride == 1)
            std::memcpy(dst, src + off, inner * sizeof(double));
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

void gemm(std::size_t m, std::size_t n, std::size_t k, const double *A, const double *B, double *C) {
    std::fill(C, C + m * n, 0.0);
    // i-k-j order streams rows of B and C; blocks of k keep a slab of B in cache.
    constexpr std::size_t KB = 256;
    for (std::size_t k0 = 0; k0 < k; k0 += KB) {
        const std::size_t k1 = std::min(k, k0 + KB);
        for (std::size_t i = 0; i < m; ++i) {
            if ((i & 63) == 0) poll_interrupt();
            double *c = C + i * n;
            const double *a = A + i * k;
            for (std::size_t kk = k0; kk < k1; ++kk) {
                const double av = a[kk];
                if (av == 0.0) continue;
                const double *b = B + kk * n;
                for (std::size_t j = 0; j < n; ++j) c[j] += av * b[j];
            }
        }
    }
}

namespace {

bool is_identity(const std::vector<std::size_t> &p) {
    for (std::size_t i = 0; i < p.size(); ++i)
        if (p[i] != i) return false;
    return true;
}

} // namespace

Tensor tensordot(const Tensor &a, const std::vector<std::size_t> &axes_a, const Tensor &b,
                 const std::vector<std::size_t> &axes_b) {
    if (axes_a.size() != axes_b.size()) fatal("tensordot: axis lists differ in length");
    std::vector<bool> used_a(a.rank(), false), used_b(b.rank(), false);
    std::size_t K = 1;
    for (std::size_t i = 0; i < axes_a.size(); ++i) {
        const std::size_t x = axes_a[i], y = axes_b[i];
        if (x >= a.rank() || y >= b.rank() || used_a[x] || used_b[y] || a.shape[x] != b.shape[y])
            fatal("tensordot: summed axes do not match");
        used_a[x] = used_b[y] = true;
        K *= a.shape[x];
    }
    std::vector<std::size_t> perm_a, perm_b, shape;
    std::size_t M = 1, N = 1;
    for (std::size_t x = 0; x < a.rank(); ++x)
        if (!used_a[x]) {
            perm_a.push_back(x);
            shape.push_back(a.shape[x]);
            M *= a.shape[x];
        }
    perm_a.insert(perm_a.end(), axes_a.begin(), axes_a.end());
    perm_b = axes_b;
    for (std::size_t y = 0; y < b.rank(); ++y)
        if (!used_b[y]) {
            perm_b.push_back(y);
            shape.push_back(b.shape[y]);
            N *= b.shape[y];
        }

    Tensor pa, pb;
    const double *A = a.data(), *B = b.data();
    if (!is_identity(perm_a)) {
        pa = permute_axes(a, perm_a);
        A = pa.data();
    }
    if (!is_identity(perm_b)) {
        pb = permute_axes(b, perm_b);
        B = pb.data();
    }
    Tensor out = Tensor::uninitialized(std::move(shape));
    gemm(M, N, K, A, B, out.data());
    return out;
}

} // namespace morvex
