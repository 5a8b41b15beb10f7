// The frontier between the dense path and the recoupling engine, pinned under faked memory
// budgets: what choose_path decides for X- and R-symbols, and that an automatic call beyond the
// frontier is the engine's answer bit for bit, with the cache never opened.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <limits>

#include "core/memory.hpp"
#include "core/memory_budget.hpp"
#include "symbols/rsymbol.hpp"
#include "symbols/symbol_path.hpp"
#include "symbols/xsymbol.hpp"
#include "temp_cache.hpp"

using namespace morvex;

namespace {

// Every test starts and ends with the system's own budget.
class SymbolPathTest : public TempCacheTest {
protected:
    void TearDown() override {
        memory::fake_budget_for_tests(std::numeric_limits<std::size_t>::max());
        TempCacheTest::TearDown();
    }
    bool cache_opened() const { return std::filesystem::exists(dir_); }
};

// n edges of spin 1/2, all incoming but the last.
CGSpec halves(std::size_t n) {
    std::vector<Edge> e(n, Edge::incoming(Spin::unchecked(1)));
    e.back() = Edge::outgoing(Spin::unchecked(1));
    return *CGSpec::from_edges(e);
}

bool same_bits(const Tensor &a, const Tensor &b) {
    return a.shape == b.shape && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

constexpr std::size_t MB = 1000 * 1000, MiB = std::size_t{1} << 20;

} // namespace

// A = B = eight spin-1/2 edges joined on one pair: C has fourteen edges, and the dense path builds
// C's basis (56 MB) with its prefixes beside it; measured, it needs 78.7 MB.
TEST_F(SymbolPathTest, DenseXPeakCountsTheBuildOfABasis) {
    const CGSpec a = halves(8), b = halves(8);
    auto joined = compute_xsymbol(a, b, Contraction::make({7}, {0}), SymbolPath::Recoupling);
    ASSERT_TRUE(joined);
    const CGSpec *specs[] = {&a, &b, &joined->second};
    const PathChoice dense = choose_path(SymbolPath::Dense, specs, 0, true);
    EXPECT_EQ(dense.path, SymbolPath::Dense);
    EXPECT_GE(dense.dense_peak, 78 * MB);
    EXPECT_LE(dense.dense_peak, 100 * MB);
}

// n edges of doubled spin t, all incoming but the last.
CGSpec edges_of(std::int32_t t, std::size_t n) {
    std::vector<Edge> e(n, Edge::incoming(Spin::unchecked(t)));
    e.back() = Edge::outgoing(Spin::unchecked(t));
    return *CGSpec::from_edges(e);
}

// What the automatic path decides, the budget faked: the specs whose bases the dense path holds,
// whether the engine covers the symbol, the budget, the path.
TEST_F(SymbolPathTest, AutomaticPathUnderFakedBudgets) {
    const CGSpec a8 = halves(8), c14 = halves(14), a4 = halves(4), c6 = halves(6), r9 = edges_of(2, 9);
    struct Case {
        const char *what;
        std::vector<const CGSpec *> specs;
        bool recouplable;
        std::size_t budget;
        SymbolPath expected;
    };
    const Case cases[] = {
        {"X of 8 and 8 spin-1/2 edges, one pair", {&a8, &a8, &c14}, true, 1000 * MB, SymbolPath::Dense},
        {"the same, over the budget by the build alone", {&a8, &a8, &c14}, true, 75 * MB, SymbolPath::Recoupling},
        {"the same, equal directions: the engine cannot", {&a8, &a8, &c14}, false, 1 * MiB, SymbolPath::Dense},
        {"R of nine spin-1 edges, 49 MB", {&r9, &r9}, true, 100 * MiB, SymbolPath::Dense},
        {"the same under 40 MiB: a peak under 64 MiB is compared", {&r9, &r9}, true, 40 * MiB, SymbolPath::Recoupling},
        {"X of 4 and 4 spin-1/2 edges: a peak under 16 MiB", {&a4, &a4, &c6}, true, 0, SymbolPath::Dense},
    };
    for (const Case &c : cases) {
        memory::fake_budget_for_tests(c.budget);
        EXPECT_EQ(choose_path(SymbolPath::Automatic, c.specs, 0, c.recouplable).path, c.expected) << c.what;
        // A forced path is never the budget's to change.
        EXPECT_EQ(choose_path(SymbolPath::Dense, c.specs, 0, c.recouplable).path, SymbolPath::Dense);
        EXPECT_EQ(choose_path(SymbolPath::Recoupling, c.specs, 0, c.recouplable).path, SymbolPath::Recoupling);
    }
}

// Beyond the frontier the automatic call is the engine's: the same bits, and no cache.
TEST_F(SymbolPathTest, AutomaticCallsBeyondAFakedBudgetAreTheEnginesAnswer) {
    const CGSpec a = halves(8), r = halves(14);
    memory::fake_budget_for_tests(20 * MiB);
    auto x = compute_xsymbol(a, a, Contraction::make({7}, {0}));
    std::vector<std::uint64_t> reversal(14);
    for (std::size_t j = 0; j < 14; ++j) reversal[j] = 13 - j;
    auto rr = compute_rsymbol(r, reversal);
    ASSERT_TRUE(x && rr);
    EXPECT_FALSE(cache_opened());
    auto x_engine = compute_xsymbol(a, a, Contraction::make({7}, {0}), SymbolPath::Recoupling);
    auto r_engine = compute_rsymbol(r, reversal, SymbolPath::Recoupling);
    ASSERT_TRUE(x_engine && r_engine);
    EXPECT_TRUE(same_bits(x->first, x_engine->first));
    EXPECT_TRUE(same_bits(rr->first, r_engine->first));

    // A pair of equal directions keeps the dense path, and its refusal.
    EXPECT_THROW(compute_xsymbol(a, a, Contraction::make({7}, {7})), OutOfMemory);
    memory::fake_budget_for_tests(std::numeric_limits<std::size_t>::max());
    auto inside = compute_rsymbol(halves(6), {5, 4, 3, 2, 1, 0});
    ASSERT_TRUE(inside);
    EXPECT_TRUE(cache_opened()); // inside the frontier the dense path stores its bases
}
