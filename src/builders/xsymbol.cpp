// compute_xsymbol: validate the pairs, form the contracted spec C, obtain the three canonical
// bases and contract K_A with K_B over the pairs, then the result with K_C over C's edges.
#include "builders/xsymbol.hpp"

#include "builders/builders.hpp"
#include <algorithm>

#include "core/interrupt.hpp"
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

    auto found = stored_canonical_bases({&spec_a, &spec_b, &*spec_c});
    auto ka = build_canonical_basis_data(spec_a, std::move(found[0]));
    if (!ka) return fail(ka.error());
    auto kb = build_canonical_basis_data(spec_b, std::move(found[1]));
    if (!kb) return fail(kb.error());
    auto kc = build_canonical_basis_data(*spec_c, std::move(found[2]));
    if (!kc) return fail(kc.error());

    // X[a, b, c] = sum over A's free (af), B's free (bf) and the joined (k) magnetic positions of
    // K_A[af, k, a] K_B[k, bf, b] K_C[af, bf, c]. Every basis row is zero unless its magnetic
    // numbers add up, so the sums run over non-zero rows only: for each non-zero row (af, bf) of
    // K_C, M = sum_k K_A[af, k, :] (x) K_B[k, bf, :] over non-zero row pairs, then X += M (x) K_C row.
    std::vector<std::size_t> perm_a, perm_b;
    for (std::size_t k = 0; k < na; ++k)
        if (!in_a[k]) perm_a.push_back(k);
    for (std::uint64_t x : xa) perm_a.push_back(static_cast<std::size_t>(x));
    perm_a.push_back(na);
    for (std::uint64_t x : xb) perm_b.push_back(static_cast<std::size_t>(x));
    for (std::size_t k = 0; k < nb; ++k)
        if (!in_b[k]) perm_b.push_back(k);
    perm_b.push_back(nb);
    const Tensor pa = permute_axes(*ka, perm_a);  // [af..., k..., om_a]
    const Tensor pb = permute_axes(*kb, perm_b);  // [k..., bf..., om_b]
    const std::size_t om_a = ka->shape[na], om_b = kb->shape[nb], om_c = kc->shape[na + nb - 2 * L];
    const std::size_t rows_c = om_c ? kc->size() / om_c : 0;
    std::size_t K = 1;
    for (std::size_t i = 0; i < L; ++i) K *= ka->shape[xa[i]];
    const std::size_t AF = om_a ? pa.size() / om_a / K : 0;
    const std::size_t BF = AF ? rows_c / AF : 0;

    auto nonzero_rows = [](const Tensor &t, std::size_t width) {
        std::vector<char> nz(width ? t.size() / width : 0, 0);
        for (std::size_t r = 0; r < nz.size(); ++r, poll_interrupt(width))
            for (std::size_t c = 0; c < width; ++c)
                if (t.data()[r * width + c] != 0.0) {
                    nz[r] = 1;
                    break;
                }
        return nz;
    };
    const auto nz_a = nonzero_rows(pa, om_a), nz_b = nonzero_rows(pb, om_b), nz_c = nonzero_rows(*kc, om_c);

    Tensor x = Tensor::zeros({om_a, om_b, om_c}, "X-symbol");
    std::vector<double> m(om_a * om_b);
    for (std::size_t af = 0; af < AF; ++af) {
        for (std::size_t bf = 0; bf < BF; ++bf) {
            poll_interrupt(om_a * om_b * (K + om_c) + 1);
            const std::size_t rc = af * BF + bf;
            if (!nz_c[rc]) continue;
            std::fill(m.begin(), m.end(), 0.0);
            bool any = false;
            for (std::size_t k = 0; k < K; ++k) {
                const std::size_t ra = af * K + k, rb = k * BF + bf;
                if (!nz_a[ra] || !nz_b[rb]) continue;
                any = true;
                const double *arow = pa.data() + ra * om_a, *brow = pb.data() + rb * om_b;
                for (std::size_t i = 0; i < om_a; ++i) {
                    const double v = arow[i];
                    if (v == 0.0) continue;
                    double *mrow = m.data() + i * om_b;
                    for (std::size_t j = 0; j < om_b; ++j) mrow[j] += v * brow[j];
                }
            }
            if (!any) continue;
            const double *crow = kc->data() + rc * om_c;
            double *out = x.data();
            for (std::size_t ij = 0; ij < om_a * om_b; ++ij) {
                const double v = m[ij];
                if (v == 0.0) continue;
                double *orow = out + ij * om_c;
                for (std::size_t c = 0; c < om_c; ++c) orow[c] += v * crow[c];
            }
        }
    }
    if (x.rank() != 3) fatal("X-symbol should be 3-dimensional");
    return std::pair<Tensor, CGSpec>(std::move(x), std::move(*spec_c));
}

} // namespace morvex
