// compute_rsymbol: let choose_path pick the path, then either overlap the canonical basis with its
// edge axes permuted against the canonical basis of the permuted spec, or recouple.
#include "symbols/rsymbol.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>

#include "bases/basis_view.hpp"
#include "bases/canonical_basis.hpp"
#include "core/interrupt.hpp"
#include "core/memory.hpp"
#include "core/panel_product.hpp"
#include "recoupling/recoupled_symbols.hpp"
#include "symbols/pairing.hpp"

namespace morvex {

namespace {

// The edge whose magnetic number the product fixes (longest_edge: Schur's lemma).
std::size_t fixed_axis(const CGSpec &spec) {
    const std::vector<std::int32_t> spins = spec.doubled_spins();
    return longest_edge({spins.begin(), spins.end()});
}

// Per kept row, the row lists of matching_rows: two offsets and a sign (17 bytes), in vectors
// that grow by doubling (up to twice that) and are copied while they grow.
constexpr std::size_t MATCHING_ROW_BYTES = 48;

// What the dense path holds beside the two bases: the gathered rows of one magnetic number of the
// fixed axis, the row lists and R.
std::size_t kernel_bytes(const CGSpec &spec) {
    const std::size_t nb = spec.basis_elements();
    const std::size_t om = spec.om_dimension();
    const std::size_t fixed_dim = spec.edges().empty() ? 1 : spec.edges()[fixed_axis(spec)].j.dimension();
    const std::size_t rows = om ? nb / om / fixed_dim : 0;
    const std::size_t gathered_width =
        PanelRows::padded_width(om, PRODUCT_PANEL_A) + PanelRows::padded_width(om, PRODUCT_PANEL_B);
    return Peak()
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
// of P is plus or minus a row of the canonical tensors: the odometer walks P's edges through
// both views at once (axis j of P is axis perm[j] of B) instead of materialising B and P, and
// keeps the rows whose charge is zero, the only ones a basis can be non-zero on. Only the rows
// at the first index of axis `fixed` of P are walked (longest_edge: Schur's lemma).
MatchingRows matching_rows(const CGSpec &spec, const CGSpec &permuted, const std::vector<std::uint64_t> &perm,
                           const Tensor &KB, const Tensor &KP, std::size_t fixed) {
    const std::size_t n = perm.size();
    const auto view_b = basis_view(spec, KB), view_p = basis_view(permuted, KP);
    std::vector<MagneticOdometer::Axis> axes(n);
    for (std::size_t j = 0; j < n; ++j) {
        AxisView b = view_b[perm[j]];
        b.weight = 0; // P's charge decides alone: the rows are the same magnetic states
        axes[j] = {permuted.edges()[j].j.twice(), j == fixed, {view_p[j], b}};
    }
    MagneticOdometer walk(std::move(axes));
    MatchingRows out;
    const std::size_t rows = KP.shape[n] ? walk.count() : 0;
    for (std::size_t i = 0; i < rows; ++i) {
        if ((i & 4095) == 0) poll_interrupt(4096);
        if (walk.charge(0) == 0) {
            out.p.push_back(walk.offset(0));
            out.b.push_back(walk.offset(1));
            out.negative.push_back(walk.negative());
        }
        walk.advance();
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
    morvex::scale(r, static_cast<double>(scale));
    return r;
}

// R from the two canonical bases, obtained through the cache.
Result<Tensor> dense_rsymbol(const CGSpec &spec, const CGSpec &permuted, const std::vector<std::uint64_t> &perm) {
    auto bases = CanonicalBases::load({&spec, &permuted});
    if (!bases) return fail(bases.error());
    const Tensor &KB = (*bases)[0], &KP = (*bases)[1];
    const std::size_t fixed = fixed_axis(permuted);
    const std::size_t scale = perm.empty() ? 1 : KP.shape[fixed];
    return overlap(KB, KP, matching_rows(spec, permuted, perm, KB, KP, fixed), scale);
}

} // namespace

Result<std::pair<Tensor, CGSpec>> compute_rsymbol(const CGSpec &spec, const std::vector<std::uint64_t> &perm,
                                                  SymbolPath path) {
    auto permuted = permute_edges(spec, perm);
    if (!permuted) return fail(permuted.error());
    const CGSpec *specs[] = {&spec, &*permuted};
    const PathChoice choice = choose_path(path, specs, kernel_bytes(spec), true);

    if (choice.path == SymbolPath::Dense) {
        // The automatic path has compared the peak with the budget already.
        if (path == SymbolPath::Dense) check_peak("R-symbol", choice.dense_peak);
        try {
            auto r = dense_rsymbol(spec, *permuted, perm);
            if (!r) return fail(r.error());
            return std::pair<Tensor, CGSpec>(std::move(*r), std::move(*permuted));
        } catch (const std::bad_alloc &) {
            // The dense path could not have its memory after all: the engine answers.
            if (path != SymbolPath::Automatic) throw;
        }
    }
    for (const CGSpec *s : specs)
        if (auto ok = basis_buildable(*s); !ok) return fail(ok.error());
    auto r = recoupling::rsymbol(spec, *permuted, perm);
    if (!r) return fail(r.error());
    return std::pair<Tensor, CGSpec>(std::move(*r), std::move(*permuted));
}

} // namespace morvex
