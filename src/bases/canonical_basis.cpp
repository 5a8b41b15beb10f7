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
// The three-edge tensors are kept in the same compressed way, and the magnetic sums of the
// indices are counted as the walk goes, so a build holds little beyond its result.
#include "bases/canonical_basis.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "bases/basis_view.hpp"
#include "core/interrupt.hpp"
#include "core/memory.hpp"
#include "primitives/cg.hpp"
#include "storage/basis_store.hpp"

namespace morvex {

namespace {

// Doubled magnetic sums m_0 + ... + m_{k-1} of successive row-major indices over the first k
// edges, a block at a time (next_charges): the charge of an odometer whose axes all weigh +1 and
// whose offsets are not read. No table over all indices is kept.
MagneticOdometer magnetic_sums(const std::vector<std::int32_t> &t, std::size_t k) {
    constexpr AxisView INCOMING{0, false, 1};
    std::vector<MagneticOdometer::Axis> axes(k);
    for (std::size_t a = 0; a < k; ++a) axes[a] = {t[a], false, {INCOMING, INCOMING}};
    return MagneticOdometer(std::move(axes));
}

// The three-edge tensor a (x) s -> c (the values of build_cg3) without its structural zeros: for
// each (ka, ks) at most one kc has m_a + m_s = m_c, so the entries are kept over (ka, ks) or over
// (ka, kc), whichever is smaller, instead of the dense cube. A table whose triple comes back
// (the vertices of fusion trees) goes through the coefficient memo; one made once per build
// (the three-edge basis) tabulates its triple in one pass and leaves the memo alone.
class Vertex {
public:
    enum class Memo { use, skip };
    Vertex(std::int32_t a, std::int32_t s, std::int32_t c, Memo memo = Memo::use) : a_(a), by_c_(c < s) {
        const std::int64_t da = std::int64_t{a} + 1, ds = std::int64_t{s} + 1, dc = std::int64_t{c} + 1;
        stride_ = by_c_ ? dc : ds;
        v_.assign(static_cast<std::size_t>(da * stride_), 0.0);
        if (memo == Memo::skip) {
            clebsch_gordan_triple(a, s, c, [&](std::int32_t ma, std::int32_t ms, double value) {
                const std::int64_t ka = (std::int64_t{ma} + a) / 2;
                const std::int64_t kx = by_c_ ? (std::int64_t{ma} + ms + c) / 2 : (std::int64_t{ms} + s) / 2;
                v_[static_cast<std::size_t>(ka * stride_ + kx)] = value;
            });
            return;
        }
        for (std::int64_t ka = 0; ka < da; ++ka) {
            poll_interrupt(static_cast<std::uint64_t>(stride_));
            const std::int64_t ma = 2 * ka - a;
            for (std::int64_t ks = 0; ks < ds; ++ks) {
                const std::int64_t mc = ma + 2 * ks - s;
                if (mc < -c || mc > c) continue;
                const std::int64_t kc = (mc + c) / 2;
                v_[static_cast<std::size_t>(ka * stride_ + (by_c_ ? kc : ks))] =
                    clebsch_gordan(a, static_cast<std::int32_t>(ma), s, static_cast<std::int32_t>(2 * ks - s), c,
                                   static_cast<std::int32_t>(mc));
            }
        }
    }
    static std::size_t bytes(std::int64_t a, std::int64_t s, std::int64_t c) {
        return saturating_mul(
            saturating_mul(static_cast<std::size_t>(a) + 1, static_cast<std::size_t>(std::min(s, c)) + 1),
            sizeof(double));
    }
    std::int32_t alpha() const noexcept { return a_; }
    double at(std::int64_t ka, std::int64_t ks, std::int64_t kc) const noexcept {
        return v_[static_cast<std::size_t>(ka * stride_ + (by_c_ ? kc : ks))];
    }

private:
    std::int32_t a_;
    bool by_c_;
    std::int64_t stride_;
    std::vector<double> v_;
};

// Couples the compressed prefix rows i0 .. i0 + count - 1 (spin a, value[i] the entry of row i,
// ms[i - i0] its doubled magnetic sum) with an edge of doubled spin s to spin c. Writes every
// entry that can be non-zero through emit(row, ks, kc, value).
template <class Emit>
void couple_rows(const double *value, std::int64_t a, const std::int64_t *ms, std::size_t i0, std::size_t count,
                 std::int64_t s, std::int64_t c, const Vertex &g, Emit &&emit) {
    const std::int64_t ds = s + 1;
    for (std::size_t r = 0; r < count; ++r) {
        const std::int64_t m = ms[r];
        if (m < -a || m > a) continue; // a structural zero of the prefix
        const std::size_t i = i0 + r;
        const std::int64_t ka = (m + a) / 2;
        const double v = value[i];
        for (std::int64_t ks = 0; ks < ds; ++ks) {
            const std::int64_t mc = m + 2 * ks - s;
            if (mc < -c || mc > c) continue;
            const std::int64_t kc = (mc + c) / 2;
            emit(i, ks, kc, 0.0 + v * g.at(ka, ks, kc));
        }
    }
}

// Rows handled per block: the magnetic sums of a block are counted once and used for every
// configuration, and a block of the result stays in cache while all its columns are written.
constexpr std::size_t BLOCK = 64;

// Products of the dimensions of edges 0 .. k-1: the rows of a prefix over those edges.
std::size_t rows_over(const std::vector<std::int32_t> &t, std::size_t k) {
    std::size_t r = 1;
    for (std::size_t i = 0; i < k; ++i) r = saturating_mul(r, static_cast<std::size_t>(t[i]) + 1);
    return r;
}

// Everything a build of the canonical tensor of spins t (configurations of `spec`) holds at once,
// in bytes: the result, the compressed prefixes, the three-edge tables, and the room the store
// takes beside them (an image of at most a megabyte, or only its header, and SQLite's pages).
std::size_t build_peak_bytes(const std::vector<std::int32_t> &t, const CGSpec &spec) {
    constexpr std::size_t STORE_BYTES = std::size_t{8} << 20;
    const std::size_t n = t.size(), om = spec.om_dimension();
    const auto count = checked_count(spec.shape());
    std::size_t peak = saturating_add(count ? saturating_mul(*count, sizeof(double)) : SIZE_MAX, STORE_BYTES);
    if (n == 3) return saturating_add(peak, Vertex::bytes(t[0], t[1], t[2]));
    if (n < 4) return peak;

    const std::size_t last_level = n - 4;
    peak = saturating_add(peak,
                          saturating_mul(saturating_mul(om, rows_over(t, n - 2)), sizeof(double))); // the last prefixes
    for (std::size_t k = 0; k < last_level; ++k)
        peak = saturating_add(peak, saturating_mul(rows_over(t, k + 2), sizeof(double)));
    // The largest table of the prefix walk, and the tables of the last coupling, one per distinct
    // alpha_{n-4}.
    const OmConfigs &configs = spec.om_configs();
    // A set, not a list searched each time: a spec of few edges and large spins has as many
    // distinct alpha_{n-4} as configurations, a million at 2j = 10^6.
    std::size_t walk_table = 0, last_tables = 0;
    std::unordered_set<std::int32_t> seen;
    for (const auto alpha : configs) {
        poll_interrupt(last_level + 1);
        walk_table = std::max(walk_table, Vertex::bytes(t[0], t[1], alpha[0].twice()));
        for (std::size_t k = 1; k <= last_level; ++k)
            walk_table = std::max(walk_table, Vertex::bytes(alpha[k - 1].twice(), t[k + 1], alpha[k].twice()));
        const std::int32_t a = alpha[last_level].twice();
        if (seen.insert(a).second) last_tables = saturating_add(last_tables, Vertex::bytes(a, t[n - 2], t[n - 1]));
    }
    peak = saturating_add(peak, saturating_add(walk_table, last_tables));
    return saturating_add(peak, saturating_mul(om, 2 * sizeof(void *)));
}

Tensor two_edge_basis(const std::vector<std::int32_t> &t, Tensor B, double s) {
    const std::size_t d = static_cast<std::size_t>(t[0]) + 1;
    for (std::size_t i = 0; i < d; ++i) B.data()[i * d + i] = 1.0 / s;
    return B;
}

Tensor three_edge_basis(const std::vector<std::int32_t> &t, Tensor B, double s) {
    const Vertex g(t[0], t[1], t[2], Vertex::Memo::skip);
    const std::int64_t d0 = std::int64_t{t[0]} + 1, d1 = std::int64_t{t[1]} + 1, d2 = std::int64_t{t[2]} + 1;
    for (std::int64_t k0 = 0; k0 < d0; ++k0) {
        poll_interrupt(static_cast<std::uint64_t>(d1));
        for (std::int64_t k1 = 0; k1 < d1; ++k1) {
            const std::int64_t m = (2 * k0 - t[0]) + (2 * k1 - t[1]);
            if (m < -t[2] || m > t[2]) continue;
            const std::int64_t k2 = (m + t[2]) / 2;
            B.data()[(k0 * d1 + k1) * d2 + k2] = g.at(k0, k1, k2) / s;
        }
    }
    return B;
}

// Phase 1 of the walk: the compressed prefix over edges 0 .. n-3 (spin alpha_{n-4}) of every
// configuration, config-major. Shorter prefixes are shared between consecutive configurations;
// stack[k] holds the prefix after coupling edges 0 .. k+1 (spin alpha_k).
std::vector<double> last_prefixes(const std::vector<std::int32_t> &t, const OmConfigs &configs) {
    struct Prefix {
        std::int32_t alpha = 0;
        std::vector<double> value;
    };
    const std::size_t n = t.size(), last_level = n - 4, om = configs.size();
    const std::size_t rows_last = rows_over(t, n - 2);
    std::vector<double> last(om * rows_last);
    std::vector<Prefix> stack(last_level);
    std::size_t kept = 0; // levels of the stack that hold the current configuration's prefixes
    std::int64_t ms[BLOCK];
    for (std::size_t c = 0; c < om; ++c) {
        const auto alpha = configs[c];
        std::size_t same = 0;
        while (same < kept && stack[same].alpha == alpha[same].twice()) ++same;
        kept = same;
        for (std::size_t k = kept; k <= last_level; ++k) {
            const std::int32_t a_new = alpha[k].twice();
            const std::size_t rows = rows_over(t, k + 2);
            double *dst;
            if (k < last_level) {
                stack[k].alpha = a_new;
                stack[k].value.assign(rows, 0.0);
                dst = stack[k].value.data();
            } else {
                dst = last.data() + c * rows_last;
            }
            if (k == 0) {
                // The first vertex is the prefix itself: s_0 (x) s_1 -> alpha_0.
                const Vertex g(t[0], t[1], a_new);
                const std::int64_t d1 = std::int64_t{t[1]} + 1;
                for (std::size_t i = 0; i < rows; ++i) {
                    if ((i & 4095) == 4095) poll_interrupt(4096);
                    const std::int64_t k0 = static_cast<std::int64_t>(i) / d1, k1 = static_cast<std::int64_t>(i) % d1;
                    const std::int64_t m = (2 * k0 - t[0]) + (2 * k1 - t[1]);
                    if (m >= -a_new && m <= a_new) dst[i] = g.at(k0, k1, (m + a_new) / 2);
                }
            } else {
                const Prefix &src = stack[k - 1];
                const std::int64_t s = t[k + 1], ds = s + 1;
                const Vertex g(src.alpha, t[k + 1], a_new);
                MagneticOdometer sums = magnetic_sums(t, k + 1);
                const std::size_t src_rows = src.value.size();
                for (std::size_t i0 = 0; i0 < src_rows; i0 += BLOCK) {
                    const std::size_t len = std::min(BLOCK, src_rows - i0);
                    sums.next_charges(0, ms, len);
                    couple_rows(src.value.data(), src.alpha, ms, i0, len, s, a_new, g,
                                [&](std::size_t i, std::int64_t ks, std::int64_t, double v) { dst[i * ds + ks] = v; });
                    poll_interrupt(len * static_cast<std::size_t>(ds));
                }
            }
            if (k < last_level) kept = k + 1;
        }
    }
    return last;
}

// Phase 2: the last coupling alpha_{n-4} (x) s_{n-2} -> s_{n-1} of every configuration, written
// into B a block of rows at a time so that each row of B (all OM indices of one magnetic index)
// is completed while it is in cache.
void last_coupling(const std::vector<std::int32_t> &t, const OmConfigs &configs, const std::vector<double> &last,
                   Tensor &B, double s_norm) {
    const std::size_t n = t.size(), om = configs.size(), last_level = n - 4;
    const std::size_t rows_last = rows_over(t, n - 2);
    const std::int64_t s_prev = t[n - 2], a_last = t[n - 1];
    const std::int64_t ds = s_prev + 1, dl = a_last + 1;
    // One table per distinct alpha_{n-4}, in first-use order; pointed to once all are made.
    std::vector<Vertex> tables;
    auto table_for = [&](std::int32_t a) {
        return std::find_if(tables.begin(), tables.end(), [a](const Vertex &v) { return v.alpha() == a; });
    };
    for (const auto alpha : configs)
        if (table_for(alpha[last_level].twice()) == tables.end())
            tables.emplace_back(alpha[last_level].twice(), t[n - 2], t[n - 1]);
    std::vector<const Vertex *> table_of(om);
    for (std::size_t c = 0; c < om; ++c) table_of[c] = &*table_for(configs[c][last_level].twice());
    double *out = B.data();
    MagneticOdometer sums = magnetic_sums(t, n - 2);
    std::int64_t ms[BLOCK];
    for (std::size_t i0 = 0; i0 < rows_last; i0 += BLOCK) {
        const std::size_t len = std::min(BLOCK, rows_last - i0);
        sums.next_charges(0, ms, len);
        for (std::size_t c = 0; c < om; ++c)
            couple_rows(last.data() + c * rows_last, table_of[c]->alpha(), ms, i0, len, s_prev, a_last, *table_of[c],
                        [&](std::size_t i, std::int64_t ks, std::int64_t kc, double v) {
                            out[((i * static_cast<std::size_t>(ds) + static_cast<std::size_t>(ks)) *
                                     static_cast<std::size_t>(dl) +
                                 static_cast<std::size_t>(kc)) *
                                    om +
                                c] = v / s_norm;
                        });
        poll_interrupt(len * om * static_cast<std::size_t>(ds));
    }
}

// The canonical tensor [d_0, ..., d_{n-1}, om] of spins t (n >= 2), for the configurations of spec.
Tensor build_canonical(const std::vector<std::int32_t> &t, const CGSpec &spec) {
    const std::size_t n = t.size();
    // Every page of the basis is written (a row in a few is non-zero) and then read whole by the
    // store: huge pages save most of the page faults.
    Tensor B = Tensor::zeros(spec.shape(), "canonical basis", true);
    const double s = std::sqrt(static_cast<double>(t[n - 1] + 1));
    if (n == 2) return two_edge_basis(t, std::move(B), s);
    if (n == 3) return three_edge_basis(t, std::move(B), s);
    const std::vector<double> last = last_prefixes(t, spec.om_configs());
    last_coupling(t, spec.om_configs(), last, B, s);
    return B;
}

// Applies, in place, the direction flip of every axis marked in `flipped`:
// new[..., i, ...] = (-1)^(t - i) * old[..., t - i, ...] on each flipped axis of doubled spin t.
// Reversing a set of axes pairs every index with its mirror image, so one pass that swaps each
// pair (and scales the self-mirrored indices) does it without a second buffer.
void flip_in_place(Tensor &t, const std::vector<bool> &flipped) {
    const std::size_t rank = t.rank();
    std::vector<bool> flip_axis(flipped); // axes past the list (the OM axis) are not flipped
    flip_axis.resize(rank, false);
    const auto strides = t.strides();
    // The run of trailing axes that are not flipped moves as one contiguous block.
    std::size_t outer_axes = rank;
    while (outer_axes > 0 && !flip_axis[outer_axes - 1]) --outer_axes;
    std::size_t block = 1;
    for (std::size_t a = outer_axes; a < rank; ++a) block *= t.shape[a];
    if (t.size() == 0 || outer_axes == 0) return;

    // Each block index read two ways: as it is (view 0) and mirrored on the flipped axes (view 1).
    // The index takes its mirror's value times (-1)^(t - i) over the flipped axes, the odometer's
    // sign; the mirror takes the index's times (-1)^i, which differs from that by (-1)^t.
    std::vector<MagneticOdometer::Axis> axes(outer_axes);
    bool mirror_differs = false;
    for (std::size_t a = 0; a < outer_axes; ++a) {
        const auto last = static_cast<std::int64_t>(t.shape[a] - 1);
        axes[a] = {last, false, {{strides[a], false, 0}, {strides[a], flip_axis[a], 0}}};
        if (flip_axis[a] && (last & 1)) mirror_differs = !mirror_differs;
    }
    MagneticOdometer walk(std::move(axes));
    double *d = t.data();
    const std::size_t outer = t.size() / block;
    for (std::size_t r = 0; r < outer; ++r, walk.advance()) {
        if ((r & 4095) == 0) poll_interrupt(4096 * block);
        const std::size_t off = walk.offset(0), mirror = walk.offset(1);
        const bool neg_here = walk.negative(), neg_mirror = neg_here != mirror_differs;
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
    }
}

MorvexError too_few_edges(std::size_t n) {
    return MorvexError::invalid_cgt_spec(
        str_cat("Cannot build canonical basis with ", n, " external edges (minimum is 2)"));
}

MorvexError unequal_two_edge_spins(std::int32_t a, std::int32_t b) {
    return MorvexError::invalid_cgt_spec(
        str_cat("Two-edge CG tensor requires equal spins, got j=", a, "/2 and j=", b, "/2"));
}

// Builds and stores the canonical tensor of spec's spins (no record was found).
Result<Tensor> build_and_store(const CGSpec &spec, const std::vector<std::int32_t> &spins) {
    if (spins.size() == 2 && spins[0] != spins[1]) return fail(unequal_two_edge_spins(spins[0], spins[1]));
    // Both refusals come before anything is built: a basis larger than memory, then one that
    // fits in memory but not in a record.
    const std::vector<std::size_t> shape = spec.shape();
    const std::string operation = str_cat("building the canonical basis of shape ", shape_text(shape));
    check_peak(operation.c_str(), build_peak_bytes(spins, spec));
    if (auto ok = basis_store().check_fits(shape, spins); !ok) return fail(ok.error());
    Tensor built = naming_allocation_failure(operation.c_str(), [&] { return build_canonical(spins, spec); });
    if (auto st = basis_store().store(spins, built); !st) return fail(st.error());
    return built;
}

} // namespace

Result<Tensor> canonical_pattern_basis(const CGSpec &spec, std::optional<Tensor> found) {
    const auto &edges = spec.edges();
    const std::size_t n = edges.size();
    if (n < 2) return fail(too_few_edges(n));

    const std::vector<std::int32_t> spins = spec.doubled_spins();

    auto stored = found ? Result<std::optional<Tensor>>(std::move(found)) : basis_store().find(spins);
    if (!stored) return fail(stored.error());

    if (!*stored) return build_and_store(spec, spins);
    Tensor canonical = std::move(**stored);
    // The record must have the layout this spec indexes: a basis of another shape would be read
    // out of bounds.
    const std::vector<std::size_t> expected = spec.shape();
    if (canonical.shape != expected)
        return fail(MorvexError::cache_error(
            str_cat("Stored basis has shape ", shape_text(canonical.shape), ", expected ", shape_text(expected))));
    return canonical;
}

void adapt_to_directions(Tensor &canonical, const std::vector<Edge> &edges) {
    const std::vector<bool> flipped = flipped_axes(edges);
    if (std::find(flipped.begin(), flipped.end(), true) != flipped.end()) flip_in_place(canonical, flipped);
}

Result<CanonicalBases> CanonicalBases::load(std::initializer_list<const CGSpec *> specs) {
    CanonicalBases out;
    std::vector<const CGSpec *> distinct;
    std::vector<std::vector<Spin>> spin_lists;
    for (const CGSpec *spec : specs) {
        std::vector<Spin> spins = spec->spins();
        auto same = std::find(spin_lists.begin(), spin_lists.end(), spins);
        out.of_spec_.push_back(static_cast<std::size_t>(same - spin_lists.begin()));
        if (same == spin_lists.end()) {
            distinct.push_back(spec);
            spin_lists.push_back(std::move(spins));
        }
    }
    // One read for every record; a spec that is refused before any lookup (fewer than two edges)
    // leaves the reads to each spec in turn, so that the errors come in the specs' order.
    std::vector<std::optional<Tensor>> found(distinct.size());
    if (std::all_of(distinct.begin(), distinct.end(), [](const CGSpec *s) { return s->edges().size() >= 2; })) {
        std::vector<std::vector<std::int32_t>> keys;
        for (const CGSpec *spec : distinct) keys.push_back(spec->doubled_spins());
        // A batch that fails is not reported as it is: each record is asked again in the specs'
        // order, so that the bases before the failing one are obtained and its failure is the one
        // a single lookup meets.
        if (auto stored = basis_store().find_many(keys)) found = std::move(*stored);
    }
    for (std::size_t i = 0; i < distinct.size(); ++i) {
        auto basis = canonical_pattern_basis(*distinct[i], std::move(found[i]));
        if (!basis) return fail(basis.error());
        out.tensors_.push_back(std::move(*basis));
    }
    return out;
}

Result<void> basis_buildable(const CGSpec &spec) {
    const auto &edges = spec.edges();
    if (edges.size() < 2) return fail(too_few_edges(edges.size()));
    if (edges.size() == 2 && edges[0].j != edges[1].j)
        return fail(unequal_two_edge_spins(edges[0].j.twice(), edges[1].j.twice()));
    return {};
}

std::size_t basis_build_peak(const CGSpec &spec) { return build_peak_bytes(spec.doubled_spins(), spec); }

bool basis_record_fits(const CGSpec &spec) {
    if (spec.edges().size() < 2) return true; // refused as it is, whatever its size
    return basis_store().fits(spec.shape(), spec.doubled_spins());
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
