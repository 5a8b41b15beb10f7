// compute_rsymbol: overlap of the canonical basis with its edge axes permuted against the
// canonical basis of the permuted spec.
#include "builders/rsymbol.hpp"

#include "builders/builders.hpp"
#include "core/tensor_ops.hpp"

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

    // Sum axis perm[j] of B with axis j of P: the same as permuting B first, without the copy
    // being spelled out here.
    std::vector<std::size_t> axes_b(perm.begin(), perm.end()), axes_p(n);
    for (std::size_t j = 0; j < n; ++j) axes_p[j] = j;
    Tensor r = tensordot(*b, axes_b, *p, axes_p);
    return std::pair<Tensor, CGSpec>(std::move(r), std::move(*permuted));
}

} // namespace morvex
