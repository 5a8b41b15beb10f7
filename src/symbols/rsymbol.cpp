// compute_rsymbol: overlap of the canonical basis with its edge axes permuted against the
// canonical basis of the permuted spec.
#include "symbols/rsymbol.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>

#include "bases/canonical_basis.hpp"
#include "core/interrupt.hpp"
#include "core/memory.hpp"
#include "core/panel_product.hpp"
#include "recoupling/recoupled_symbols.hpp"

namespace morvex {

namespace {

std::optional<MorvexError> validate_permutation(std::size_t n, const std::vector<std::uint64_t> &perm) {
    if (perm.size() != n)
        return MorvexError::invalid_cgt_spec(
            str_cat("Permutation length ", perm.size(), " does not match number of external edges ", n));
    std::vector<bool> seen(n, false);
    for (std::uint64_t p : perm) {
        if (p >= n)
            return MorvexError::invalid_cgt_spec(str_cat("Permutation index ", p, " out of range (max ", n - 1, ")"));
        if (seen[p]) return MorvexError::invalid_cgt_spec(str_cat("Permutation index ", p, " appears more than once"));
        seen[p] = true;
    }
    return std::nullopt;
}

Result<CGSpec> permuted_spec(const CGSpec &spec, const std::vector<std::uint64_t> &perm) {
    std::vector<Edge> pe;
    pe.reserve(perm.size());
    for (std::uint64_t p : perm) pe.push_back(spec.edges()[p]);
    return CGSpec::from_edges(std::move(pe));
}

// The axis whose magnetic number the product fixes: the longest, which leaves the fewest rows.
std::size_t fixed_axis(const CGSpec &spec) {
    const auto &edges = spec.edges();
    std::size_t best = 0;
    for (std::size_t j = 1; j < edges.size(); ++j)
        if (edges[j].j.twice() > edges[best].j.twice()) best = j;
    return best;
}

// Per kept row, the row lists of matching_rows: two offsets and a sign (17 bytes), in vectors
// that grow by doubling (up to twice that) and are copied while they grow.
constexpr std::size_t MATCHING_ROW_BYTES = 48;

// The whole peak: both bases (one when the spins are unchanged; the permuted basis has as many
// elements), the gathered rows of one magnetic number of the fixed axis, the row lists and R.
std::size_t rsymbol_peak(const CGSpec &spec, bool same_spins) {
    const std::size_t nb = spec.basis_elements();
    const std::size_t om = spec.om_dimension();
    const std::size_t fixed_dim = spec.edges().empty() ? 1 : spec.edges()[fixed_axis(spec)].j.dimension();
    const std::size_t rows = om ? nb / om / fixed_dim : 0;
    const std::size_t gathered_width =
        PanelRows::padded_width(om, PRODUCT_PANEL_A) + PanelRows::padded_width(om, PRODUCT_PANEL_B);
    return Peak()
        .doubles(nb)
        .doubles(same_spins ? 0 : nb)
        .doubles(saturating_mul(rows, gathered_width))
        .doubles(saturating_mul(om, om))
        .items(rows, MATCHING_ROW_BYTES)
        .total();
}

// The rows of the two adapted bases that can be non-zero, each as the offset of plus or minus a
// row of the canonical tensors.
struct MatchingRows {
    std::vector<std::size_t> b, p;
    std::vector<char> negative;
};

// R = sum over magnetic rows i of B[perm(i), :]^T P[i, :], with B and P the two bases adapted
// to their directions. Adapting only mirrors edge axes and flips signs, so each row of B and
// of P is plus or minus a row of the canonical tensors: the walk below finds that row and sign
// directly (mirrored strides on flipped axes) instead of materialising B and P. Only rows
// whose magnetic numbers add up can be non-zero.
//
// Only the rows at the first index of axis `fixed` of P are walked. Both bases are invariant
// tensors, so for any one edge the partial sum over the rows at one of its magnetic numbers is
// the same for every number (Schur's lemma: B^T P restricted to that edge commutes with its
// irreducible representation), and R is that partial sum times the edge's dimension. The first
// index is an extreme magnetic number, where the fewest rows add up.
MatchingRows matching_rows(const CGSpec &spec, const CGSpec &permuted, const std::vector<std::uint64_t> &perm,
                           const Tensor &KB, const Tensor &KP, std::size_t fixed) {
    const std::size_t n = perm.size();
    const std::size_t om_p = KP.shape[n];
    const std::vector<bool> flip_b = flipped_axes(spec.edges()), flip_p = flipped_axes(permuted.edges());
    const auto kb_strides = KB.strides(), kp_strides = KP.strides();
    // Per axis j of P: the step of the offset into K_P and into K_B (axis perm[j]) as i_j grows,
    // and whether the row's sign alternates along it.
    std::vector<long long> step_p(n), step_b(n);
    std::vector<bool> alt(n);
    std::size_t off_p = 0, off_b = 0;
    bool negative = false;
    for (std::size_t j = 0; j < n; ++j) {
        const std::size_t t = KP.shape[j] - 1, q = perm[j];
        step_p[j] = flip_p[j] ? -static_cast<long long>(kp_strides[j]) : static_cast<long long>(kp_strides[j]);
        step_b[j] = flip_b[q] ? -static_cast<long long>(kb_strides[q]) : static_cast<long long>(kb_strides[q]);
        if (flip_p[j]) off_p += t * kp_strides[j];
        if (flip_b[q]) off_b += t * kb_strides[q];
        // (-1)^(t - i) from each flip, at i = 0, and its alternation as i grows.
        if (flip_p[j] && (t & 1)) negative = !negative;
        if (flip_b[q] && (t & 1)) negative = !negative;
        alt[j] = flip_p[j] != flip_b[q];
    }

    // A canonical row can only be non-zero where the magnetic numbers of the incoming edges add
    // up to that of the outgoing last edge; the doubled sum is kept up to date with the walk.
    std::vector<long long> weight(n); // change of the doubled sum per step along axis j of P
    long long msum = 0;
    for (std::size_t j = 0; j < n; ++j) {
        const long long t = static_cast<long long>(KP.shape[j] - 1);
        const long long w = j + 1 < n ? 1 : -1;
        weight[j] = flip_p[j] ? -2 * w : 2 * w;
        msum += w * (flip_p[j] ? t : -t); // position 0 of P is t or 0 of K_P
    }
    std::vector<std::size_t> extent(KP.shape.begin(), KP.shape.begin() + static_cast<std::ptrdiff_t>(n));
    if (fixed < n) extent[fixed] = 1;
    std::size_t rows = om_p ? 1 : 0;
    for (std::size_t e : extent) rows *= e;
    MatchingRows out;
    std::vector<std::size_t> idx(n, 0);
    for (std::size_t i = 0; i < rows; ++i) {
        if ((i & 4095) == 0) poll_interrupt(4096);
        if (msum == 0) {
            out.b.push_back(off_b);
            out.p.push_back(off_p);
            out.negative.push_back(negative);
        }
        for (std::size_t j = n; j-- > 0;) {
            if (++idx[j] < extent[j]) {
                off_p = static_cast<std::size_t>(static_cast<long long>(off_p) + step_p[j]);
                off_b = static_cast<std::size_t>(static_cast<long long>(off_b) + step_b[j]);
                msum += weight[j];
                if (alt[j]) negative = !negative;
                break;
            }
            const long long span = static_cast<long long>(extent[j] - 1);
            off_p = static_cast<std::size_t>(static_cast<long long>(off_p) - step_p[j] * span);
            off_b = static_cast<std::size_t>(static_cast<long long>(off_b) - step_b[j] * span);
            msum -= weight[j] * span;
            if (alt[j] && (span & 1)) negative = !negative;
            idx[j] = 0;
        }
    }
    return out;
}

// R as the product of the gathered rows, times `scale` (the dimension of the fixed axis).
Tensor overlap(const Tensor &KB, const Tensor &KP, const MatchingRows &rows, std::size_t scale) {
    const std::size_t n = KB.rank() - 1, om_b = KB.shape[n], om_p = KP.shape[n];
    const std::size_t kept = rows.b.size();
    PanelRows bg(kept, om_b, PRODUCT_PANEL_A), pg(kept, om_p, PRODUCT_PANEL_B);
    for (std::size_t q = 0; q < kept; ++q) {
        poll_interrupt(om_b + om_p);
        bg.set_row(q, KB.data() + rows.b[q], false);
        pg.set_row(q, KP.data() + rows.p[q], rows.negative[q]);
    }
    Tensor r = Tensor::zeros({om_b, om_p}, "R-symbol");
    add_transposed_product(bg, pg, r.data());
    const double factor = static_cast<double>(scale);
    for (std::size_t e = 0; e < r.size(); ++e) r.data()[e] *= factor;
    return r;
}

} // namespace

Result<std::pair<Tensor, CGSpec>> compute_rsymbol(const CGSpec &spec, const std::vector<std::uint64_t> &perm,
                                                  SymbolPath path) {
    if (auto error = validate_permutation(spec.edges().size(), perm)) return fail(std::move(*error));
    auto permuted = permuted_spec(spec, perm);
    if (!permuted) return fail(permuted.error());
    // A permutation among equal spins leaves the spin list, and so the stored basis, unchanged.
    const bool same_spins = permuted->spins() == spec.spins();
    const std::size_t peak = rsymbol_peak(spec, same_spins);

    // Beyond what the dense bases can do (memory, or a record over the cache's limit), recoupling
    // answers.
    bool recouple = path == SymbolPath::Recoupling;
    if (path == SymbolPath::Automatic)
        recouple = !basis_record_fits(spec) || !basis_record_fits(*permuted) || !within_budget(peak);
    if (recouple) {
        for (const CGSpec *s : {&spec, static_cast<const CGSpec *>(&*permuted)})
            if (auto ok = basis_buildable(*s); !ok) return fail(ok.error());
        auto r = recoupling::rsymbol(spec, *permuted, perm);
        if (!r) return fail(r.error());
        return std::pair<Tensor, CGSpec>(std::move(*r), std::move(*permuted));
    }
    if (path != SymbolPath::Automatic) check_peak("R-symbol", peak); // Automatic has read the budget

    auto bases = CanonicalBases::load({&spec, &*permuted});
    if (!bases) return fail(bases.error());
    const Tensor &KB = (*bases)[0], &KP = (*bases)[1];

    const std::size_t fixed = fixed_axis(*permuted);
    const std::size_t scale = perm.empty() ? 1 : KP.shape[fixed];
    Tensor r = overlap(KB, KP, matching_rows(spec, *permuted, perm, KB, KP, fixed), scale);
    return std::pair<Tensor, CGSpec>(std::move(r), std::move(*permuted));
}

} // namespace morvex
