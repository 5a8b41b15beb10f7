// Checking which edges a contraction joins or a permutation moves, and the CGSpec they leave.
#include "symbols/pairing.hpp"

#include "core/memory.hpp"

namespace morvex {

// Validation runs in three passes, so errors come in a fixed order: every pair's range and spin
// first, then repeated edges of A, then of B. An out-of-range later pair therefore wins over an
// earlier repeat.
Result<JoinedEdges> join_edges(const CGSpec &spec_a, const CGSpec &spec_b, const Contraction &contraction) {
    const auto &ea = spec_a.edges();
    const auto &eb = spec_b.edges();
    const auto &xa = contraction.axes_a();
    const auto &xb = contraction.axes_b();
    for (std::size_t i = 0; i < xa.size(); ++i) {
        if (xa[i] >= ea.size()) return fail(MorvexError::index_out_of_bounds(xa[i], ea.size()));
        if (xb[i] >= eb.size()) return fail(MorvexError::index_out_of_bounds(xb[i], eb.size()));
        const std::int32_t ja = ea[xa[i]].j.twice(), jb = eb[xb[i]].j.twice();
        if (ja != jb) return fail(MorvexError::incompatible_edges(ja, jb));
    }
    // These marks serve two purposes: they are the in_a and in_b the caller gets back, and a
    // second mark on one edge is the repeat being refused.
    std::vector<bool> in_a(ea.size(), false), in_b(eb.size(), false);
    for (std::size_t i = 0; i < xa.size(); ++i) {
        if (in_a[xa[i]])
            return fail(
                MorvexError::invalid_contraction(str_cat("edge ", xa[i], " of spec_a is joined more than once")));
        in_a[xa[i]] = true;
    }
    for (std::size_t i = 0; i < xb.size(); ++i) {
        if (in_b[xb[i]])
            return fail(
                MorvexError::invalid_contraction(str_cat("edge ", xb[i], " of spec_b is joined more than once")));
        in_b[xb[i]] = true;
    }
    // C's edges are A's free edges in order, then B's: with A = (a0, a1, a2), B = (b0, b1) and a1
    // joined to b0, C is (a0, a2, b1).
    std::vector<Edge> ec;
    for (std::size_t k = 0; k < ea.size(); ++k)
        if (!in_a[k]) ec.push_back(ea[k]);
    for (std::size_t k = 0; k < eb.size(); ++k)
        if (!in_b[k]) ec.push_back(eb[k]);
    // X holds om_a om_b om_c numbers whichever way it is computed: counted, and refused, before
    // C's configurations are listed or any table of A's or B's is built.
    auto om_c = count_alpha(edge_spins(ec));
    if (!om_c) return fail(om_c.error());
    // saturating_mul pins an overflowing product at the largest size_t, so a product too large to
    // represent is still refused rather than wrapping to a small count.
    Peak()
        .doubles(saturating_mul(saturating_mul(spec_a.om_dimension(), spec_b.om_dimension()), *om_c))
        .check("X-symbol");
    auto spec_c = CGSpec::from_edges(std::move(ec));
    if (!spec_c) return fail(spec_c.error());
    return JoinedEdges{std::move(in_a), std::move(in_b), std::move(*spec_c)};
}

Result<void> recouplable_pairs(const CGSpec &spec_a, const CGSpec &spec_b, const Contraction &contraction) {
    const auto &xa = contraction.axes_a(), &xb = contraction.axes_b();
    for (std::size_t p = 0; p < xa.size(); ++p) {
        // Edges are indexed here without range checks, so the contraction must already have passed
        // join_edges.
        const Direction d = spec_a.edges()[xa[p]].dir;
        if (d == spec_b.edges()[xb[p]].dir)
            return fail(MorvexError::unrecouplable_pair(p, xa[p], xb[p], d == Direction::Incoming));
    }
    return {};
}

bool invariant_pairs(const CGSpec &spec_a, const CGSpec &spec_b, const Contraction &contraction) {
    // Only whether the check passed is kept; an empty contraction has no pairs and counts as
    // invariant.
    return recouplable_pairs(spec_a, spec_b, contraction).has_value();
}

Result<CGSpec> permute_edges(const CGSpec &spec, const std::vector<std::uint64_t> &perm) {
    const std::size_t n = spec.edges().size();
    if (perm.size() != n)
        return fail(MorvexError::invalid_cgt_spec(
            str_cat("Permutation length ", perm.size(), " does not match number of external edges ", n)));
    // Length is checked before entries, so n is at least 1 whenever this loop runs and n - 1 in
    // the message cannot wrap.
    std::vector<bool> seen(n, false);
    for (std::uint64_t p : perm) {
        if (p >= n)
            return fail(
                MorvexError::invalid_cgt_spec(str_cat("Permutation index ", p, " out of range (max ", n - 1, ")")));
        if (seen[p])
            return fail(MorvexError::invalid_cgt_spec(str_cat("Permutation index ", p, " appears more than once")));
        seen[p] = true;
    }
    // R holds om^2 numbers whichever way it is computed (a permutation keeps the OM dimension):
    // refused before the permuted spec's configurations are listed.
    Peak().doubles(saturating_mul(spec.om_dimension(), spec.om_dimension())).check("R-symbol");
    std::vector<Edge> pe;
    pe.reserve(n);
    // Edge j of the result is edge perm[j]: edges (e0, e1, e2) under perm {2, 0, 1} become (e2,
    // e0, e1).
    for (std::uint64_t p : perm) pe.push_back(spec.edges()[p]);
    return CGSpec::from_edges(std::move(pe));
}

} // namespace morvex
