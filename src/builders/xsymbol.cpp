// compute_xsymbol: validate the pairs, form the contracted spec C, obtain the three canonical
// bases and contract K_A with K_B over the pairs, then the result with K_C over C's edges.
#include "builders/xsymbol.hpp"

#include "builders/builders.hpp"
#include "core/tensor_ops.hpp"

namespace morvex {

Result<std::pair<Tensor, CGSpec>> compute_xsymbol(const CGSpec &spec_a, const CGSpec &spec_b,
                                                  const Contraction &contraction) {
    const auto &ea = spec_a.edges();
    const auto &eb = spec_b.edges();
    const auto &xa = contraction.axes_a();
    const auto &xb = contraction.axes_b();
    const std::size_t na = ea.size(), nb = eb.size(), L = xa.size();

    for (std::size_t i = 0; i < L; ++i) {
        if (xa[i] >= na) return fail(MorvexError::index_out_of_bounds(xa[i], na));
        if (xb[i] >= nb) return fail(MorvexError::index_out_of_bounds(xb[i], nb));
        const std::int32_t ja = ea[xa[i]].j.twice(), jb = eb[xb[i]].j.twice();
        if (ja != jb) return fail(MorvexError::incompatible_edges(ja, jb));
    }
    // An edge joined twice does not describe a contraction; refuse it before any basis is built.
    std::vector<bool> in_a(na, false), in_b(nb, false);
    for (std::size_t i = 0; i < L; ++i) {
        if (in_a[xa[i]])
            return fail(MorvexError::invalid_contraction(str_cat("edge ", xa[i], " of spec_a is joined more than once")));
        in_a[xa[i]] = true;
    }
    for (std::size_t i = 0; i < L; ++i) {
        if (in_b[xb[i]])
            return fail(MorvexError::invalid_contraction(str_cat("edge ", xb[i], " of spec_b is joined more than once")));
        in_b[xb[i]] = true;
    }

    std::vector<Edge> ec;
    ec.reserve(na + nb - 2 * L);
    for (std::size_t k = 0; k < na; ++k)
        if (!in_a[k]) ec.push_back(ea[k]);
    for (std::size_t k = 0; k < nb; ++k)
        if (!in_b[k]) ec.push_back(eb[k]);
    auto spec_c = CGSpec::from_edges(std::move(ec));
    if (!spec_c) return fail(spec_c.error());

    auto ka = build_canonical_basis_data(spec_a);
    if (!ka) return fail(ka.error());
    auto kb = build_canonical_basis_data(spec_b);
    if (!kb) return fail(kb.error());
    auto kc = build_canonical_basis_data(*spec_c);
    if (!kc) return fail(kc.error());

    const std::vector<std::size_t> sa(xa.begin(), xa.end()), sb(xb.begin(), xb.end());
    const Tensor t = tensordot(*ka, sa, *kb, sb);
    // T's axes: free edges of A, om_A, free edges of B, om_B.
    const std::size_t fa = na - L, fb = nb - L;
    std::vector<std::size_t> t_axes, c_axes;
    for (std::size_t p = 0; p < fa; ++p) t_axes.push_back(p);
    for (std::size_t p = 0; p < fb; ++p) t_axes.push_back(fa + 1 + p);
    for (std::size_t p = 0; p < fa + fb; ++p) c_axes.push_back(p);
    Tensor x = tensordot(t, t_axes, *kc, c_axes);
    if (x.rank() != 3) fatal("X-symbol should be 3-dimensional");
    return std::pair<Tensor, CGSpec>(std::move(x), std::move(*spec_c));
}

} // namespace morvex
