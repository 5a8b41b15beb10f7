// compute_rsymbol: overlap of the canonical basis with its edge axes permuted against the
// canonical basis of the permuted spec.
#include "builders/rsymbol.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>

#include "builders/builders.hpp"
#include "builders/peak.hpp"
#include "core/interrupt.hpp"
#include "core/tensor_ops.hpp"

namespace morvex {

namespace {

// The order in which to gather the rows starting at offsets `rows` of `data` (each `width` long)
// for the product, which skips a group of eight updates for an R row wherever the eight values
// from B are all zero. In walk order such groups are rare. Rows sorted by where they are zero
// (the pattern of their first 16 values, read as a binary number) share their zeros in runs, and
// the product does about two thirds of the work. A stable radix sort: no branch depends on the
// data, as the comparisons of a comparison sort would.
std::vector<std::size_t> order_by_zero_pattern(const double *data, const std::vector<std::size_t> &rows,
                                               std::size_t width) {
    const std::size_t k = rows.size(), n = std::min<std::size_t>(width, 16);
    std::vector<std::uint16_t> key(k);
    for (std::size_t r = 0; r < k; ++r) {
        const double *row = data + rows[r];
        unsigned bits = 0;
        for (std::size_t c = 0; c < n; ++c) bits |= unsigned{row[c] != 0.0} << (n - 1 - c);
        key[r] = static_cast<std::uint16_t>(bits);
    }
    std::vector<std::size_t> order(k), next(k);
    for (std::size_t r = 0; r < k; ++r) order[r] = r;
    for (unsigned shift = 0; shift < n; shift += 8) {
        std::size_t count[257] = {};
        for (std::uint16_t v : key) ++count[((v >> shift) & 0xff) + 1];
        for (int d = 0; d < 256; ++d) count[d + 1] += count[d];
        for (std::size_t r : order) next[count[(key[r] >> shift) & 0xff]++] = r;
        order.swap(next);
    }
    return order;
}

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

// The whole peak: both bases (one when the spins are unchanged; the permuted basis has as many
// elements), the gathered rows (at most both bases again), the row lists and R.
void check_rsymbol_peak(const CGSpec &spec, bool same_spins) {
    const std::size_t nb = basis_elements(spec);
    const std::size_t om = spec.om_dimension();
    const std::size_t rows = om ? nb / om : 0;
    const std::size_t doubles = saturating_add(saturating_mul(same_spins ? 3 : 4, nb), saturating_mul(om, om));
    check_peak("R-symbol", saturating_add(saturating_mul(doubles, sizeof(double)), saturating_mul(rows, 48)));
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
MatchingRows matching_rows(const CGSpec &spec, const CGSpec &permuted, const std::vector<std::uint64_t> &perm,
                           const Tensor &KB, const Tensor &KP) {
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
    const std::size_t rows = om_p ? KP.size() / om_p : 0;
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
            if (++idx[j] < KP.shape[j]) {
                off_p = static_cast<std::size_t>(static_cast<long long>(off_p) + step_p[j]);
                off_b = static_cast<std::size_t>(static_cast<long long>(off_b) + step_b[j]);
                msum += weight[j];
                if (alt[j]) negative = !negative;
                break;
            }
            const long long span = static_cast<long long>(KP.shape[j] - 1);
            off_p = static_cast<std::size_t>(static_cast<long long>(off_p) - step_p[j] * span);
            off_b = static_cast<std::size_t>(static_cast<long long>(off_b) - step_b[j] * span);
            msum -= weight[j] * span;
            if (alt[j] && (span & 1)) negative = !negative;
            idx[j] = 0;
        }
    }
    return out;
}

// R as the product of the gathered rows, ordered by their zero pattern.
Tensor overlap(const Tensor &KB, const Tensor &KP, const MatchingRows &rows) {
    const std::size_t n = KB.rank() - 1, om_b = KB.shape[n], om_p = KP.shape[n];
    const auto &row_b = rows.b, &row_p = rows.p;
    const auto &row_negative = rows.negative;
    const std::size_t kept = row_b.size();
    const auto order = order_by_zero_pattern(KB.data(), row_b, om_b);
    // Every element is written below: no zero-filling first.
    std::unique_ptr<double[]> bg(new double[kept * om_b]), pg(new double[kept * om_p]);
    for (std::size_t q = 0; q < kept; ++q) {
        poll_interrupt(om_b + om_p);
        const std::size_t r = order[q];
        std::copy_n(KB.data() + row_b[r], om_b, &bg[q * om_b]);
        const double *src = KP.data() + row_p[r];
        double *dst = &pg[q * om_p];
        if (row_negative[r])
            for (std::size_t c = 0; c < om_p; ++c) dst[c] = src[c] * -1.0;
        else std::copy_n(src, om_p, dst);
    }
    Tensor r = Tensor::zeros({om_b, om_p}, "R-symbol");
    add_transposed_product(om_b, om_p, kept, bg.get(), pg.get(), r.data());
    return r;
}

} // namespace

Result<std::pair<Tensor, CGSpec>> compute_rsymbol(const CGSpec &spec, const std::vector<std::uint64_t> &perm) {
    if (auto error = validate_permutation(spec.edges().size(), perm)) return fail(std::move(*error));
    auto permuted = permuted_spec(spec, perm);
    if (!permuted) return fail(permuted.error());
    // A permutation among equal spins leaves the spin list, and so the stored basis, unchanged.
    const bool same_spins = permuted->spins() == spec.spins();
    check_rsymbol_peak(spec, same_spins);

    std::vector<std::optional<Tensor>> found(2);
    if (!same_spins) found = stored_canonical_bases({&spec, &*permuted});
    auto kb = canonical_pattern_basis(spec, std::move(found[0]));
    if (!kb) return fail(kb.error());
    Result<Tensor> kp_own =
        same_spins ? Result<Tensor>(Tensor{}) : canonical_pattern_basis(*permuted, std::move(found[1]));
    if (!kp_own) return fail(kp_own.error());
    const Tensor &KB = *kb, &KP = same_spins ? *kb : *kp_own;

    Tensor r = overlap(KB, KP, matching_rows(spec, *permuted, perm, KB, KP));
    return std::pair<Tensor, CGSpec>(std::move(r), std::move(*permuted));
}

} // namespace morvex
