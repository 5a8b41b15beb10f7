// Axis permutation of row-major tensors, for the tests' dense references.
#include "reference/permute_axes.hpp"

#include <cstring>

#include "core/interrupt.hpp"
#include "error/error.hpp"

namespace morvex {

// Builds each output axis's shape and input stride from perm, then copies one output row at a
// time; a perm of the wrong length or with an axis outside the rank is fatal.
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
    // An empty output returns here, which also keeps inner nonzero for the division below.
    if (out.size() == 0) return out;
    // A rank-0 tensor holds one element, so it is copied directly.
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
        // Polls every 4096 rows, passing that block's element count.
        if ((r & 4095) == 0) poll_interrupt(4096 * inner);
        if (inner_stride == 1) std::memcpy(dst, src + off, inner * sizeof(double));
        else
            for (std::size_t e = 0; e < inner; ++e) dst[e] = src[off + e * inner_stride];
        dst += inner;
        // Advances the outer indices like an odometer from the last outer axis, keeping off equal
        // to the input offset of the next row.
        for (std::size_t a = rank - 1; a-- > 0;) {
            if (++idx[a] < shape[a]) {
                off += src_stride[a];
                break;
            }
            // Rewinds this axis from its last index to zero before carrying to the axis on its
            // left.
            off -= src_stride[a] * (shape[a] - 1);
            idx[a] = 0;
        }
    }
    return out;
}

} // namespace morvex
