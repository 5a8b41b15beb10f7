// The recoupling engine against the dense path: X- and R-symbols computed from OM labels alone
// must equal the dense contraction of the canonical bases, over every direction pattern of small
// specs, contractions of 0 to 3 pairs in any order and permutations of every kind, and R through
// the full reversal must equal the plain chain; its 6j symbols must equal the all-integer
// evaluation bit for bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <numeric>
#include <random>
#include <thread>

#include "primitives/sixj_memo.hpp"
#include "primitives/wigner6j.hpp"
#include "recoupling/fusion_moves.hpp"
#include "recoupling/recoupled_symbols.hpp"
#include "symbols/rsymbol.hpp"
#include "symbols/xsymbol.hpp"
#include "temp_cache.hpp"

using namespace morvex;

namespace {

using RecouplingTest = TempCacheTest;

// Edges from doubled spins and a bit mask of outgoing edges.
std::optional<CGSpec> make_spec(const std::vector<int> &t, unsigned outgoing) {
    std::vector<Edge> e;
    for (std::size_t k = 0; k < t.size(); ++k) {
        const Spin s = Spin::unchecked(t[k]);
        e.push_back((outgoing >> k) & 1 ? Edge::outgoing(s) : Edge::incoming(s));
    }
    auto spec = CGSpec::from_edges(e);
    if (!spec || spec->om_dimension() == 0) return std::nullopt;
    if (t.size() < 2 || (t.size() == 2 && t[0] != t[1])) return std::nullopt;
    return *spec;
}

double max_difference(const Tensor &a, const Tensor &b) {
    EXPECT_EQ(a.shape, b.shape);
    if (a.shape != b.shape) return INFINITY;
    double d = 0.0;
    for (std::size_t e = 0; e < a.size(); ++e) d = std::max(d, std::fabs(a.data()[e] - b.data()[e]));
    return d;
}

std::string describe(const std::vector<int> &t, unsigned out) {
    std::string s;
    for (std::size_t k = 0; k < t.size(); ++k) s += std::to_string(t[k]) + ((out >> k) & 1 ? "o " : "i ");
    return s;
}

// Every spin list of n edges with doubled spins up to max_two_j that couples to zero.
std::vector<std::vector<int>> spin_lists(std::size_t n, int max_two_j) {
    std::vector<std::vector<int>> out;
    std::vector<int> t(n, 0);
    while (true) {
        if (make_spec(t, 0)) out.push_back(t);
        std::size_t k = 0;
        while (k < n && ++t[k] > max_two_j) t[k++] = 0;
        if (k == n) break;
    }
    return out;
}

void expect_r_agrees(const std::vector<int> &t, unsigned out, const std::vector<std::uint64_t> &perm) {
    const auto spec = make_spec(t, out);
    ASSERT_TRUE(spec);
    auto dense = compute_rsymbol(*spec, perm, SymbolPath::Dense);
    auto engine = compute_rsymbol(*spec, perm, SymbolPath::Recoupling);
    ASSERT_TRUE(dense && engine) << describe(t, out);
    EXPECT_EQ(dense->second, engine->second);
    EXPECT_LE(max_difference(dense->first, engine->first), 1e-13) << describe(t, out);
    // The engine goes through the full reversal where that chain is shorter: against the plain
    // chain of perm's own exchanges, and the reversal itself a signed permutation, exactly.
    const auto plain = recoupling::rsymbol(*spec, engine->second, perm, true);
    ASSERT_TRUE(plain);
    EXPECT_LE(max_difference(engine->first, *plain), 1e-13) << describe(t, out);
    if (std::is_sorted(perm.rbegin(), perm.rend()))
        for (std::size_t k = 0; k < engine->first.size(); ++k) {
            const double v = engine->first.data()[k];
            EXPECT_TRUE(v == 0.0 || v == 1.0 || v == -1.0) << describe(t, out) << v;
        }
}

void expect_x_agrees(const CGSpec &a, const CGSpec &b, const std::vector<std::uint64_t> &xa,
                     const std::vector<std::uint64_t> &xb) {
    const Contraction c = Contraction::make(xa, xb);
    auto dense = compute_xsymbol(a, b, c, SymbolPath::Dense);
    auto engine = compute_xsymbol(a, b, c, SymbolPath::Recoupling);
    ASSERT_EQ(bool(dense), bool(engine));
    if (!dense) {
        EXPECT_EQ(dense.error().message(), engine.error().message());
        return;
    }
    EXPECT_EQ(dense->second, engine->second);
    EXPECT_LE(max_difference(dense->first, engine->first), 1e-13);
}

} // namespace

TEST(Wigner6j, FastPathEqualsIntegerPathBitForBit) {
    std::mt19937 rng(7);
    std::size_t nonzero = 0;
    for (int trial = 0; trial < 4000; ++trial) {
        const int top = trial < 2000 ? 12 : (trial < 3500 ? 80 : 400);
        std::uniform_int_distribution<int> d(0, top);
        // Build admissible arguments often enough: pick four spins and close the triads.
        const int a = d(rng), b = d(rng), e = d(rng), f = d(rng);
        const int c = std::abs(a - b) + 2 * std::uniform_int_distribution<int>(0, std::min(a, b))(rng);
        const int dd = std::abs(e - c) + 2 * std::uniform_int_distribution<int>(0, std::min(e, c))(rng);
        const double fast = wigner_6j(a, b, c, dd, e, f), exact = wigner_6j_exact(a, b, c, dd, e, f);
        ASSERT_EQ(std::memcmp(&fast, &exact, sizeof fast), 0)
            << a << " " << b << " " << c << " " << dd << " " << e << " " << f << ": " << fast << " vs " << exact;
        nonzero += fast != 0.0;
    }
    EXPECT_GT(nonzero, 500u);
}

TEST(Wigner6j, LiteralValuesAndSelectionRules) {
    EXPECT_EQ(wigner_6j(2, 2, 2, 2, 2, 2), 1.0 / 6.0);             // {1 1 1; 1 1 1}
    EXPECT_EQ(wigner_6j(1, 1, 2, 1, 1, 2), 1.0 / 6.0);             // {1/2 1/2 1; 1/2 1/2 1}
    EXPECT_EQ(wigner_6j(1, 1, 0, 1, 1, 0), -0.5);                  // {1/2 1/2 0; 1/2 1/2 0}
    EXPECT_EQ(wigner_6j(4, 4, 0, 6, 6, 2), 1.0 / std::sqrt(35.0)); // {a b 0; ...}: (-1)^(2+3+1)/sqrt(5*7)
    EXPECT_EQ(wigner_6j(1, 1, 1, 1, 1, 1), 0.0);                   // half-integer triad sum
    EXPECT_EQ(wigner_6j(2, 2, 6, 2, 2, 2), 0.0);                   // triangle broken
    EXPECT_EQ(wigner_6j(-2, 2, 2, 2, 2, 2), 0.0);
}

TEST(Wigner6j, LargeSpinsFromShortProductsOrRefusedAtOnce) {
    // {a b c; 0 c b} = (-1)^(a+b+c) / sqrt((2b+1)(2c+1)): at spins of a billion the factorials
    // cancel to a few factors, and the answer is the exact value rounded once.
    for (const auto &[a, b, c] : std::vector<std::array<std::int32_t, 3>>{{2, 1'000'000'000, 1'000'000'000},
                                                                          {1'000'000'000, 999'999'998, 2},
                                                                          {2'000'000'000, 1'000'000'001, 1'000'000'001},
                                                                          {2'147'483'646, 2'147'483'646, 0},
                                                                          {1, 1'999'999'999, 2'000'000'000}}) {
        const double v = wigner_6j(a, b, c, 0, c, b);
        const double expected = ((std::int64_t{a} + b + c) / 2 % 2 == 0 ? 1.0 : -1.0) /
                                std::sqrt((static_cast<double>(b) + 1.0) * (static_cast<double>(c) + 1.0));
        EXPECT_NEAR(v, expected, 4e-16 * std::fabs(expected)) << a << " " << b << " " << c;
        EXPECT_EQ(v, wigner_6j_exact(a, b, c, 0, c, b));
    }
    // Orthogonality of the column {a b x; c d f} over x at 2j of a billion, a few values of x.
    const std::int32_t A = 1'000'000'000, Bs = 1'000'000'000, C = 2, D = 2, F = 1'000'000'000;
    for (std::int32_t f2 : {F, F - 2, F + 2}) {
        double sum = 0.0;
        for (std::int32_t x = 0; x <= 4; x += 2)
            sum += (x + 1.0) * (f2 + 1.0) * wigner_6j(A, Bs, x, C, D, F) * wigner_6j(A, Bs, x, C, D, f2);
        EXPECT_NEAR(sum, f2 == F ? 1.0 : 0.0, 1e-14);
    }
    // Every spin large and every sum long: more than the exact path may hold, refused before
    // anything is built.
    EXPECT_THROW(wigner_6j(2'000'000'000, 2'000'000'000, 2'000'000'000, 2'000'000'000, 2'000'000'000, 2'000'000'000),
                 OutOfMemory);
}

TEST(Wigner6j, MemoSharedByThreadsAndFullGivesTheSameBits) {
    // Admissible symbols of small spins (every triad closes), in a fixed order.
    auto triad = [](int x, int y, int z) { return (x + y + z) % 2 == 0 && z >= std::abs(x - y) && z <= x + y; };
    std::vector<std::array<int, 6>> args;
    for (int a = 0; a <= 16; ++a)
        for (int b = 0; b <= 16; ++b)
            for (int c = std::abs(a - b); c <= a + b; c += 2)
                for (int d = 0; d <= 16; ++d)
                    for (int e = 0; e <= 16; ++e)
                        for (int f = std::abs(a - e); f <= a + e; f += 2)
                            if (triad(d, b, f) && triad(d, e, c) && args.size() < SixJMemo::MAX_ENTRIES + 1000)
                                args.push_back({a, b, c, d, e, f});
    ASSERT_GT(args.size(), SixJMemo::MAX_ENTRIES);
    auto bits_match = [](const std::array<int, 6> &x) {
        const double v = wigner_6j(x[0], x[1], x[2], x[3], x[4], x[5]);
        const double w = wigner_6j_exact(x[0], x[1], x[2], x[3], x[4], x[5]);
        return std::memcmp(&v, &w, sizeof v) == 0;
    };
    // Four threads through the same first symbols, each in its own order, while they fill the
    // memo; then the memo is full, and what lies past its bound is computed again, to the bits.
    std::vector<int> wrong(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (std::size_t k = 0; k < 20000; ++k) wrong[t] += !bits_match(args[t % 2 == 0 ? k : 19999 - k]);
        });
    for (auto &th : threads) th.join();
    EXPECT_EQ(wrong, std::vector<int>(4, 0));
    for (const auto &x : args) wigner_6j(x[0], x[1], x[2], x[3], x[4], x[5]);
    EXPECT_EQ(sixj_memo().size(), SixJMemo::MAX_ENTRIES);
    for (std::size_t k = args.size() - 100; k < args.size(); ++k)
        for (int twice = 0; twice < 2; ++twice) EXPECT_TRUE(bits_match(args[k]));
}

TEST_F(RecouplingTest, RSymbolOfHugeSpinsIsOrthogonal) {
    // (2j = 10^9, 10^9, 2, 2) with the middle edges swapped: 6j symbols whose factorials reach a
    // billion, a 3 x 3 answer.
    const auto spec = make_spec({1'000'000'000, 1'000'000'000, 2, 2}, 0);
    ASSERT_TRUE(spec);
    const auto r = compute_rsymbol(*spec, {0, 2, 1, 3}, SymbolPath::Recoupling);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->first.shape, (std::vector<std::size_t>{3, 3}));
    for (std::size_t a = 0; a < 3; ++a)
        for (std::size_t b = 0; b < 3; ++b) {
            double dot = 0.0;
            for (std::size_t k = 0; k < 3; ++k) dot += r->first.data()[a * 3 + k] * r->first.data()[b * 3 + k];
            EXPECT_NEAR(dot, a == b ? 1.0 : 0.0, 1e-14);
        }
}

TEST(ExchangePositions, BubbleOrderCountsInversions) {
    for (const std::vector<std::uint64_t> &perm : std::vector<std::vector<std::uint64_t>>{
             {}, {0}, {1, 0}, {2, 0, 1}, {3, 2, 1, 0}, {0, 2, 3, 1}, {4, 0, 3, 1, 2}}) {
        const auto pos = recoupling::exchange_positions(perm);
        EXPECT_EQ(pos.size(), recoupling::inversions(perm));
        std::vector<std::uint64_t> cur(perm.size());
        std::iota(cur.begin(), cur.end(), 0);
        for (std::size_t i : pos) std::swap(cur[i], cur[i + 1]);
        EXPECT_EQ(cur, perm);
    }
}

TEST_F(RecouplingTest, RSymbolEveryDirectionPatternOfSmallSpecs) {
    // Every spin list of up to four edges (2j <= 2; three edges up to 2j = 4), every direction
    // pattern, and the permutations that move the last edge, the first two and all of them.
    for (std::size_t n = 2; n <= 4; ++n) {
        for (const auto &t : spin_lists(n, n == 4 ? 2 : 4)) {
            std::vector<std::vector<std::uint64_t>> perms;
            std::vector<std::uint64_t> id(n);
            std::iota(id.begin(), id.end(), 0);
            perms.push_back(id);
            auto swap01 = id;
            std::swap(swap01[0], swap01[1]);
            perms.push_back(swap01);
            auto last_first = id;
            std::rotate(last_first.rbegin(), last_first.rbegin() + 1, last_first.rend());
            perms.push_back(last_first);
            perms.push_back({id.rbegin(), id.rend()});
            std::vector<std::uint64_t> nearly_reversed(id.rbegin(), id.rend()); // through the reversal
            std::swap(nearly_reversed[0], nearly_reversed[1]);
            perms.push_back(nearly_reversed);
            auto first_last = id;
            std::rotate(first_last.begin(), first_last.begin() + 1, first_last.end());
            perms.push_back(first_last);
            for (unsigned out = 0; out < (1u << n); ++out)
                for (const auto &p : perms) expect_r_agrees(t, out, p);
        }
    }
}

TEST_F(RecouplingTest, RSymbolRandomLargerCases) {
    std::mt19937 rng(11);
    int done = 0;
    while (done < 60) {
        const std::size_t n = std::uniform_int_distribution<std::size_t>(5, 7)(rng);
        std::vector<int> t(n);
        for (int &s : t) s = std::uniform_int_distribution<int>(0, n <= 5 ? 4 : 2)(rng);
        const unsigned out = std::uniform_int_distribution<unsigned>(0, (1u << n) - 1)(rng);
        if (!make_spec(t, out)) continue;
        std::vector<std::uint64_t> perm(n);
        std::iota(perm.begin(), perm.end(), 0);
        std::shuffle(perm.begin(), perm.end(), rng);
        expect_r_agrees(t, out, perm);
        ++done;
    }
}

TEST_F(RecouplingTest, XSymbolInvariantContractionsOfSmallSpecs) {
    // Random pairs of specs of 2 to 5 edges (2j <= 4 for up to four edges, <= 2 for five), every
    // pair joining an incoming edge with an outgoing one, 0 to 3 pairs in random order; repeated
    // spins are common at these sizes.
    std::mt19937 rng(5);
    int done = 0, errors = 0;
    while (done < 700) {
        const std::size_t na = std::uniform_int_distribution<std::size_t>(2, 5)(rng),
                          nb = std::uniform_int_distribution<std::size_t>(2, 5)(rng);
        auto spins = [&](std::size_t n) {
            std::vector<int> t(n);
            for (int &s : t) s = std::uniform_int_distribution<int>(0, n == 5 ? 2 : 4)(rng);
            return t;
        };
        std::vector<int> ta = spins(na), tb = spins(nb);
        const std::size_t L = std::uniform_int_distribution<std::size_t>(0, std::min<std::size_t>({na, nb, 3}))(rng);
        std::vector<std::uint64_t> ia(na), ib(nb);
        std::iota(ia.begin(), ia.end(), 0);
        std::iota(ib.begin(), ib.end(), 0);
        std::shuffle(ia.begin(), ia.end(), rng);
        std::shuffle(ib.begin(), ib.end(), rng);
        std::vector<std::uint64_t> xa(ia.begin(), ia.begin() + L), xb(ib.begin(), ib.begin() + L);
        for (std::size_t k = 0; k < L; ++k) tb[xb[k]] = ta[xa[k]];
        unsigned oa = std::uniform_int_distribution<unsigned>(0, (1u << na) - 1)(rng);
        unsigned ob = std::uniform_int_distribution<unsigned>(0, (1u << nb) - 1)(rng);
        for (std::size_t k = 0; k < L; ++k) {
            const bool a_out = (oa >> xa[k]) & 1;
            ob = a_out ? ob & ~(1u << xb[k]) : ob | (1u << xb[k]);
        }
        const auto a = make_spec(ta, oa), b = make_spec(tb, ob);
        if (!a || !b) continue;
        auto x = compute_xsymbol(*a, *b, Contraction::make(xa, xb), SymbolPath::Dense);
        if (!x) ++errors; // C left with no basis: both paths must refuse alike
        expect_x_agrees(*a, *b, xa, xb);
        ++done;
    }
    EXPECT_LT(errors, 200);
}

TEST_F(RecouplingTest, XSymbolEveryDirectionPatternOfOneJoin) {
    // (j1, j2, j3) against (j3, j4, j5) joined on every edge pair, all patterns with the joined
    // directions opposite.
    for (const auto &ta : spin_lists(3, 3))
        for (const auto &tb : spin_lists(3, 2))
            for (std::uint64_t ka = 0; ka < 3; ++ka)
                for (std::uint64_t kb = 0; kb < 3; ++kb) {
                    if (ta[ka] != tb[kb]) continue;
                    for (unsigned oa = 0; oa < 8; ++oa)
                        for (unsigned ob = 0; ob < 8; ++ob) {
                            if (((oa >> ka) & 1) == ((ob >> kb) & 1)) continue;
                            const auto a = make_spec(ta, oa), b = make_spec(tb, ob);
                            if (a && b) expect_x_agrees(*a, *b, {ka}, {kb});
                        }
                }
}

TEST(ExchangeChainTest, SparseWalkEqualsRowByRowSteps) {
    // The two ways to a column of a chain (a few columns walk back sparsely, many go through the
    // built steps) on random spin lists and permutations.
    std::mt19937 rng(3);
    int done = 0;
    while (done < 80) {
        const std::size_t n = std::uniform_int_distribution<std::size_t>(2, 7)(rng);
        std::vector<std::int32_t> t(n);
        for (auto &s : t) s = std::uniform_int_distribution<std::int32_t>(0, n <= 4 ? 6 : 3)(rng);
        std::vector<std::uint64_t> perm(n);
        std::iota(perm.begin(), perm.end(), 0);
        std::shuffle(perm.begin(), perm.end(), rng);
        auto chain = recoupling::ExchangeChain::build(t, perm, 0, "test");
        ASSERT_TRUE(chain);
        const std::size_t om = chain->first().size();
        if (om == 0 || (n == 2 && t[0] != t[1])) continue;
        chain->build_steps(0, "test");
        std::vector<double> a(om), b(om), scratch(2 * om * recoupling::ExchangeChain::COLUMN_BATCH);
        for (std::uint32_t c = 0; c < om; ++c) {
            chain->sparse_column(c, a.data(), 1, scratch.data());
            chain->columns({&c, 1}, b.data(), 1, scratch.data());
            for (std::size_t r = 0; r < om; ++r) ASSERT_NEAR(a[r], b[r], 1e-14);
        }
        ++done;
    }
}

TEST_F(RecouplingTest, RSymbolEveryDirectionPatternOfFiveEdges) {
    // Five edges of 2j <= 4: spin lists drawn at random, each under all 32 direction patterns and
    // the permutations that move the last edge, the first two and all of them.
    std::mt19937 rng(17);
    const std::vector<std::vector<std::uint64_t>> perms{{1, 0, 2, 3, 4}, {4, 0, 1, 2, 3}, {4, 3, 2, 1, 0},
                                                        {1, 2, 3, 4, 0}, {2, 4, 0, 3, 1}, {3, 4, 2, 0, 1}};
    int lists = 0;
    while (lists < 8) {
        std::vector<int> t(5);
        for (int &s : t) s = std::uniform_int_distribution<int>(0, 4)(rng);
        if (!make_spec(t, 0)) continue;
        for (unsigned out = 0; out < 32; ++out)
            for (const auto &p : perms) expect_r_agrees(t, out, p);
        ++lists;
    }
}
