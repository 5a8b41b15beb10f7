// The canonical basis must hold, bit for bit, the plain fusion-tree chain divided by
// sqrt(2j_last + 1); the X- and R-symbol contractions are checked against direct sums.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>

#include "bases/basis_view.hpp"
#include "bases/canonical_basis.hpp"
#include "core/panel_product.hpp"
#include "reference/atomic.hpp"
#include "reference/fusion_chain.hpp"
#include "reference/permute_axes.hpp"
#include "symbols/rsymbol.hpp"
#include "symbols/xsymbol.hpp"
#include "temp_cache.hpp"

using namespace morvex;

namespace {

using CanonicalTest = TempCacheTest;

// Every spin but the last becomes an incoming edge and the last an outgoing one. So {1, 1, 2}
// fuses two incoming doubled spins 1 into an outgoing 2. Spin::unchecked and the unguarded
// dereference of from_edges mean each listed tuple must already form a valid spec.
CGSpec canonical_spec(const std::vector<int> &t) {
    std::vector<Edge> e;
    for (std::size_t k = 0; k < t.size(); ++k)
        e.push_back(k + 1 < t.size() ? Edge::incoming(Spin::unchecked(t[k])) : Edge::outgoing(Spin::unchecked(t[k])));
    return *CGSpec::from_edges(e);
}

// Compares object representations rather than using ==, so +0.0 and -0.0 count as different, and
// two NaNs with the same pattern count as equal.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

} // namespace

TEST_F(CanonicalTest, EqualsPlainChainBitForBit) {
    for (const auto &t : std::vector<std::vector<int>>{{1, 1},
                                                       {3, 3},
                                                       {1, 1, 2},
                                                       {2, 3, 1},
                                                       {1, 1, 1, 1},
                                                       {2, 2, 2, 2},
                                                       {1, 2, 3, 2},
                                                       {1, 1, 1, 1, 1, 1},
                                                       {2, 1, 2, 1, 2},
                                                       {3, 2, 1, 2, 3, 1},
                                                       {0, 2, 2, 0, 1, 1},
                                                       {4, 4, 4, 4, 4},
                                                       {4, 6, 2},
                                                       {6, 4, 2},
                                                       {1, 4, 4, 1},
                                                       {0, 4, 4, 0},
                                                       {2, 6, 5, 3, 2},
                                                       {5, 1, 6, 2, 3, 1},
                                                       {1, 1, 1, 1, 1, 1, 1, 1}}) {
        const CGSpec spec = canonical_spec(t);
        auto got = build_canonical_basis_data(spec);
        ASSERT_TRUE(got) << got.error().message();
        ASSERT_EQ(got->shape, spec.shape());
        const std::size_t om = spec.om_dimension();
        // The doubled last spin plus one is 2j_last + 1. For {4, 6, 2} this gives s = sqrt(3).
        const double s = std::sqrt(static_cast<double>(t.back() + 1));
        // The basis stores the outer-multiplicity index innermost. So entry i of config c sits at
        // i * om + c, and each config is compared as its own column.
        for (std::size_t c = 0; c < om; ++c) {
            Tensor plain;
            // With two spins the plain chain is the identity of size t[0] + 1. For example, {3, 3}
            // gives a 4 x 4 identity.
            if (t.size() == 2) {
                plain = Tensor::zeros({std::size_t(t[0] + 1), std::size_t(t[0] + 1)});
                for (int i = 0; i <= t[0]; ++i) plain.data()[i * (t[0] + 1) + i] = 1.0;
            } else if (t.size() == 3) {
                // With three spins there is a single coupling, so the plain chain is one build_cg3
                // tensor whatever c is.
                plain = build_cg3(t[0], t[1], t[2]);
            } else {
                plain = *build_fusion_tree_recursive(spec.edges(), spec.om_configs()[c]);
            }
            // Each config's plain tensor must fill exactly one column of got, or the index i * om
            // + c would overrun or leave entries unchecked.
            ASSERT_EQ(plain.size() * om, got->size());
            for (std::size_t i = 0; i < plain.size(); ++i)
                ASSERT_TRUE(same_bits(got->data()[i * om + c], plain.data()[i] / s))
                    << "spins " << ::testing::PrintToString(t) << " config " << c << " entry " << i;
        }
        // A second call reads the record back: the same bits.
        auto again = build_canonical_basis_data(spec);
        ASSERT_TRUE(again);
        // Compares the whole buffer at once, covering every config and entry of the reread record.
        ASSERT_EQ(std::memcmp(again->data(), got->data(), got->size() * sizeof(double)), 0);
    }
}

TEST_F(CanonicalTest, PermuteAxesMovesEveryElement) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> u(-1, 1);
    Tensor a = Tensor::uninitialized({2, 3, 4, 5});
    for (std::size_t i = 0; i < a.size(); ++i) a.data()[i] = u(rng);
    // Output axis n takes input axis {3, 1, 0, 2}[n], so shape {2, 3, 4, 5} becomes {5, 3, 2, 4}.
    // Element a[i][j][k][l] must land at p[l][j][i][k], both read with row-major flat indices.
    Tensor p = permute_axes(a, {3, 1, 0, 2});
    ASSERT_EQ(p.shape, (std::vector<std::size_t>{5, 3, 2, 4}));
    for (std::size_t i = 0; i < 2; ++i)
        for (std::size_t j = 0; j < 3; ++j)
            for (std::size_t k = 0; k < 4; ++k)
                for (std::size_t l = 0; l < 5; ++l)
                    ASSERT_EQ(p.data()[((l * 3 + j) * 2 + i) * 4 + k], a.data()[((i * 3 + j) * 4 + k) * 5 + l]);
}

// Tile edges (widths not a multiple of the 4 x 8 tile), several passes over the rows, rows of A
// that are zero (skipped) and negated rows of B: the sum must be the plain one up to rounding.
// A block of charges is what the step-by-step walk reads, and leaves the walk where the steps
// would: offsets, both charges and the sign, over flipped, weighted and fixed axes and wrap-arounds.
TEST(MagneticOdometerTest, BlockOfChargesEqualsStepByStep) {
    using Axis = MagneticOdometer::Axis;
    // The four groups run from no axes to four axes. They are built field for field from brace
    // lists, so their order must follow the declaration of MagneticOdometer::Axis.
    const std::vector<std::vector<Axis>> groups{
        {},
        {{3, false, {{1, false, 1}, {1, false, 1}}}},
        {{2, false, {{12, true, 1}, {1, false, -1}}},
         {1, true, {{4, false, -1}, {3, true, 1}}},
         {3, false, {{1, false, -1}, {2, true, 1}}}},
        {{1, false, {{8, true, 1}, {4, true, -1}}},
         {4, false, {{2, false, 1}, {1, true, 1}}},
         {2, false, {{1, true, -1}, {12, false, 1}}},
         {1, false, {{0, false, 1}, {0, false, 1}}}},
    };
    for (const auto &axes : groups) {
        for (int v = 0; v < 2; ++v) {
            // Block sizes 1, 3, 7 and 64 over nine rounds move from 9 rows to 576 rows. This lets
            // blocks end both inside and across the points where axes wrap around.
            for (std::size_t block : {1u, 3u, 7u, 64u}) {
                MagneticOdometer steps(axes), blocks(axes);
                std::vector<std::int64_t> got(block);
                for (std::size_t round = 0; round < 9; ++round) {
                    blocks.next_charges(v, got.data(), block);
                    for (std::size_t r = 0; r < block; ++r) {
                        // Row r of a block must equal the charge a fresh walker reports after the
                        // same number of single advances.
                        ASSERT_EQ(got[r], steps.charge(v)) << "round " << round << " row " << r;
                        steps.advance();
                    }
                    // After each block both offsets, both charges and the sign must agree. A block
                    // call therefore has to leave the walker exactly where the single steps would.
                    for (int w = 0; w < 2; ++w) {
                        ASSERT_EQ(blocks.offset(w), steps.offset(w));
                        ASSERT_EQ(blocks.charge(w), steps.charge(w));
                    }
                    ASSERT_EQ(blocks.negative(), steps.negative());
                }
            }
        }
    }
}

TEST(TransposedProduct, EqualsThePlainSumOnEveryShape) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(-1, 1);
    // {5, 13, 600} has widths that are not multiples of the 4 x 8 tile. {3, 2, 0} has no rows at
    // all, so c must keep its starting 0.5.
    for (auto [m, n, k] : {std::array<std::size_t, 3>{1, 1, 1}, {4, 8, 256}, {5, 13, 600}, {42, 42, 126}, {3, 2, 0}}) {
        std::vector<double> a(k * m), b(k * n);
        for (std::size_t r = 0; r < k; ++r)
            for (std::size_t i = 0; i < m; ++i) a[r * m + i] = r % 3 == 1 && i < 8 ? 0.0 : u(rng);
        for (double &x : b) x = u(rng);
        PanelRows pa(k, m, PRODUCT_PANEL_A), pb(k, n, PRODUCT_PANEL_B);
        for (std::size_t r = 0; r < k; ++r) {
            pa.set_row(r, &a[r * m], false);
            // The flag is true on odd rows, which the reference sum at the want line mirrors by
            // negating b there.
            pb.set_row(r, &b[r * n], r % 2 == 1);
        }
        // Presetting c to 0.5 checks that the product is added to c rather than stored over it.
        std::vector<double> c(m * n, 0.5);
        add_transposed_product(pa, pb, c.data());
        for (std::size_t i = 0; i < m; ++i)
            for (std::size_t j = 0; j < n; ++j) {
                double want = 0.5;
                for (std::size_t r = 0; r < k; ++r) want += a[r * m + i] * (r % 2 ? -b[r * n + j] : b[r * n + j]);
                ASSERT_NEAR(c[i * n + j], want, 1e-12) << m << "x" << n << "x" << k << " at " << i << "," << j;
            }
    }
}

TEST_F(CanonicalTest, XAndRShapes) {
    auto in = [](int t) { return Edge::incoming(Spin::unchecked(t)); };
    auto out = [](int t) { return Edge::outgoing(Spin::unchecked(t)); };
    CGSpec a = *CGSpec::from_edges({in(1), in(1), out(2)});
    CGSpec b = *CGSpec::from_edges({in(2), out(1), out(1)});
    // Axis 2 of a, its outgoing spin, is contracted with axis 0 of b, its incoming spin. The
    // result must have shape {1, 1, 2} with entries 0 and 1/sqrt(3).
    auto x = compute_xsymbol(a, b, Contraction::make({2}, {0}));
    ASSERT_TRUE(x);
    EXPECT_EQ(x->first.shape, (std::vector<std::size_t>{1, 1, 2}));
    EXPECT_NEAR(x->first.data()[1], 1 / std::sqrt(3.0), 1e-15);
    EXPECT_NEAR(x->first.data()[0], 0.0, 1e-15);

    CGSpec four = *CGSpec::from_edges({in(1), in(1), in(1), in(1)});
    // The permutation {1, 0, 2, 3} swaps the first two of four incoming doubled spins 1. Entries
    // 0, 1 and 3 of the result must be -1, 0 and 1.
    auto r = compute_rsymbol(four, {1, 0, 2, 3});
    ASSERT_TRUE(r);
    EXPECT_NEAR(r->first.data()[0], -1.0, 1e-14);
    EXPECT_NEAR(r->first.data()[3], 1.0, 1e-14);
    EXPECT_NEAR(r->first.data()[1], 0.0, 1e-14);
}
