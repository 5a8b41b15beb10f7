// Core value types, error messages, triangle rule, OM enumeration, CGSpec and Contraction.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <span>

#include "core/cgspec.hpp"
#include "core/memory_budget.hpp"
#include "core/om_basis.hpp"
#include "core/tensor.hpp"
#include "reference/triangle.hpp"

using namespace morvex;

namespace {
// Converts spins to their doubled integers so that results compare as plain ints; spin 1/2 becomes
// 1 and spin 3/2 becomes 3.
std::vector<int> twice(std::span<const Spin> v) {
    std::vector<int> r;
    for (Spin s : v) r.push_back(s.twice());
    return r;
}
// Builds spins from doubled values with Spin::unchecked, so no range check is made; {1, 3} means
// spins 1/2 and 3/2.
std::vector<Spin> spins(std::initializer_list<int> v) {
    std::vector<Spin> r;
    for (int x : v) r.push_back(Spin::unchecked(x));
    return r;
}
// Enumerates the OM configurations of a doubled-spin list and returns each one as doubled ints.
// The result of enumerate_alpha is dereferenced without a check, so callers pass only lists that
// enumerate without error.
std::vector<std::vector<int>> configs(std::initializer_list<int> v) {
    std::vector<std::vector<int>> r;
    const OmConfigs list = *enumerate_alpha(spins(v));
    for (const auto c : list) r.push_back(twice(c));
    return r;
}
} // namespace

TEST(Spin, DerivedQuantitiesAndDisplay) {
    struct Case {
        int two;
        const char *text;
        double value;
        std::uint64_t dim;
        bool integer;
    };
    // Each row gives the doubled value, its text, the value (doubled over two), the dimension
    // (doubled plus one) and whether it is an integer (doubled value even). For example, 3 gives
    // "3/2", 1.5, dimension 4 and half-integer. The last row is the largest int32, whose dimension
    // 2147483648 needs 64 bits.
    for (auto c : {Case{0, "0", 0.0, 1, true}, Case{1, "1/2", 0.5, 2, false}, Case{3, "3/2", 1.5, 4, false},
                   Case{4, "2", 2.0, 5, true}, Case{6, "3", 3.0, 7, true}, Case{5, "5/2", 2.5, 6, false},
                   Case{2147483647, "2147483647/2", 1073741823.5, 2147483648ULL, false}}) {
        Spin s = *Spin::make(c.two);
        EXPECT_EQ(s.display(), c.text);
        EXPECT_EQ(s.value(), c.value);
        EXPECT_EQ(s.dimension(), c.dim);
        EXPECT_EQ(s.is_integer(), c.integer);
        EXPECT_EQ(s.is_half_integer(), !c.integer);
    }
    // A negative doubled value is refused with a Result error rather than an exception, and the
    // message quotes the doubled value as given.
    auto bad = Spin::make(-1);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "Invalid spin quantum number: -1");
    // Ordering follows the doubled value, so spin 1/2 sorts before spin 1.
    EXPECT_LT(Spin::unchecked(1), Spin::unchecked(2));
}

TEST(Direction, SignsAndFlip) {
    EXPECT_EQ(*direction_from_sign(1), Direction::Incoming);
    EXPECT_EQ(*direction_from_sign(-1), Direction::Outgoing);
    // Only +1 and -1 are accepted. Zero and larger magnitudes such as 2 and -2 all fail with the
    // CGSpec error kind rather than being reduced to a sign.
    for (int s : {0, 2, -2}) {
        auto d = direction_from_sign(s);
        ASSERT_FALSE(d);
        EXPECT_EQ(d.error().kind(), ErrorKind::InvalidCGTSpec);
    }
    // The message is the invalid-CGSpec prefix followed by the sign that was refused.
    EXPECT_EQ(direction_from_sign(0).error().message(), "Invalid CG specification: Invalid direction sign: 0");
    EXPECT_EQ(flip(flip(Direction::Outgoing)), Direction::Outgoing);
    // Edges with the same spin but opposite directions compare unequal, so equality takes the
    // direction into account.
    EXPECT_NE(Edge::incoming(Spin::unchecked(1)), Edge::outgoing(Spin::unchecked(1)));
}

TEST(MorvexError, Messages) {
    // Each factory has a fixed message text; 64-bit indices and counts are printed in full
    // decimal.
    EXPECT_EQ(MorvexError::index_out_of_bounds(5, 3).message(), "Edge index 5 out of bounds (number of edges: 3)");
    EXPECT_EQ(MorvexError::invalid_magnetic_number(2, 4).message(), "Magnetic number 4 out of range for spin J=2");
    EXPECT_EQ(MorvexError::cache_error("Query failed: x").message(), "Cache error: Query failed: x");
    EXPECT_EQ(MorvexError::triangle_violation(1, 2, 9).message(), "Triangle inequality violated: j1=1, j2=2, j3=9");
    EXPECT_EQ(MorvexError::incompatible_edges(1, 2).message(), "Incompatible edge spins for contraction: J1=1, J2=2");
    EXPECT_EQ(MorvexError::dimension_mismatch("a", "b").message(), "Tensor shape mismatch: expected a, got b");
    EXPECT_EQ(MorvexError::edge_not_found("7").message(), "Edge ID not found: 7");
    EXPECT_EQ(MorvexError::invalid_contraction("x").message(), "Invalid contraction: x");
}

// What the Python module raises for every kind; four kinds are never raised from Python, so
// their texts are checked here only.
TEST(MorvexError, PythonTexts) {
    using P = PythonException;
    // Pairs an error with the Python exception class it maps to and the text Python shows.
    struct Case {
        MorvexError error;
        P type;
        const char *text;
    };
    // python_text is not always message(). The triangle case reads "violation" where message()
    // reads "violated". RuntimeError kinds gain a "Morvex error: " prefix, while cache_error keeps
    // its plain text. The largest uint64 index prints in full as 18446744073709551615.
    const Case cases[] = {
        {MorvexError::invalid_spin(-1), P::ValueError, "Invalid spin value: -1"},
        {MorvexError::triangle_violation(1, 2, 9), P::ValueError, "Triangle inequality violation: j1=1, j2=2, j3=9"},
        {MorvexError::invalid_magnetic_number(2, 4), P::ValueError, "Invalid magnetic number 4 for spin 2"},
        {MorvexError::invalid_contraction("x"), P::ValueError, "Invalid contraction: x"},
        {MorvexError::edge_not_found("7"), P::RuntimeError, "Morvex error: Edge ID not found: 7"},
        {MorvexError::incompatible_edges(1, -2), P::RuntimeError,
         "Morvex error: Incompatible edge spins for contraction: J1=1, J2=-2"},
        {MorvexError::invalid_cgt_spec("{i0} stays"), P::ValueError, "Invalid CGSpec: {i0} stays"},
        {MorvexError::dimension_mismatch("(2,)", "(3,)"), P::RuntimeError,
         "Morvex error: Tensor shape mismatch: expected (2,), got (3,)"},
        {MorvexError::index_out_of_bounds(UINT64_MAX, 3), P::RuntimeError,
         "Morvex error: Edge index 18446744073709551615 out of bounds (number of edges: 3)"},
        {MorvexError::cache_error("Query failed: x"), P::RuntimeError, "Cache error: Query failed: x"},
    };
    for (const Case &c : cases) {
        // The expected text is streamed on a type mismatch so that the failing case can be
        // identified.
        EXPECT_EQ(c.error.python_exception(), c.type) << c.text;
        EXPECT_EQ(c.error.python_text(), c.text);
    }
}

TEST(Triangle, Series) {
    struct Case {
        int a, b;
        std::vector<int> want;
    };
    // allowed_triangle lists doubled J from |a-b| to a+b in steps of two, in ascending order. For
    // doubled 4 and 2 (spins 2 and 1) it gives 2, 4 and 6. Swapping the arguments gives the same
    // list, as the cases 2,1 and 1,2 show.
    for (const auto &c : {Case{0, 0, {0}}, Case{1, 1, {0, 2}}, Case{2, 1, {1, 3}}, Case{1, 2, {1, 3}}, Case{3, 0, {3}},
                          Case{4, 4, {0, 2, 4, 6, 8}}, Case{4, 2, {2, 4, 6}}})
        EXPECT_EQ(twice(allowed_triangle(Spin::unchecked(c.a), Spin::unchecked(c.b))), c.want) << c.a << "," << c.b;
}

TEST(Triangle, WideSumsDoNotWrap) {
    // 2^30 + 2^30 exceeds int32 by one doubled unit at the top of the list.
    EXPECT_THROW(allowed_triangle(Spin::unchecked(1 << 30), Spin::unchecked(1 << 30)), FatalError);
    // With 0 the sum equals the largest int32 exactly, so the list has one element and does not
    // overflow.
    auto v = allowed_triangle(Spin::unchecked(2147483647), Spin::unchecked(0));
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].twice(), 2147483647);
}

TEST(OmEnumeration, KnownLists) {
    using C = std::vector<std::vector<int>>;
    // Lists of fewer than three spins give one empty configuration, whatever the spins. This holds
    // even for {1, 3}, whose spins cannot couple to zero.
    EXPECT_EQ(configs({}), (C{{}}));
    EXPECT_EQ(configs({7}), (C{{}}));
    EXPECT_EQ(configs({1, 3}), (C{{}}));
    // A configuration has one entry fewer than the spins after the first two, and its last entry
    // must equal the last spin. For {1, 1, 1, 1}, the first entry comes from the triangle of 1 and
    // 1, which is {0, 2}. The second comes from that value with 1, and only 1 matches the last
    // spin, which gives {0, 1} and {2, 1}.
    EXPECT_EQ(configs({2, 2, 2}), (C{{2}}));
    // The triangle of 1 and 1 is {0, 2}, and neither value equals the last spin 1, so the list is
    // empty.
    EXPECT_EQ(configs({1, 1, 1}), (C{}));
    EXPECT_EQ(configs({1, 1, 2}), (C{{2}}));
    EXPECT_EQ(configs({2, 1, 1}), (C{{1}}));
    // The triangle of 1 and 1 is {0, 2}, which cannot reach the last spin 4.
    EXPECT_EQ(configs({1, 1, 4}), (C{}));
    EXPECT_EQ(configs({1, 1, 1, 1}), (C{{0, 1}, {2, 1}}));
    EXPECT_EQ(configs({0, 0, 0, 0, 0}), (C{{0, 0, 0}}));
    EXPECT_EQ(configs({2, 2, 2, 2}), (C{{0, 2}, {2, 2}, {4, 2}}));
    EXPECT_EQ(configs({1, 1, 1, 1, 1, 1}), (C{{0, 1, 0, 1}, {0, 1, 2, 1}, {2, 1, 0, 1}, {2, 1, 2, 1}, {2, 3, 2, 1}}));
}

// The pruned walk must list exactly what the plain walk over every triangle branch lists.
TEST(OmEnumeration, MatchesUnprunedWalk) {
    // Reference walk: at each depth it tries every value of the triangle of the current coupling
    // and the next spin. At the last spin it keeps the path only if the current coupling equals
    // that spin.
    std::function<void(const std::vector<Spin> &, std::size_t, Spin, std::vector<int> &,
                       std::vector<std::vector<int>> &)>
        plain = [&](const auto &s, std::size_t depth, Spin cur, auto &path, auto &out) {
            // Depth n-1 is the last spin. Paths therefore hold n-2 entries, the first one seeded
            // by the caller.
            if (depth == s.size() - 1) {
                if (cur == s.back()) out.push_back(path);
                return;
            }
            for (Spin b : allowed_triangle(cur, s[depth])) {
                path.push_back(b.twice());
                plain(s, depth + 1, b, path, out);
                path.pop_back();
            }
        };
    // A fixed seed makes the 300 random spin lists the same on every run.
    std::mt19937 rng(7);
    for (int trial = 0; trial < 300; ++trial) {
        std::vector<Spin> s;
        // The lists have 3 to 7 spins, with doubled values 0 to 5, so both integer and
        // half-integer spins occur.
        int n = 3 + rng() % 5;
        for (int i = 0; i < n; ++i) s.push_back(Spin::unchecked(rng() % 6));
        std::vector<std::vector<int>> want;
        // The first entry of each path comes from the triangle of the first two spins, and the
        // recursion continues from depth 2.
        for (Spin e : allowed_triangle(s[0], s[1])) {
            std::vector<int> path{e.twice()};
            plain(s, 2, e, path, want);
        }
        std::vector<std::vector<int>> got;
        const OmConfigs list = *enumerate_alpha(s);
        for (const auto c : list) got.push_back(twice(c));
        EXPECT_EQ(got, want);
        // Both walks take triangle values in ascending order, so the lists come out
        // lexicographically sorted.
        EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
        // The count without the list is the list's length.
        EXPECT_EQ(*count_alpha(s), want.size());
    }
}

// Counting needs no list: the sizes a caller refuses are known at once, saturating past 2^64.
TEST(OmEnumeration, CountWithoutListing) {
    // Builds n edges of spin 1/2 each.
    auto half = [](std::size_t n) { return std::vector<Spin>(n, Spin::unchecked(1)); };
    // The empty list counts as one configuration, which agrees with configs({}) giving one empty
    // entry.
    EXPECT_EQ(*count_alpha({}), 1u);
    EXPECT_EQ(*count_alpha(spins({1, 3})), 1u);
    EXPECT_EQ(*count_alpha(spins({1, 1, 1})), 0u);
    // Singlets of 2k spin-1/2 edges: the Catalan numbers; 9694845 for 30 edges, 35357670 for 32.
    EXPECT_EQ(*count_alpha(half(30)), 9694845u);
    EXPECT_EQ(*count_alpha(half(32)), 35357670u);
    // 400 half spins give Catalan number 200, far above 2^64, so the count saturates at SIZE_MAX
    // instead of wrapping.
    EXPECT_EQ(*count_alpha(half(400)), SIZE_MAX);
    // The triangle of doubled 2147483647 and 2 would reach 2147483649, past int32. Counting and
    // enumeration both report it as an error of the same kind rather than throwing.
    std::vector<Spin> wide = spins({2147483647, 2, 2147483647, 2});
    EXPECT_FALSE(count_alpha(wide));
    EXPECT_EQ(count_alpha(wide).error().kind(), enumerate_alpha(wide).error().kind());
}

TEST(CGSpecTest, FromEdges) {
    auto e = [](int t, bool in) {
        return in ? Edge::incoming(Spin::unchecked(t)) : Edge::outgoing(Spin::unchecked(t));
    };
    // Three spin-1 edges have one configuration: an empty one, since there are fewer than four
    // spins.
    auto s3 = CGSpec::from_edges({e(2, true), e(2, false), e(2, true)});
    ASSERT_TRUE(s3);
    EXPECT_EQ(s3->om_dimension(), 1u);
    // The shape is each edge's dimension (doubled spin plus one) followed by the OM dimension,
    // here 3, 3, 3 and 1.
    EXPECT_EQ(s3->shape(), (std::vector<std::size_t>{3, 3, 3, 1}));
    // With no edges only the OM axis of length 1 remains.
    EXPECT_EQ(CGSpec::from_edges({})->shape(), (std::vector<std::size_t>{1}));
    EXPECT_EQ(CGSpec::from_edges({e(5, true)})->shape(), (std::vector<std::size_t>{6, 1}));
    EXPECT_EQ(CGSpec::from_edges({e(1, true), e(3, false)})->shape(), (std::vector<std::size_t>{2, 4, 1}));
    // Four spin-1/2 edges give dimension 2 per edge and two configurations, {0,1} and {2,1}, so
    // the OM axis has length 2.
    EXPECT_EQ(CGSpec::from_edges({e(1, true), e(1, true), e(1, true), e(1, false)})->shape(),
              (std::vector<std::size_t>{2, 2, 2, 2, 2}));

    // Three spin-1/2 edges have no configuration. The message lists every spin as a "j=" string in
    // edge order.
    auto bad = CGSpec::from_edges({e(1, true), e(1, true), e(1, false)});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(),
              "Invalid CG specification: Edge spins [\"j=1/2\", \"j=1/2\", \"j=1/2\"] do not satisfy SU(2) angular "
              "momentum conservation. Cannot construct valid fusion tree coupling to j=0. Common causes: an odd "
              "number of half-integer spins or incompatible spin values.");
    auto bad2 = CGSpec::from_edges({e(2, true), e(3, true), e(1, true), e(7, true)});
    ASSERT_FALSE(bad2);
    // Doubled 2, 3, 1 and 7 appear as j=1, j=3/2, j=1/2 and j=7/2, in edge order. Their doubled
    // sum, 13, is odd.
    EXPECT_NE(bad2.error().message().find("[\"j=1\", \"j=3/2\", \"j=1/2\", \"j=7/2\"]"), std::string::npos);
}

TEST(CGSpecTest, WithInvertedAxes) {
    auto in = [](int t) { return Edge::incoming(Spin::unchecked(t)); };
    CGSpec s = *CGSpec::from_edges({in(2), in(2), Edge::outgoing(Spin::unchecked(2))});
    // An empty index list returns a spec equal to the original.
    EXPECT_EQ(*s.with_inverted_axes({}), s);
    // Index 0 listed twice still ends outgoing, so a repeated index does not flip the edge back.
    auto once = *s.with_inverted_axes({0, 0});
    EXPECT_TRUE(once.edges()[0].is_outgoing());
    auto two = *s.with_inverted_axes({0, 1});
    for (const Edge &e : two.edges()) EXPECT_TRUE(e.is_outgoing());
    // Only directions change, so the OM configurations stay the same as the original's.
    EXPECT_EQ(two.om_configs(), s.om_configs());
    auto bad = s.with_inverted_axes({0, 5, 7});
    ASSERT_FALSE(bad);
    // Of the out-of-range indices 5 and 7, the error names 5, together with the edge count 3.
    EXPECT_EQ(bad.error(), MorvexError::index_out_of_bounds(5, 3));
}

TEST(ContractionTest, LengthsMustAgree) {
    // The axis lists are kept as given.
    EXPECT_EQ(Contraction::make({2}, {0}).axes_a(), (std::vector<std::uint64_t>{2}));
    // Two empty axis lists are a valid contraction.
    EXPECT_NO_THROW(Contraction::make({}, {}));
    try {
        // Unequal lengths throw FatalError instead of returning a Result. The message names both
        // lengths, left first.
        Contraction::make({1, 2}, {0});
        FAIL();
    } catch (const FatalError &e) {
        EXPECT_NE(std::string(e.what()).find("Contraction axes must have same length"), std::string::npos);
        EXPECT_NE(std::string(e.what()).find("left: 2, right: 1"), std::string::npos);
    }
}

namespace {
// Creates any missing parent directories and then writes the text. std::ofstream truncates, so
// each call replaces the file's earlier contents.
void write_file(const std::filesystem::path &p, const std::string &text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
}
} // namespace

TEST(MemoryBudget, CgroupHeadroomIsTheLeastOverTheCgroupAndItsParents) {
    // The process id keeps the directory unique to this run, and any leftover tree is removed
    // before use.
    const auto root = std::filesystem::temp_directory_path() / ("morvex-cgroup-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root);
    const auto proc = root / "proc-cgroup";
    const auto fs = root / "fs";
    auto headroom = [&](const std::string &cgroup_file) {
        write_file(proc, cgroup_file);
        return memory::cgroup_headroom(proc.c_str(), fs.c_str());
    };
    // v2: limit 1,000,000 with 400,000 used of which 100,000 is reclaimable file cache; the parent
    // sets no limit ("max").
    write_file(fs / "a/b/memory.max", "1000000\n");
    write_file(fs / "a/b/memory.current", "400000\n");
    write_file(fs / "a/b/memory.stat", "anon 300000\ninactive_file 100000\nactive_file 0\n");
    write_file(fs / "a/memory.max", "max\n");
    // 1000000 minus (400000 used minus 100000 inactive file cache) gives 700000. The parent's
    // "max" adds no bound.
    EXPECT_EQ(headroom("0::/a/b\n"), 700000u);
    // A parent with less room wins.
    write_file(fs / "a/memory.max", "900000\n");
    write_file(fs / "a/memory.current", "850000\n");
    // The parent has 900000 minus 850000, which is 50000 of room and has no stat file to subtract.
    // That is less than the child's 700000, so 50000 is returned.
    EXPECT_EQ(headroom("0::/a/b\n"), 50000u);
    // Usage above the limit leaves nothing.
    write_file(fs / "a/memory.current", "950000\n");
    // The parent's usage of 950000 exceeds its 900000 limit, and the headroom is clamped to zero
    // instead of wrapping.
    EXPECT_EQ(headroom("0::/a/b\n"), 0u);
    // v1, beside other controllers; the root's "no limit" value counts as none.
    write_file(fs / "memory/x/memory.limit_in_bytes", "5000000\n");
    write_file(fs / "memory/x/memory.usage_in_bytes", "1000000\n");
    write_file(fs / "memory/x/memory.stat", "cache 0\ntotal_inactive_file 250000\n");
    write_file(fs / "memory/memory.limit_in_bytes", "9223372036854771712\n");
    // Only the line naming the memory controller is used. Its path /x is looked up under
    // fs/memory, which gives 5000000 minus (1000000 minus 250000) = 4250000.
    EXPECT_EQ(headroom("5:cpu,cpuacct:/\n4:memory:/x\n0::/\n"), 4250000u);
    // v2 mounted beside v1 hierarchies, as "unified".
    write_file(fs / "unified/u/memory.max", "3000\n");
    write_file(fs / "unified/u/memory.current", "1000\n");
    // /u has no directory directly under fs, so it is found under fs/unified: 3000 minus 1000
    // gives 2000.
    EXPECT_EQ(headroom("0::/u\n"), 2000u);
    // No limit anywhere, or nothing readable: no bound.
    EXPECT_EQ(headroom("0::/nowhere\n"), SIZE_MAX);
    // A process cgroup file that cannot be read also yields SIZE_MAX.
    EXPECT_EQ(memory::cgroup_headroom((root / "missing").c_str(), fs.c_str()), SIZE_MAX);
    std::filesystem::remove_all(root);
}

TEST(MemoryBudget, UnboundedPiecesAndSmallPeaks) {
    // Without limits of its own the test process's budget is what the machine has available. That
    // moves between two reads while other processes run, so the comparison allows some slack.
    EXPECT_GT(memory::available_bytes(), 0u);
    // Both reads of available memory can differ, so the budget is allowed up to 256 MiB above the
    // second read.
    const std::size_t budget = memory_budget();
    EXPECT_LE(budget, memory::available_bytes() + (std::size_t{256} << 20));
    // A peak of exactly UNBUDGETED_BYTES passes without a budget check failing.
    EXPECT_NO_THROW(check_peak("a small call", UNBUDGETED_BYTES));
    try {
        check_peak("an impossible call", SIZE_MAX);
        FAIL();
    } catch (const OutOfMemory &e) {
        // rfind at position 0 tests for a prefix. The message starts with the call's name and the
        // full byte count, and the budget figure that follows is not pinned.
        EXPECT_EQ(std::string(e.what()).rfind("an impossible call needs 18446744073709551615 bytes, more than the "
                                              "memory budget of ",
                                              0),
                  0u);
    }
    try {
        // A std::bad_alloc thrown by the wrapped callable comes back as OutOfMemory naming the
        // call.
        naming_allocation_failure("a failing call", []() -> int { throw std::bad_alloc(); });
        FAIL();
    } catch (const OutOfMemory &e) {
        EXPECT_EQ(std::string(e.what()).rfind("a failing call ran out of memory (memory budget ", 0), 0u);
    }
    // The rule is the one check_peak applies.
    EXPECT_TRUE(is_small_peak(UNBUDGETED_BYTES));
    EXPECT_FALSE(is_small_peak(UNBUDGETED_BYTES + 1));
}
