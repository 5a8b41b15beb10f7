// X- and R-symbols by recoupling. Every canonical basis vector of a CGSpec is, up to a sign, the
// all-incoming invariant G_s^a of its spins (fusion tree closed to total spin zero) with the
// direction flip on each outgoing edge:
//   basis^a = sigma Phi_out G^a,  sigma = (-1)^(2j_last) when the last edge is incoming, else 1.
// (The canonical tensor is Phi_last G, and the flip applied twice is (-1)^(2j).) Flips on the
// same edge of two vectors cancel in their overlap, and joining an outgoing edge with an incoming
// one sums over the singlet pairing sqrt(2j+1) <j m; j m'|0 0>, times (-1)^(2j) when the
// outgoing edge is A's. So
//   R = sigma sigma' R_G,  X[a, b, c] = sigma_A sigma_B sigma_C sum R_GA[a, a'] R_GB[b, b'] W[a', b', c],
// with R_G the permutation of G (a chain of exchanges, fusion_moves.hpp) and W the contraction of
// A' = (A's free edges, joined edges in reverse pair order) with B' = (joined edges in pair
// order, B's free edges): A's last edge closes on B's first, and each further pair nests inside,
// so W is a single phase over sqrt(2J+1) (J the coupled spin of A's free edges), non-zero only
// where B's intermediate spins retrace A's. Every factor is derived in docs/recoupling.md.
#include "recoupling/recoupled_symbols.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "core/interrupt.hpp"
#include "core/memory.hpp"
#include "recoupling/fusion_moves.hpp"

namespace morvex::recoupling {

namespace {

// sigma of the header: the sign between a CGSpec's basis and its flipped invariants.
double sigma(const std::vector<Edge> &edges) {
    const Edge &last = edges.back();
    return last.dir == Direction::Incoming ? last.j.fs_phase() : 1.0;
}

// Columns `wanted` of a chain's R (all its configurations as rows), stored [row][slot].
struct Columns {
    bool identity = false;
    std::vector<std::uint32_t> slot_of; // configuration of chain.last() -> slot
    std::vector<double> values;         // rows x slots
    std::size_t slots = 0;

    double at(std::size_t row, std::uint32_t col) const {
        if (identity) return row == col ? 1.0 : 0.0;
        return values[row * slots + slot_of[col]];
    }
};

constexpr std::uint32_t NO_SLOT = UINT32_MAX;

// A few columns walk back sparsely; many go through the row-by-row steps, eight at a time.
Columns gather_columns(ExchangeChain &chain, const std::vector<bool> &wanted, std::size_t reserved) {
    Columns out;
    if (chain.is_identity()) {
        out.identity = true;
        return out;
    }
    std::vector<std::uint32_t> cols;
    out.slot_of.assign(wanted.size(), NO_SLOT);
    for (std::size_t c = 0; c < wanted.size(); ++c)
        if (wanted[c]) {
            out.slot_of[c] = static_cast<std::uint32_t>(cols.size());
            cols.push_back(static_cast<std::uint32_t>(c));
        }
    out.slots = cols.size();
    const std::size_t rows = chain.first().size();
    out.values.assign(rows * out.slots, 0.0);
    if (cols.size() * 16 <= rows) {
        std::vector<double> scratch(2 * rows);
        for (std::size_t k = 0; k < cols.size(); ++k)
            chain.sparse_column(cols[k], out.values.data() + k, out.slots, scratch.data());
        return out;
    }
    chain.build_steps(reserved, "X-symbol");
    std::vector<double> scratch(2 * rows * ExchangeChain::COLUMN_BATCH);
    for (std::size_t k = 0; k < cols.size(); k += ExchangeChain::COLUMN_BATCH) {
        const std::size_t m = std::min(ExchangeChain::COLUMN_BATCH, cols.size() - k);
        chain.columns({cols.data() + k, m}, out.values.data() + k, out.slots, scratch.data());
    }
    return out;
}

// One non-zero of W.
struct Closing {
    std::uint32_t a, b, c;
    double w;
};

} // namespace

namespace {

// The full reversal of a closed tree is a signed permutation. Reversing the edges turns the
// left-associative tree into the right-associative one, whose prefix couplings are the suffix
// couplings of the original; in a tree closed to spin zero a suffix couples to the same spin as
// the prefix before it, so the reversed configuration is d_k = c_(n-2-k): (c_(n-3), ..., c_1, s_0).
// Vertex by vertex the two trees hold the same triads (c_(k-1) s_k c_k), read with the outer
// spins swapped and every internal line in the opposite sense; the 3j symmetries and the closings
// (c_(n-2) s_(n-1) 0) against (s_0 s_0 0) leave one phase for every configuration,
// (-1)^(s_0 + ... + s_(n-1)), the square roots cancelling pairwise.
struct Reversal {
    std::vector<std::uint32_t> image; // configuration of `from` -> configuration of the reversed list
    double sign = 1.0;
};

Reversal reversal(const ConfigTable &from, const ConfigTable &reversed) {
    const auto &s = from.spins();
    const std::size_t n = s.size(), width = from.width();
    Reversal out;
    std::int64_t total = 0;
    for (std::int32_t t : s) total += t;
    out.sign = phase(total);
    out.image.resize(from.size());
    std::vector<std::int32_t> key(width);
    for (std::size_t a = 0; a < from.size(); ++a) {
        poll_interrupt(width + 1);
        // Entry k - 1 of the reversed configuration is d_k = c_(n-2-k).
        for (std::size_t k = 1; k + 1 < n; ++k) key[k - 1] = from.coupled(a, n - 2 - k);
        const std::size_t b = reversed.find(key);
        invariant(b < reversed.size(), "the reversal maps configurations to configurations");
        out.image[a] = static_cast<std::uint32_t>(b);
    }
    return out;
}

} // namespace

// R_s(p) = R_s(rev) R_(s_rev)(q) with q[j] = n - 1 - p[j]: a chain of n(n-1)/2 - inv(p)
// exchanges behind a signed permutation of the rows, taken when it is the shorter.
Result<Tensor> rsymbol(const CGSpec &spec, const CGSpec &permuted, const std::vector<std::uint64_t> &perm,
                       bool plain_chain) {
    constexpr std::size_t B = ExchangeChain::COLUMN_BATCH;
    const std::size_t om = spec.om_dimension(), n = perm.size();
    std::vector<std::uint64_t> q(n);
    for (std::size_t j = 0; j < n; ++j) q[j] = n - 1 - perm[j];
    const bool via_reversal = !plain_chain && n > 2 && inversions(q) < inversions(perm);
    std::size_t held =
        saturating_mul(saturating_add(saturating_mul(om, om), saturating_mul(2 * B, om)), sizeof(double));
    // The table of the input order and the reversal's image, beside the chain's tables.
    if (via_reversal) held = saturating_add(held, saturating_mul(om, saturating_add(n * sizeof(std::int32_t), 72)));
    const std::vector<std::int32_t> spins = spec.doubled_spins();
    auto chain = via_reversal ? ExchangeChain::build({spins.rbegin(), spins.rend()}, q, held, "R-symbol")
                              : ExchangeChain::build(ConfigTable::of(spec), perm, held, "R-symbol");
    if (!chain) return fail(chain.error());
    const double s = sigma(spec.edges()) * sigma(permuted.edges());
    Tensor r = Tensor::zeros({om, om}, "R-symbol");
    if (via_reversal && chain->is_identity()) {
        const Reversal rev = reversal(ConfigTable::of(spec), chain->first());
        for (std::size_t a = 0; a < om; ++a) r.data()[a * om + rev.image[a]] = s * rev.sign;
        return r;
    }
    chain->build_steps(held, "R-symbol");
    std::vector<double> scratch(2 * om * B);
    std::vector<std::uint32_t> cols(B);
    for (std::size_t b = 0; b < om; b += B) {
        const std::size_t m = std::min(B, om - b);
        std::iota(cols.begin(), cols.begin() + static_cast<std::ptrdiff_t>(m), static_cast<std::uint32_t>(b));
        chain->columns({cols.data(), m}, r.data() + b, om, scratch.data());
    }
    double factor = s;
    if (via_reversal) {
        // Row a of R is row image[a] of the chain's: the permutation applied in place, cycle by
        // cycle, through one spare row.
        const Reversal rev = reversal(ConfigTable::of(spec), chain->first());
        factor *= rev.sign;
        std::vector<double> spare(om);
        std::vector<bool> done(om, false);
        for (std::size_t start = 0; start < om; ++start) {
            if (done[start]) continue;
            std::copy_n(r.data() + start * om, om, spare.data());
            std::size_t a = start;
            while (rev.image[a] != start) {
                std::copy_n(r.data() + std::size_t{rev.image[a]} * om, om, r.data() + a * om);
                done[a] = true;
                a = rev.image[a];
            }
            std::copy_n(spare.data(), om, r.data() + a * om);
            done[a] = true;
            poll_interrupt(om);
        }
    }
    scale(r, factor);
    return r;
}

namespace {

// How the pairs are closed: A' = (A's free edges, joined edges in reverse pair order) and
// B' = (joined edges in pair order, B's free edges) as permutations of A and B, the joined spins
// u_k in pair order, and the part of W's phase that does not depend on the configuration.
struct ClosingPlan {
    std::vector<std::uint64_t> perm_a, perm_b;
    std::size_t free_a = 0, free_b = 0;
    std::vector<std::int32_t> u;
    std::int64_t fixed_phase = 0; // doubled units
};

// The pairs may be closed in any order; this takes the one whose two permutations need the
// fewest exchanges, each weighed by the configurations it moves.
ClosingPlan plan_closing(const CGSpec &spec_a, const CGSpec &spec_b, const Contraction &contraction) {
    const auto &ea = spec_a.edges(), &eb = spec_b.edges();
    const auto &xa = contraction.axes_a(), &xb = contraction.axes_b();
    const std::size_t L = xa.size();
    std::vector<bool> in_a(ea.size(), false), in_b(eb.size(), false);
    for (std::size_t k = 0; k < L; ++k) in_a[xa[k]] = in_b[xb[k]] = true;
    std::vector<std::uint64_t> free_a, free_b;
    for (std::size_t k = 0; k < ea.size(); ++k)
        if (!in_a[k]) free_a.push_back(k);
    for (std::size_t k = 0; k < eb.size(); ++k)
        if (!in_b[k]) free_b.push_back(k);

    // One pair of buffers for every candidate: small calls are dominated by their allocations.
    std::vector<std::uint64_t> pa, pb;
    auto perms_for = [&](const std::vector<std::size_t> &order) {
        pa.assign(free_a.begin(), free_a.end());
        for (std::size_t k = L; k-- > 0;) pa.push_back(xa[order[k]]);
        pb.clear();
        for (std::size_t k = 0; k < L; ++k) pb.push_back(xb[order[k]]);
        pb.insert(pb.end(), free_b.begin(), free_b.end());
    };
    std::vector<std::size_t> given(L), candidate(L), order;
    std::iota(given.begin(), given.end(), 0);
    std::size_t best = SIZE_MAX;
    for (int which = 0; which < 4; ++which) {
        candidate = given;
        // The joined edges of each side are distinct, so these orders have no ties.
        if (which == 1) std::reverse(candidate.begin(), candidate.end());
        if (which == 2)
            std::sort(candidate.begin(), candidate.end(), [&](std::size_t u, std::size_t v) { return xa[u] > xa[v]; });
        if (which == 3)
            std::sort(candidate.begin(), candidate.end(), [&](std::size_t u, std::size_t v) { return xb[u] < xb[v]; });
        perms_for(candidate);
        const std::size_t cost = saturating_add(saturating_mul(inversions(pa), spec_a.om_dimension()),
                                                saturating_mul(inversions(pb), spec_b.om_dimension()));
        if (cost < best) best = cost, order = candidate;
    }

    ClosingPlan plan;
    perms_for(order);
    plan.perm_a = std::move(pa);
    plan.perm_b = std::move(pb);
    plan.free_a = free_a.size();
    plan.free_b = free_b.size();
    // Per pair the (-1)^(2j) of an outgoing edge of A, and (-1)^(2u_1) of the first closing.
    plan.u.resize(L);
    for (std::size_t k = 0; k < L; ++k) {
        plan.u[k] = ea[xa[order[k]]].j.twice();
        if (ea[xa[order[k]]].dir == Direction::Outgoing) plan.fixed_phase += 2 * std::int64_t{plan.u[k]};
    }
    if (L > 0) plan.fixed_phase += 2 * std::int64_t{plan.u[0]};
    return plan;
}

// The non-zeros of W between the configurations of A' and B' (the last tables of their chains)
// and those of C, marking the columns of the two chains they need.
std::vector<Closing> closings(const ClosingPlan &plan, const ConfigTable &A, const ConfigTable &B, const ConfigTable &C,
                              std::vector<bool> &want_a, std::vector<bool> &want_b) {
    const std::size_t L = plan.u.size(), p = plan.free_a, nb = L + plan.free_b, nc = p + plan.free_b;
    const auto &u = plan.u;
    std::vector<Closing> out;
    want_a.assign(A.size(), false);
    want_b.assign(B.size(), false);
    std::vector<std::int32_t> X(L + 1), prefix, key(C.width());
    for (std::size_t a = 0; a < A.size(); ++a) {
        poll_interrupt(L + 4);
        // X_k = c_(p-1+L-k): X_L the coupled spin of A's free edges (0 when there are none), X_0 = 0.
        for (std::size_t k = 0; k <= L; ++k) {
            const std::size_t idx = p + L - k; // c index + 1
            X[k] = idx >= 1 ? A.coupled(a, idx - 1) : 0;
        }
        // B' must have d_k = X_(k+1) for k < L: its entries k - 1 for 1 <= k <= nb - 2, and
        // d_(nb-1) = 0 when every edge of B is joined.
        const std::size_t K = std::min(L == 0 ? 0 : L - 1, nb >= 2 ? nb - 2 : 0);
        if (L >= 1 && L - 1 > K && X[L] != 0) continue;
        prefix.assign(K, 0);
        for (std::size_t k = 1; k <= K; ++k) prefix[k - 1] = X[k + 1];
        const auto [lo, hi] = B.with_prefix(prefix);
        if (lo == hi) continue;
        // Each further closing adds (-1)^(2X_k + 2u_k + X_k + u_k + X_(k-1)).
        std::int64_t e = plan.fixed_phase;
        for (std::size_t k = 2; k <= L; ++k)
            e += 2 * std::int64_t{X[k]} + 2 * std::int64_t{u[k - 1]} + X[k] + u[k - 1] + X[k - 1];
        const double w = phase(e) / std::sqrt(static_cast<double>(std::int64_t{X[L]} + 1));
        for (std::size_t b = lo; b < hi; ++b) {
            // C's coupled spins: A's c_0 .. c_(p-1), then B's d_L .. d_(L+q-1); its configuration
            // is e_1 .. e_(nc-2).
            for (std::size_t k = 1; k + 1 < nc; ++k) key[k - 1] = k < p ? A.coupled(a, k) : B.coupled(b, L + (k - p));
            const std::size_t c = C.find(key);
            if (c >= C.size()) continue;
            out.push_back(
                {static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b), static_cast<std::uint32_t>(c), w});
            want_a[a] = want_b[b] = true;
        }
    }
    return out;
}

// X[a, b, c] = s sum over the closings (a', b', c, w) of w R_A[a, a'] R_B[b, b'].
void accumulate(const std::vector<Closing> &closings, const Columns &cols_a, const Columns &cols_b, double s,
                Tensor &x) {
    const std::size_t om_a = x.shape[0], om_b = x.shape[1], om_c = x.shape[2];
    std::vector<double> col_b(om_b);
    for (const Closing &cl : closings) {
        for (std::size_t b = 0; b < om_b; ++b) col_b[b] = cols_b.at(b, cl.b);
        for (std::size_t a = 0; a < om_a; ++a) {
            const double va = cols_a.at(a, cl.a);
            if (va == 0.0) continue;
            const double f = s * cl.w * va;
            double *row = x.data() + a * om_b * om_c + cl.c;
            for (std::size_t b = 0; b < om_b; ++b) row[b * om_c] += f * col_b[b];
        }
        poll_interrupt(om_a + om_b);
    }
}

} // namespace

Result<Tensor> xsymbol(const CGSpec &spec_a, const CGSpec &spec_b, const CGSpec &spec_c,
                       const Contraction &contraction) {
    const ClosingPlan plan = plan_closing(spec_a, spec_b, contraction);
    const std::size_t om_a = spec_a.om_dimension(), om_b = spec_b.om_dimension(), om_c = spec_c.om_dimension();
    const std::size_t x_bytes = Peak().doubles(saturating_mul(saturating_mul(om_a, om_b), om_c)).total();
    auto chain_a = ExchangeChain::build(ConfigTable::of(spec_a), plan.perm_a, x_bytes, "X-symbol");
    if (!chain_a) return fail(chain_a.error());
    auto chain_b = ExchangeChain::build(ConfigTable::of(spec_b), plan.perm_b, x_bytes, "X-symbol");
    if (!chain_b) return fail(chain_b.error());
    const ConfigTable table_c = ConfigTable::of(spec_c);

    std::vector<bool> want_a, want_b;
    const std::vector<Closing> w = closings(plan, chain_a->last(), chain_b->last(), table_c, want_a, want_b);

    // Everything held from here on: X, the gathered columns of both chains, their scratch and
    // the closings, beside the chains and tables already built.
    const auto count = [](const std::vector<bool> &v) {
        return static_cast<std::size_t>(std::count(v.begin(), v.end(), true));
    };
    Peak peak;
    peak.bytes(x_bytes).items(w.size(), sizeof(Closing));
    if (!chain_a->is_identity()) peak.doubles(saturating_mul(om_a, count(want_a) + 16));
    if (!chain_b->is_identity()) peak.doubles(saturating_mul(om_b, count(want_b) + 16));
    peak.check("X-symbol");

    const std::size_t reserved = saturating_add(peak.total(), saturating_add(chain_a->bytes(), chain_b->bytes()));
    const Columns cols_a = gather_columns(*chain_a, want_a, reserved);
    const Columns cols_b = gather_columns(*chain_b, want_b, saturating_add(reserved, chain_a->bytes()));
    Tensor x = Tensor::zeros({om_a, om_b, om_c}, "X-symbol");
    accumulate(w, cols_a, cols_b, sigma(spec_a.edges()) * sigma(spec_b.edges()) * sigma(spec_c.edges()), x);
    return x;
}

} // namespace morvex::recoupling
