// The canonical basis tensor of a CGSpec: built once per spin list for the canonical
// direction pattern (all edges incoming but the last), kept in the basis cache, and adapted to
// the caller's directions on every call.
//
// Building exploits that a fusion-tree tensor is zero unless the magnetic numbers add up: for a
// fixed index on the edges coupled so far, only one position of the intermediate spin's axis can
// be non-zero. The walk keeps just that one value per index (a "compressed" prefix tensor), shares
// prefixes between consecutive OM configurations (which come in lexicographic order), and writes
// only the non-zero entries of the result. Every value is the same sum the plain chain of
// last-axis/first-axis contractions forms: each such sum has exactly one term that is not a
// product with a structural zero, and it is evaluated as 0.0 + term, as the plain loop does.
#include <algorithm>
#include <cmath>

#include "builders/atomic.hpp"
#include "builders/builders.hpp"
#include "builders/cache.hpp"
#include "core/interrupt.hpp"

namespace morvex {

namespace {

// The compressed form of a fusion-tree prefix over edges 0..k-1 coupled to spin `alpha`: for each
// row-major index over those edges, the one entry along the alpha axis that can be non-zero (the
// one whose magnetic number is the sum of the edges' magnetic numbers). `twice_m` holds that
// doubled magnetic sum per index; entries whose sum lies outside -alpha..alpha are zero.
struct Prefix {
    std::int32_t alpha = 0;
    std::vector<double> value;
};

// Doubled magnetic sums of every row-major index over the first k edges (shared by all configs).
std::vector<std::vector<std::int64_t>> magnetic_sums(const std::vector<std::int32_t> &t) {
    std::vector<std::vector<std::int64_t>> sums(t.size() + 1);
    sums[0] = {0};
    for (std::size_t k = 0; k < t.size(); ++k) {
        const std::int64_t d = std::int64_t{t[k]} + 1;
        const auto &prev = sums[k];
        auto &cur = sums[k + 1];
        cur.resize(prev.size() * static_cast<std::size_t>(d));
        std::size_t o = 0;
        for (std::int64_t s : prev)
            for (std::int64_t i = 0; i < d; ++i) cur[o++] = s + 2 * i - t[k];
    }
    return sums;
}

// One coupling step: prefix (edges 0..k-1, spin a) with edge k of doubled spin s to spin c.
// Writes through `emit(index over edges 0..k, position along c, value)`.
template <class Emit>
void couple_step(const Prefix &p, const std::vector<std::int64_t> &msum_k, std::int32_t s, std::int32_t c,
                 const Tensor &cg, Emit &&emit) {
    const std::int64_t a = p.alpha, ds = std::int64_t{s} + 1, dc = std::int64_t{c} + 1;
    const std::size_t rows = p.value.size();
    const double *g = cg.data();
    for (std::size_t i = 0; i < rows; ++i) {
        if ((i & 1023) == 0) poll_interrupt(1024 * static_cast<std::uint64_t>(ds));
        const std::int64_t m = msum_k[i];  // doubled magnetic sum of the prefix index
        if (m < -a || m > a) {
            for (std::int64_t ks = 0; ks < ds; ++ks) emit(i * ds + ks, -1, 0.0);
            continue;
        }
        const std::int64_t ka = (m + a) / 2;
        const double v = p.value[i];
        for (std::int64_t ks = 0; ks < ds; ++ks) {
            const std::int64_t mc = m + 2 * ks - s;
            if (mc < -c || mc > c) {
                emit(i * ds + ks, -1, 0.0);
                continue;
            }
            const std::int64_t kc = (mc + c) / 2;
            emit(i * ds + ks, kc, 0.0 + v * g[(ka * ds + ks) * dc + kc]);
        }
    }
}

// Builds the canonical tensor [d_0, ..., d_{n-1}, om] for spins t (n >= 2) and its configs.
Result<Tensor> build_canonical(const std::vector<std::int32_t> &t, const CGSpec &canonical) {
    const std::size_t n = t.size();
    const std::vector<std::size_t> shape = canonical.shape();
    // Every page of the basis is written (a row in a few is non-zero) and then read whole by the
    // store: huge pages save most of the page faults.
    Tensor B = Tensor::zeros(shape, "canonical basis", true);
    const double s = std::sqrt(static_cast<double>(t[n - 1] + 1));
    const std::size_t om = canonical.om_dimension();
    double *out = B.data();

    if (n == 2) {
        const std::size_t d = static_cast<std::size_t>(t[0]) + 1;
        for (std::size_t i = 0; i < d; ++i) out[i * d + i] = 1.0 / s;
        return B;
    }
    if (n == 3) {
        const Tensor g = build_cg3(t[0], t[1], t[2]);
        for (std::size_t i = 0; i < g.size(); ++i) out[i] = g.data()[i] / s;
        return B;
    }

    const auto msum = magnetic_sums(t);
    const auto &configs = canonical.om_configs();

    // Phase 1: the compressed prefix over edges 0..n-3 (intermediate alpha_{n-4}) of every
    // configuration, stored config-major. Shorter prefixes are shared between consecutive
    // configurations; stack[k] holds the prefix after coupling edges 0..k+1 (alpha_k).
    const std::size_t last_level = n - 4;
    const std::size_t rows_last = msum[n - 2].size();
    std::vector<double> last(om * rows_last);
    std::vector<Prefix> stack(last_level);
    std::vector<std::int32_t> built;  // alphas the stack holds
    for (std::size_t c = 0; c < om; ++c) {
        const OmConfig &alpha = configs[c];
        std::size_t keep = 0;
        while (keep < built.size() && built[keep] == alpha[keep].twice()) ++keep;
        built.resize(keep);
        for (std::size_t k = keep; k <= last_level; ++k) {
            const std::int32_t a_new = alpha[k].twice();
            const std::size_t rows = msum[k + 2].size();
            double *dst;
            if (k < last_level) {
                stack[k].alpha = a_new;
                stack[k].value.assign(rows, 0.0);
                dst = stack[k].value.data();
            } else {
                dst = last.data() + c * rows_last;
            }
            if (k == 0) {
                const Tensor g = build_cg3(t[0], t[1], a_new);
                const auto &ms = msum[2];
                const std::int64_t dc = std::int64_t{a_new} + 1;
                for (std::size_t i = 0; i < rows; ++i)
                    if (ms[i] >= -a_new && ms[i] <= a_new) dst[i] = g.data()[i * dc + (ms[i] + a_new) / 2];
            } else {
                const Prefix &src = stack[k - 1];
                const Tensor g = build_cg3(src.alpha, t[k + 1], a_new);
                couple_step(src, msum[k + 1], t[k + 1], a_new, g, [&](std::size_t i, std::int64_t kc, double v) {
                    if (kc >= 0) dst[i] = v;
                });
            }
            if (k < last_level) built.push_back(a_new);
        }
    }

    // Phase 2: the last coupling alpha_{n-4} (x) s_{n-2} -> s_{n-1} of every configuration,
    // written into B a block of rows at a time so that each row of B (all OM indices of one
    // magnetic index) is completed while it is in cache.
    const std::int32_t s_prev = t[n - 2], a_last = t[n - 1];
    const std::int64_t ds = std::int64_t{s_prev} + 1, dl = std::int64_t{a_last} + 1;
    std::vector<std::int32_t> alpha_of(om);
    std::vector<const double *> cg_of(om);
    std::vector<Tensor> cg_tables;  // one per distinct alpha_{n-4}, in first-use order
    std::vector<std::int32_t> cg_alphas;
    for (std::size_t c = 0; c < om; ++c) {
        const std::int32_t a = configs[c][last_level].twice();
        alpha_of[c] = a;
        std::size_t j = 0;
        while (j < cg_alphas.size() && cg_alphas[j] != a) ++j;
        if (j == cg_alphas.size()) {
            cg_alphas.push_back(a);
            cg_tables.push_back(build_cg3(a, s_prev, a_last));
        }
    }
    for (std::size_t c = 0; c < om; ++c) {
        std::size_t j = 0;
        while (cg_alphas[j] != alpha_of[c]) ++j;
        cg_of[c] = cg_tables[j].data();
    }
    const auto &ms = msum[n - 2];
    constexpr std::size_t BLOCK = 64;
    for (std::size_t i0 = 0; i0 < rows_last; i0 += BLOCK) {
        poll_interrupt(BLOCK * om * static_cast<std::uint64_t>(ds));
        const std::size_t i1 = std::min(rows_last, i0 + BLOCK);
        for (std::size_t c = 0; c < om; ++c) {
            const double *pc = last.data() + c * rows_last;
            const std::int64_t a = alpha_of[c];
            const double *g = cg_of[c];
            for (std::size_t i = i0; i < i1; ++i) {
                const std::int64_t m = ms[i];
                if (m < -a || m > a) continue;  // the whole row is zero for this configuration
                const std::int64_t ka = (m + a) / 2;
                const double v = pc[i];
                for (std::int64_t ks = 0; ks < ds; ++ks) {
                    const std::int64_t mc = m + 2 * ks - s_prev;
                    if (mc < -a_last || mc > a_last) continue;
                    const std::int64_t kc = (mc + a_last) / 2;
                    out[((static_cast<std::size_t>(i) * ds + ks) * dl + kc) * om + c] =
                        (0.0 + v * g[(ka * ds + ks) * dl + kc]) / s;
                }
            }
        }
    }
    return B;
}

// Applies, in place, the direction flip of every axis in `flip_axis`:
// new[..., i, ...] = (-1)^(t - i) * old[..., t - i, ...] on each flipped axis of doubled spin t.
// Reversing a set of axes pairs every index with its mirror image, so one pass that swaps each
// pair (and scales the self-mirrored indices) does it without a second buffer.
void flip_in_place(Tensor &t, const std::vector<bool> &flip_axis) {
    const std::size_t rank = t.rank();
    const auto strides = t.strides();
    // The run of trailing axes that are not flipped moves as one contiguous block.
    std::size_t outer_axes = rank;
    while (outer_axes > 0 && !flip_axis[outer_axes - 1]) --outer_axes;
    std::size_t block = 1;
    for (std::size_t a = outer_axes; a < rank; ++a) block *= t.shape[a];
    if (t.size() == 0 || outer_axes == 0) return;

    // Odometer over the outer axes, tracking the block offset of the index, of its mirror image
    // and the signs (-1)^(t - i) of the index and (-1)^i of the mirror, over the flipped axes.
    std::vector<std::size_t> idx(outer_axes, 0);
    std::size_t off = 0, mirror = 0;
    bool neg_here = false, neg_mirror = false;
    for (std::size_t a = 0; a < outer_axes; ++a)
        if (flip_axis[a]) {
            mirror += (t.shape[a] - 1) * strides[a];
            neg_here ^= ((t.shape[a] - 1) & 1) != 0;
        }
    double *d = t.data();
    const std::size_t outer = t.size() / block;
    for (std::size_t r = 0; r < outer; ++r) {
        if ((r & 4095) == 0) poll_interrupt(4096 * block);
        if (off < mirror) {
            double *x = d + off, *y = d + mirror;
            for (std::size_t e = 0; e < block; ++e) {
                const double vx = x[e], vy = y[e];
                x[e] = neg_here ? vy * -1.0 : vy;
                y[e] = neg_mirror ? vx * -1.0 : vx;
            }
        } else if (off == mirror && neg_here) {
            double *x = d + off;
            for (std::size_t e = 0; e < block; ++e) x[e] = x[e] * -1.0;
        }
        for (std::size_t a = outer_axes; a-- > 0;) {
            if (++idx[a] < t.shape[a]) {
                off += strides[a];
                if (flip_axis[a]) {
                    mirror -= strides[a];
                    neg_here = !neg_here;
                    neg_mirror = !neg_mirror;
                } else {
                    mirror += strides[a];
                }
                break;
            }
            const std::size_t span = strides[a] * (t.shape[a] - 1);
            off -= span;
            if (flip_axis[a]) {
                mirror += span;
                if ((t.shape[a] - 1) & 1) {
                    neg_here = !neg_here;
                    neg_mirror = !neg_mirror;
                }
            } else {
                mirror -= span;
            }
            idx[a] = 0;
        }
    }
}

} // namespace

Result<Tensor> canonical_pattern_basis(const CGSpec &spec, std::optional<Tensor> found) {
    const auto &edges = spec.edges();
    const std::size_t n = edges.size();
    if (n < 2)
        return fail(MorvexError::invalid_cgt_spec(
            str_cat("Cannot build canonical basis with ", n, " external edges (minimum is 2)")));

    std::vector<std::int32_t> spins;
    spins.reserve(n);
    for (const Edge &e : edges) spins.push_back(e.j.twice());

    auto stored = found ? Result<std::optional<Tensor>>(std::move(found)) : query_canonical_basis(spins);
    if (!stored) return fail(stored.error());

    Tensor canonical;
    if (*stored) {
        canonical = std::move(**stored);
        // The record must have the layout this spec indexes: a basis of another shape would be
        // read out of bounds.
        const std::vector<std::size_t> expected = spec.shape();
        if (canonical.shape != expected)
            return fail(MorvexError::cache_error(str_cat("Stored basis has shape ", shape_text(canonical.shape),
                                                         ", expected ", shape_text(expected))));
    } else {
        std::vector<Edge> canon_edges;
        canon_edges.reserve(n);
        for (std::size_t k = 0; k < n; ++k)
            canon_edges.push_back(k + 1 < n ? Edge::incoming(edges[k].j) : Edge::outgoing(edges[k].j));
        auto canon_spec = CGSpec::from_edges(std::move(canon_edges));
        if (!canon_spec) return fail(canon_spec.error());
        if (n == 2 && spins[0] != spins[1])
            return fail(MorvexError::invalid_cgt_spec(
                str_cat("Two-edge CG tensor requires equal spins, got j=", spins[0], "/2 and j=", spins[1], "/2")));
        auto built = build_canonical(spins, *canon_spec);
        if (!built) return fail(built.error());
        if (auto st = store_canonical_basis(spins, *built); !st) return fail(st.error());
        canonical = std::move(*built);
    }
    return canonical;
}

void adapt_to_directions(Tensor &canonical, const std::vector<Edge> &edges) {
    const std::size_t n = edges.size();
    std::vector<bool> flip_axis(n + 1, false);
    bool any = false;
    for (std::size_t k = 0; k < n; ++k) {
        const Direction canon_dir = k + 1 < n ? Direction::Incoming : Direction::Outgoing;
        flip_axis[k] = edges[k].dir != canon_dir;
        any = any || flip_axis[k];
    }
    if (any) flip_in_place(canonical, flip_axis);
}

std::vector<std::optional<Tensor>> stored_canonical_bases(std::initializer_list<const CGSpec *> specs) {
    std::vector<std::optional<Tensor>> none(specs.size());
    std::vector<std::vector<std::int32_t>> spin_lists;
    spin_lists.reserve(specs.size());
    for (const CGSpec *spec : specs) {
        if (spec->edges().size() < 2) return none;  // refused before any lookup
        std::vector<std::int32_t> &spins = spin_lists.emplace_back();
        for (const Edge &e : spec->edges()) spins.push_back(e.j.twice());
    }
    auto found = query_canonical_bases(spin_lists);
    if (found.size() != specs.size()) return none;
    return found;
}

Result<Tensor> build_canonical_basis_data(const CGSpec &spec, std::optional<Tensor> found) {
    auto canonical = canonical_pattern_basis(spec, std::move(found));
    if (!canonical) return canonical;
    // The canonical tensor is ours alone (read from the record or just stored): it is adapted
    // in place and handed out.
    adapt_to_directions(*canonical, spec.edges());
    return canonical;
}

} // namespace morvex
