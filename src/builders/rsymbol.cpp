// compute_rsymbol: overlap of the canonical basis with its edge axes permuted against the
// canonical basis of the permuted spec.
#include "builders/rsymbol.hpp"

#include "builders/builders.hpp"
#include "core/interrupt.hpp"

namespace morvex {

Result<std::pair<Tensor, CGSpec>> compute_rsymbol(const CGSpec &spec, const std::vector<std::uint64_t> &perm) {
    const auto &edges = spec.edges();
    const std::size_t n = edges.size();
    if (perm.size() != n)
        return fail(MorvexError::invalid_cgt_spec(
            str_cat("Permutation length ", perm.size(), " does not match number of external edges ", n)));
    std::vector<bool> seen(n, false);
    for (std::uint64_t p : perm) {
        if (p >= n)
            return fail(MorvexError::invalid_cgt_spec(str_cat("Permutation index ", p, " out of range (max ", n - 1, ")")));
        if (seen[p]) return fail(MorvexError::invalid_cgt_spec(str_cat("Permutation index ", p, " appears more than once")));
        seen[p] = true;
    }

    std::vector<Edge> pe;
    pe.reserve(n);
    for (std::uint64_t p : perm) pe.push_back(edges[p]);
    auto permuted = CGSpec::from_edges(std::move(pe));
    if (!permuted) return fail(permuted.error());

    auto b = build_canonical_basis_data(spec);
    if (!b) return fail(b.error());
    auto p = build_canonical_basis_data(*permuted);
    if (!p) return fail(p.error());

    // R = sum over magnetic rows i of B[perm(i), :]^T P[i, :]. A basis row is zero unless its
    // magnetic numbers add up, so only the few non-zero rows of P contribute a rank-one update;
    // the matching row of B is found through permuted strides instead of a permuted copy.
    const std::size_t om_b = b->shape[n], om_p = p->shape[n];
    const auto b_strides = b->strides();
    std::vector<std::size_t> src_stride(n);
    for (std::size_t j = 0; j < n; ++j) src_stride[j] = b_strides[perm[j]];
    Tensor r = Tensor::zeros({om_b, om_p}, "R-symbol");
    double *out = r.data();
    const std::size_t rows = om_p ? p->size() / om_p : 0;
    std::vector<std::size_t> idx(n, 0);
    std::size_t off = 0;
    for (std::size_t i = 0; i < rows; ++i) {
        if ((i & 4095) == 0) poll_interrupt();
        const double *prow = p->data() + i * om_p;
        bool nonzero = false;
        for (std::size_t c = 0; c < om_p && !nonzero; ++c) nonzero = prow[c] != 0.0;
        if (nonzero) {
            const double *brow = b->data() + off;
            for (std::size_t a = 0; a < om_b; ++a) {
                const double v = brow[a];
                if (v == 0.0) continue;
                double *orow = out + a * om_p;
                for (std::size_t c = 0; c < om_p; ++c) orow[c] += v * prow[c];
            }
        }
        for (std::size_t j = n; j-- > 0;) {
            if (++idx[j] < p->shape[j]) {
                off += src_stride[j];
                break;
            }
            off -= src_stride[j] * (p->shape[j] - 1);
            idx[j] = 0;
        }
    }
    return std::pair<Tensor, CGSpec>(std::move(r), std::move(*permuted));
}

} // namespace morvex
