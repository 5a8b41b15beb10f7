// compute_xsymbol: validate the pairs, form the contracted spec C, obtain the three canonical
// bases and sum K_A K_B K_C over every magnetic position. The sum runs sector by sector of the
// magnetic charge, where each sector picks the cheapest of three loop orders for its sizes.
#include "symbols/xsymbol.hpp"

#include <algorithm>
#include <limits>
#include <span>
#include <utility>

#include "bases/basis_view.hpp"
#include "bases/canonical_basis.hpp"
#include "core/interrupt.hpp"
#include "core/memory.hpp"
#include "recoupling/recoupled_symbols.hpp"
#include "symbols/pairing.hpp"

namespace morvex {

namespace {

// One entry per magnetic multi-index of a group of axes: where its row starts in the two
// canonical tensors the group indexes, the sign the direction flips give it there, and its
// charges (the signed sums of doubled magnetic numbers, incoming edges positive) under each
// tensor's directions.
struct Entry {
    std::size_t off[2];
    double sign;
    std::int64_t charge[2];
};

// The entries of a group, in the odometer's order (the order the sums run in).
std::vector<Entry> enumerate_group(std::vector<MagneticOdometer::Axis> axes) {
    const std::size_t width = axes.size();
    MagneticOdometer walk(std::move(axes));
    std::vector<Entry> out(walk.count());
    for (std::size_t e = 0; e < out.size(); ++e) {
        out[e] = {{walk.offset(0), walk.offset(1)}, walk.negative() ? -1.0 : 1.0, {walk.charge(0), walk.charge(1)}};
        if ((e & 4095) == 4095) poll_interrupt(4096 * width);
        walk.advance();
    }
    return out;
}

// The three groups of the sum: A's free axes (rows of A and of C), the joined pairs (rows of A
// and of B) and B's free axes (rows of B and of C). The sum over them, times `scale`, is X.
struct Groups {
    std::vector<Entry> af, k, bf;
    std::size_t scale = 1;
};

Groups index_groups(const CGSpec &spec_a, const CGSpec &spec_b, const Contraction &contraction,
                    const JoinedEdges &joined, const Tensor &ka, const Tensor &kb, const Tensor &kc) {
    using Axis = MagneticOdometer::Axis;
    const auto &ea = spec_a.edges(), &eb = spec_b.edges();
    const auto va = basis_view(spec_a, ka), vb = basis_view(spec_b, kb), vc = basis_view(joined.spec_c, kc);
    std::vector<Axis> af, k, bf;
    std::size_t c = 0;
    for (std::size_t i = 0; i < ea.size(); ++i)
        if (!joined.in_a[i]) af.push_back({ea[i].j.twice(), false, {va[i], vc[c++]}});
    for (std::size_t i = 0; i < eb.size(); ++i)
        if (!joined.in_b[i]) bf.push_back({eb[i].j.twice(), false, {vb[i], vc[c++]}});
    const auto &xa = contraction.axes_a(), &xb = contraction.axes_b();
    for (std::size_t p = 0; p < xa.size(); ++p) k.push_back({ea[xa[p]].j.twice(), false, {va[xa[p]], vb[xb[p]]}});
    // With invariant pairings the three tensors close into an invariant network and the longest
    // edge is fixed (Schur's lemma, longest_edge). A pair of equal directions is not an invariant
    // pairing, and then every position is summed.
    std::size_t scale = 1;
    if (invariant_pairs(spec_a, spec_b, contraction)) {
        std::vector<Axis *> all;
        std::vector<std::int64_t> two_j;
        for (auto *group : {&af, &k, &bf})
            for (Axis &g : *group) {
                all.push_back(&g);
                two_j.push_back(g.two_j);
            }
        if (!all.empty()) {
            Axis &fixed = *all[longest_edge(two_j)];
            fixed.fixed = true;
            scale = static_cast<std::size_t>(fixed.two_j + 1);
        }
    }
    return {enumerate_group(std::move(af)), enumerate_group(std::move(k)), enumerate_group(std::move(bf)), scale};
}

// Orders the entries by charge, keeping the enumeration order within a charge (the order the
// sums run in). A counting sort: charges span a range no wider than the entries are many.
template <class Key>
void sort_by_charge(std::vector<Entry> &v, Key key) {
    if (v.size() < 2) return;
    std::int64_t lo = key(v[0]), hi = lo;
    for (const Entry &e : v) {
        lo = std::min(lo, key(e));
        hi = std::max(hi, key(e));
    }
    std::vector<std::size_t> next(static_cast<std::size_t>(hi - lo) + 1, 0);
    for (const Entry &e : v) ++next[static_cast<std::size_t>(key(e) - lo)];
    std::size_t at = 0;
    for (std::size_t &n : next) at += std::exchange(n, at);
    std::vector<Entry> sorted(v.size());
    for (const Entry &e : v) sorted[next[static_cast<std::size_t>(key(e) - lo)]++] = e;
    v = std::move(sorted);
}

// The sum X[a, b, c] = sum K_A[af, k, a] K_B[k, bf, b] K_C[af, bf, c]. A row of a canonical basis
// vanishes unless its charge is zero, so a term lives only where the charge q of af satisfies
// charge_A(k) = -q, charge_B(k) = q and charge(bf) = -q: the sum splits into sectors of q.
class XKernel {
public:
    XKernel(const Tensor &ka, const Tensor &kb, const Tensor &kc, Tensor &x, std::size_t scratch_cap)
        : A(ka.data()), B(kb.data()), C(kc.data()), X(x.data()), oa(x.shape[0]), ob(x.shape[1]), oc(x.shape[2]),
          cap(scratch_cap) {}

    void run(Groups g) {
        // Sort each group by the sector it belongs to; pairs whose two charges disagree belong
        // to none.
        std::erase_if(g.k, [](const Entry &e) { return e.charge[0] != -e.charge[1]; });
        auto q_af = [](const Entry &e) { return e.charge[0]; };
        auto q_k = [](const Entry &e) { return e.charge[1]; };
        auto q_bf = [](const Entry &e) { return -e.charge[0]; };
        sort_by_charge(g.af, q_af);
        sort_by_charge(g.k, q_k);
        sort_by_charge(g.bf, q_bf);
        auto ik = g.k.begin(), ib = g.bf.begin();
        for (auto ia = g.af.begin(); ia != g.af.end();) {
            const std::int64_t q = q_af(*ia);
            auto ea = std::find_if(ia, g.af.end(), [&](const Entry &e) { return q_af(e) != q; });
            while (ik != g.k.end() && q_k(*ik) < q) ++ik;
            auto ek = ik;
            while (ek != g.k.end() && q_k(*ek) == q) ++ek;
            while (ib != g.bf.end() && q_bf(*ib) < q) ++ib;
            auto eb = ib;
            while (eb != g.bf.end() && q_bf(*eb) == q) ++eb;
            if (ik != ek && ib != eb)
                sector({&*ia, static_cast<std::size_t>(ea - ia)}, {&*ik, static_cast<std::size_t>(ek - ik)},
                       {&*ib, static_cast<std::size_t>(eb - ib)});
            ia = ea;
        }
    }

private:
    using Span = std::span<const Entry>;

    // Each order's multiply-adds, plus a few for every inner loop it starts (that overhead
    // decides when the OM dimensions are 1).
    void sector(Span la, Span lk, Span lb) {
        const double nA = static_cast<double>(la.size()), nK = static_cast<double>(lk.size()),
                     nB = static_cast<double>(lb.size());
        const double a = static_cast<double>(oa), b = static_cast<double>(ob), c = static_cast<double>(oc);
        constexpr double START = 8.0;
        const double pairs = nA * nB * (nK * a * (b + START) + a * b * (c + START));
        const double by_k = nK * (nA * nB * a * (c + START) + nB * a * b * (c + START));
        const double by_af = nA * (nK * nB * b * (c + START) + nK * a * (b * c + START));
        const bool k_fits = lb.size() * oa * oc <= cap, af_fits = lk.size() * ob * oc <= cap;
        if (k_fits && by_k <= pairs && (!af_fits || by_k <= by_af)) by_pair_index(la, lk, lb);
        else if (af_fits && by_af <= pairs) by_free_a(la, lk, lb);
        else by_pairs(la, lk, lb);
    }

    static void axpy(double *y, double v, const double *x, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) y[i] += v * x[i];
    }

    // For each (af, bf): M = sum_k A row (x) B row, then X += M (x) C row.
    void by_pairs(Span la, Span lk, Span lb) {
        m_.resize(oa * ob);
        for (const Entry &fa : la) {
            for (const Entry &fb : lb) {
                std::fill(m_.begin(), m_.end(), 0.0);
                for (const Entry &k : lk) {
                    const double *arow = A + fa.off[0] + k.off[0], *brow = B + k.off[1] + fb.off[0];
                    for (std::size_t i = 0; i < oa; ++i) {
                        const double v = k.sign * arow[i];
                        if (v != 0.0) axpy(&m_[i * ob], v, brow, ob);
                    }
                }
                const double *crow = C + fa.off[1] + fb.off[1];
                const double s = fa.sign * fb.sign;
                for (std::size_t ij = 0; ij < oa * ob; ++ij)
                    if (m_[ij] != 0.0) axpy(X + ij * oc, s * m_[ij], crow, oc);
                poll_interrupt(lk.size() * oa * ob + oa * ob * oc);
            }
        }
    }

    // For each k: Y[bf] = sum_af A row (x) C row, then X += Y[bf] (x) B row over bf.
    void by_pair_index(Span la, Span lk, Span lb) {
        const std::size_t ac = oa * oc;
        for (const Entry &k : lk) {
            y_.assign(lb.size() * ac, 0.0);
            for (const Entry &fa : la) {
                const double *arow = A + fa.off[0] + k.off[0];
                for (std::size_t j = 0; j < lb.size(); ++j) {
                    const double *crow = C + fa.off[1] + lb[j].off[1];
                    const double s = fa.sign * lb[j].sign;
                    for (std::size_t i = 0; i < oa; ++i)
                        if (arow[i] != 0.0) axpy(&y_[j * ac + i * oc], s * arow[i], crow, oc);
                }
                poll_interrupt(lb.size() * ac);
            }
            for (std::size_t j = 0; j < lb.size(); ++j) {
                const double *brow = B + k.off[1] + lb[j].off[0];
                for (std::size_t i = 0; i < oa; ++i)
                    for (std::size_t l = 0; l < ob; ++l)
                        if (brow[l] != 0.0) axpy(X + (i * ob + l) * oc, k.sign * brow[l], &y_[j * ac + i * oc], oc);
                poll_interrupt(ac * ob);
            }
        }
    }

    // For each af: Z[k] = sum_bf B row (x) C row, then X += A row (x) Z[k] over k.
    void by_free_a(Span la, Span lk, Span lb) {
        const std::size_t bc = ob * oc;
        for (const Entry &fa : la) {
            z_.assign(lk.size() * bc, 0.0);
            for (std::size_t j = 0; j < lk.size(); ++j) {
                for (const Entry &fb : lb) {
                    const double *brow = B + lk[j].off[1] + fb.off[0], *crow = C + fa.off[1] + fb.off[1];
                    const double s = fa.sign * fb.sign;
                    for (std::size_t l = 0; l < ob; ++l)
                        if (brow[l] != 0.0) axpy(&z_[j * bc + l * oc], s * brow[l], crow, oc);
                }
                poll_interrupt(lb.size() * bc);
            }
            for (std::size_t j = 0; j < lk.size(); ++j) {
                const double *arow = A + fa.off[0] + lk[j].off[0];
                for (std::size_t i = 0; i < oa; ++i)
                    if (arow[i] != 0.0) axpy(X + i * bc, lk[j].sign * arow[i], &z_[j * bc], bc);
                poll_interrupt(oa * bc);
            }
        }
    }

    const double *A, *B, *C;
    double *X;
    std::size_t oa, ob, oc, cap;
    std::vector<double> m_, y_, z_;
};

} // namespace

Result<std::pair<Tensor, CGSpec>> compute_xsymbol(const CGSpec &spec_a, const CGSpec &spec_b,
                                                  const Contraction &contraction, SymbolPath path) {
    auto joined = join_edges(spec_a, spec_b, contraction);
    if (!joined) return fail(joined.error());
    const CGSpec *spec_c = &joined->spec_c;

    // The whole peak: the three bases, X, the index groups (at most one entry per row of a
    // basis) and the scratch of the kernel, capped at an eighth of the largest basis.
    const std::size_t na = spec_a.basis_elements(), nb = spec_b.basis_elements(), nc = spec_c->basis_elements();
    const std::size_t nx =
        saturating_mul(saturating_mul(spec_a.om_dimension(), spec_b.om_dimension()), spec_c->om_dimension());
    const std::size_t largest = std::max({na, nb, nc});
    const std::size_t scratch = std::max<std::size_t>(4096, largest / 8);
    std::size_t rows = 0;
    for (const CGSpec *s : {&spec_a, &spec_b, spec_c})
        rows = saturating_add(rows, s->basis_elements() / std::max<std::uint64_t>(1, s->om_dimension()));
    const std::size_t peak =
        Peak().doubles(na).doubles(nb).doubles(nc).doubles(nx).doubles(scratch).items(rows, sizeof(Entry)).total();

    // Beyond what the dense bases can do (memory, or a record over the cache's limit), invariant
    // pairings are answered by recoupling; anything else keeps the dense path and its refusal.
    bool recouple = path == SymbolPath::Recoupling, budget_read = false;
    if (path == SymbolPath::Automatic && invariant_pairs(spec_a, spec_b, contraction)) {
        for (const CGSpec *s : {&spec_a, &spec_b, spec_c}) recouple = recouple || !basis_record_fits(*s);
        budget_read = !recouple;
        recouple = recouple || !within_budget(peak);
    }
    if (recouple) {
        for (const CGSpec *s : {&spec_a, &spec_b, spec_c})
            if (auto ok = basis_buildable(*s); !ok) return fail(ok.error());
        if (auto ok = recouplable_pairs(spec_a, spec_b, contraction); !ok) return fail(ok.error());
        auto x = recoupling::xsymbol(spec_a, spec_b, *spec_c, contraction);
        if (!x) return fail(x.error());
        return std::pair<Tensor, CGSpec>(std::move(*x), std::move(joined->spec_c));
    }
    if (!budget_read) check_peak("X-symbol", peak);

    auto bases = CanonicalBases::load({&spec_a, &spec_b, spec_c});
    if (!bases) return fail(bases.error());
    const Tensor &ka = (*bases)[0], &kb = (*bases)[1], &kc = (*bases)[2];

    Tensor x = Tensor::zeros({ka.shape.back(), kb.shape.back(), kc.shape.back()}, "X-symbol");
    Groups groups = index_groups(spec_a, spec_b, contraction, *joined, ka, kb, kc);
    const auto factor = static_cast<double>(groups.scale);
    XKernel(ka, kb, kc, x, scratch).run(std::move(groups));
    scale(x, factor);
    invariant(x.rank() == 3, "X-symbol should be 3-dimensional");
    return std::pair<Tensor, CGSpec>(std::move(x), std::move(joined->spec_c));
}

} // namespace morvex
