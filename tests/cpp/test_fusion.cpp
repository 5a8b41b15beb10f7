// Three-edge CG tensors, fusion-tree tensors and the contraction that chains them: promised
// entries bit for bit, orthonormality and completeness over tables of spins, the chaining
// identity, and the errors with their messages.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "bases/canonical_basis.hpp"
#include "core/om_basis.hpp"
#include "reference/atomic.hpp"
#include "reference/fusion_chain.hpp"

using namespace morvex;

namespace {

using Shape = std::vector<std::size_t>;

// Compares doubles by their bit patterns, so -0.0 against +0.0 and any last-place difference count
// as a mismatch.
std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

// Every edge is incoming, with the given doubled spin.
std::vector<Edge> edges_of(std::initializer_list<int> doubled) {
    std::vector<Edge> e;
    for (int s : doubled) e.push_back(Edge::incoming(Spin::unchecked(s)));
    return e;
}

OmConfig config(std::initializer_list<int> doubled) {
    OmConfig c;
    for (int s : doubled) c.push_back(Spin::unchecked(s));
    return c;
}

// Row-major flat index of a multi-index.
std::size_t flat(const Shape &shape, const std::vector<std::size_t> &idx) {
    // Row-major accumulation: for shape {2, 2, 3} and index {1, 0, 1}, f = (1*2 + 0)*3 + 1 = 7.
    std::size_t f = 0, i = 0;
    for (std::size_t k : idx) f = f * shape[i++] + k;
    return f;
}

// One promised entry: its multi-index and its exact value.
struct Entry {
    std::vector<std::size_t> at;
    double value;
};

// The tensor has the shape, the listed entries bit for bit, and +0.0 everywhere else.
void expect_entries(const Tensor &t, const Shape &shape, std::initializer_list<Entry> entries) {
    ASSERT_EQ(t.shape, shape);
    // Starts from all +0.0 and overwrites the listed positions, so any unlisted non-zero or -0.0
    // entry fails.
    std::vector<double> want(t.size(), 0.0);
    for (const Entry &e : entries) want[flat(shape, e.at)] = e.value;
    for (std::size_t i = 0; i < t.size(); ++i) EXPECT_EQ(bits(t.data()[i]), bits(want[i])) << "flat index " << i;
}

Tensor random_tensor(Shape shape, std::mt19937 &rng) {
    // Draws uniform values in [-1, 1). The generator is shared, so the values depend on the order
    // of calls.
    Tensor t = Tensor::zeros(std::move(shape));
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (std::size_t i = 0; i < t.size(); ++i) t.data()[i] = u(rng);
    return t;
}

// The last-axis/first-axis contraction as the plain i, j, k triple loop.
std::vector<double> plain_contraction(const Tensor &a, const Tensor &b) {
    // K is a's last axis, M is the product of a's other axes and N is the product of b's axes
    // after the first. The sum runs k upward, an order the bitwise comparisons depend on.
    const std::size_t K = a.shape.back();
    std::size_t M = 1, N = 1;
    for (std::size_t i = 0; i + 1 < a.rank(); ++i) M *= a.shape[i];
    for (std::size_t i = 1; i < b.rank(); ++i) N *= b.shape[i];
    std::vector<double> out(M * N);
    for (std::size_t i = 0; i < M; ++i)
        for (std::size_t j = 0; j < N; ++j) {
            double sum = 0.0;
            for (std::size_t k = 0; k < K; ++k) sum += a.data()[i * K + k] * b.data()[k * N + j];
            out[i * N + j] = sum;
        }
    return out;
}

// Largest deviation from the identity of the Gram matrix of the columns of t, viewed as a
// [rows, cols] matrix. Accumulated row by row over the non-zero entries, since CG tensors are
// sparse.
double gram_deviation(const double *t, std::size_t rows, std::size_t cols) {
    // gram[a*cols + b] accumulates the dot product of columns a and b.
    std::vector<double> gram(cols * cols, 0.0);
    std::vector<std::size_t> nz;
    for (std::size_t r = 0; r < rows; ++r) {
        // Collects the non-zero columns of the row, so that only their pairwise products are
        // added.
        nz.clear();
        for (std::size_t c = 0; c < cols; ++c)
            if (t[r * cols + c] != 0.0) nz.push_back(c);
        for (std::size_t a : nz)
            for (std::size_t b : nz) gram[a * cols + b] += t[r * cols + a] * t[r * cols + b];
    }
    double worst = 0.0;
    // The worst absolute deviation covers diagonal entries against 1 and off-diagonal entries
    // against 0.
    for (std::size_t a = 0; a < cols; ++a)
        for (std::size_t b = 0; b < cols; ++b)
            worst = std::fmax(worst, std::fabs(gram[a * cols + b] - (a == b ? 1.0 : 0.0)));
    return worst;
}

} // namespace

TEST(Cg3, PromisedTensors) {
    // build_cg3 takes three doubled spins and returns shape {a+1, b+1, c+1}. Values just below 1,
    // such as 0.9999999999999999, are pinned to the last bit.
    expect_entries(build_cg3(1, 1, 2), {2, 2, 3},
                   {{{0, 0, 0}, 0.9999999999999999},
                    {{0, 1, 1}, 0.7071067811865475},
                    {{1, 0, 1}, 0.7071067811865475},
                    {{1, 1, 2}, 0.9999999999999999}});
    expect_entries(build_cg3(1, 1, 0), {2, 2, 1}, {{{0, 1, 0}, -0.7071067811865476}, {{1, 0, 0}, 0.7071067811865476}});
    expect_entries(build_cg3(2, 1, 1), {3, 2, 2},
                   {{{0, 1, 0}, -0.816496580927726},
                    {{1, 0, 0}, 0.5773502691896258},
                    {{1, 1, 1}, -0.5773502691896258},
                    {{2, 0, 1}, 0.816496580927726}});
    expect_entries(build_cg3(0, 2, 2), {1, 3, 3}, {{{0, 0, 0}, 1.0}, {{0, 1, 1}, 1.0}, {{0, 2, 2}, 1.0}});
    // Doubled 1 and 1 cannot couple to 4, so the tensor keeps its shape and every entry is +0.0.
    expect_entries(build_cg3(1, 1, 4), {2, 2, 5}, {});
    expect_entries(build_cg3(2, 2, 3), {3, 3, 4}, {}); // odd doubled sum
}

TEST(Cg3, ColumnsAreOrthonormal) {
    // Includes couplings where the plain formula overflows (j = 26.5) or is out of its range.
    const int triples[][3] = {{1, 1, 2},     {2, 2, 0},   {2, 2, 4},    {3, 4, 5},       {10, 7, 5},   {20, 20, 40},
                              {53, 53, 106}, {53, 53, 0}, {53, 54, 53}, {100, 100, 100}, {200, 1, 199}};
    for (const auto &t : triples) {
        // Each tensor is viewed as a [(a+1)(b+1), c+1] matrix, whose c+1 columns must be
        // orthonormal.
        const Tensor c = build_cg3(t[0], t[1], t[2]);
        EXPECT_LT(gram_deviation(c.data(), c.shape[0] * c.shape[1], c.shape[2]), 1e-13)
            << t[0] << " " << t[1] << " " << t[2];
    }
}

TEST(Cg3, CouplingsOfTwoSpinsAreComplete) {
    // Stacking the tensors of every allowed J side by side gives a square orthogonal matrix:
    // its rows are orthonormal too, which fails if an entry lands at a wrong position.
    const int pairs[][2] = {{1, 1}, {2, 1}, {3, 4}, {10, 7}, {12, 12}};
    for (const auto &p : pairs) {
        // The row count is the product of the two dimensions; for {1, 1} it is 4.
        const std::size_t rows = static_cast<std::size_t>((p[0] + 1) * (p[1] + 1));
        std::vector<double> u(rows * rows, 0.0);
        std::size_t col = 0;
        // J steps by two from |a-b| to a+b, and each J adds J+1 columns. For {1, 1}, J = 0 gives 1
        // column and J = 2 gives 3, which makes 4.
        for (int J = std::abs(p[0] - p[1]); J <= p[0] + p[1]; J += 2) {
            const Tensor c = build_cg3(p[0], p[1], J);
            for (std::size_t r = 0; r < rows; ++r)
                for (std::size_t k = 0; k <= static_cast<std::size_t>(J); ++k)
                    u[r * rows + col + k] = c.data()[r * (J + 1) + k];
            col += static_cast<std::size_t>(J) + 1;
        }
        // The number of stacked columns must equal the row count, or the matrix would not be
        // square.
        ASSERT_EQ(col, rows);
        // Checking the columns of the transpose checks the rows of u.
        std::vector<double> ut(rows * rows);
        for (std::size_t r = 0; r < rows; ++r)
            for (std::size_t c = 0; c < rows; ++c) ut[c * rows + r] = u[r * rows + c];
        EXPECT_LT(gram_deviation(u.data(), rows, rows), 1e-13) << p[0] << " " << p[1];
        EXPECT_LT(gram_deviation(ut.data(), rows, rows), 1e-13) << p[0] << " " << p[1];
    }
}

TEST(ContractLastFirst, EqualsThePlainTripleLoop) {
    std::mt19937 rng(7);
    // The cases include axes of length 0 (an empty sum, or no rows) and of length 1, with ranks up
    // to three on either side.
    const Shape cases[][2] = {{{3}, {3}},          {{2, 5}, {5, 4}}, {{2, 3, 4}, {4, 3, 2}}, {{1, 7}, {7, 1}},
                              {{4, 1}, {1, 6, 2}}, {{3, 0}, {0, 2}}, {{0, 2}, {2, 3}},       {{2, 2, 33}, {33, 17}}};
    for (const auto &c : cases) {
        const Tensor a = random_tensor(c[0], rng), b = random_tensor(c[1], rng);
        Result<Tensor> out = contract_last_first(a, b);
        ASSERT_TRUE(out);
        // The expected shape is a without its last axis followed by b without its first.
        Shape want(c[0].begin(), c[0].end() - 1);
        want.insert(want.end(), c[1].begin() + 1, c[1].end());
        EXPECT_EQ(out->shape, want);
        const std::vector<double> plain = plain_contraction(a, b);
        ASSERT_EQ(out->size(), plain.size());
        // Bitwise agreement requires the same k-ascending summation order as the triple loop.
        for (std::size_t i = 0; i < plain.size(); ++i) EXPECT_EQ(bits(out->data()[i]), bits(plain[i]));
    }
}

TEST(ContractLastFirst, Errors) {
    // The cases cover a rank-0 tensor on either side, and a's last axis against b's first axis,
    // whose sizes appear in that order in the message (3 vs 2).
    const Tensor scalar = Tensor::zeros({}), v3 = Tensor::zeros({3}), m23 = Tensor::zeros({2, 3});
    struct Case {
        const Tensor &a, &b;
        const char *message;
    };
    const Case cases[] = {
        {scalar, v3, "Invalid contraction: Cannot contract scalar tensors"},
        {v3, scalar, "Invalid contraction: Cannot contract scalar tensors"},
        {m23, m23, "Invalid contraction: Incompatible contraction dimensions: 3 vs 2"},
        {v3, m23, "Invalid contraction: Incompatible contraction dimensions: 3 vs 2"},
    };
    for (const Case &c : cases) {
        Result<Tensor> r = contract_last_first(c.a, c.b);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), ErrorKind::InvalidContraction);
        EXPECT_EQ(r.error().message(), c.message);
    }
}

TEST(FusionTree, PromisedTrees) {
    // s is 1/sqrt(2) as a double.
    const double s = 0.7071067811865476;
    // Config {0, 1}: the first two spin-1/2 edges couple to 0, then with the third to 1/2. The
    // shape is four axes of length 2.
    auto singlet = build_fusion_tree_recursive(edges_of({1, 1, 1, 1}), config({0, 1}));
    ASSERT_TRUE(singlet);
    expect_entries(*singlet, {2, 2, 2, 2},
                   {{{0, 1, 0, 0}, -s}, {{0, 1, 1, 1}, -s}, {{1, 0, 0, 0}, s}, {{1, 0, 1, 1}, s}});

    // Config {2, 1} couples the first pair to spin 1 before coupling down to 1/2, which spreads
    // the weight over six entries.
    auto triplet = build_fusion_tree_recursive(edges_of({1, 1, 1, 1}), config({2, 1}));
    ASSERT_TRUE(triplet);
    expect_entries(*triplet, {2, 2, 2, 2},
                   {{{0, 0, 1, 0}, -0.8164965809277259},
                    {{1, 1, 0, 1}, 0.8164965809277259},
                    {{0, 1, 0, 0}, 0.408248290463863},
                    {{1, 0, 0, 0}, 0.408248290463863},
                    {{0, 1, 1, 1}, -0.408248290463863},
                    {{1, 0, 1, 1}, -0.408248290463863}});

    auto spin1 = build_fusion_tree_recursive(edges_of({2, 2, 2, 2}), config({2, 2}));
    ASSERT_TRUE(spin1);
    EXPECT_EQ(spin1->shape, (Shape{3, 3, 3, 3}));
}

TEST(FusionTree, IgnoresLastSpinAndDirections) {
    // The four-edge tree reads only the first two config entries and the first three edges. The
    // last spin, the extra config entry and the directions all leave it bit-identical, so the
    // final axis follows the last config entry used, not the last edge.
    auto base = build_fusion_tree_recursive(edges_of({2, 1, 3, 2}), config({1, 2}));
    std::vector<Edge> other = edges_of({2, 1, 3, 6});
    other[0].dir = Direction::Outgoing;
    other[2].dir = Direction::Outgoing;
    auto changed = build_fusion_tree_recursive(other, config({1, 2, 7}));
    ASSERT_TRUE(base && changed);
    ASSERT_EQ(base->shape, changed->shape);
    for (std::size_t i = 0; i < base->size(); ++i) EXPECT_EQ(bits(base->data()[i]), bits(changed->data()[i]));
}

TEST(FusionTree, FiveEdgesAreFourEdgesTimesCg3) {
    // Doubled 1, 2, 3, 2 and 2 give edge dimensions 2, 3, 4, 3 and 3.
    const std::vector<Edge> five = edges_of({1, 2, 3, 2, 2});
    const OmConfigs configs = *enumerate_alpha({five[0].j, five[1].j, five[2].j, five[3].j, five[4].j});
    for (const std::span<const Spin> alpha : configs) {
        // Each five-edge tree must equal the four-edge tree for the first two entries, with its
        // last axis (alpha[1]+1) contracted against a CG3 vertex that couples alpha[1] with the
        // fourth edge's spin 1 to alpha[2].
        auto tree5 = build_fusion_tree_recursive(five, alpha);
        auto tree4 = build_fusion_tree_recursive(edges_of({1, 2, 3, 2}), OmConfig{alpha[0], alpha[1]});
        ASSERT_TRUE(tree5 && tree4);
        const Tensor vertex = build_cg3(alpha[1].twice(), 2, alpha[2].twice());
        const std::vector<double> want = plain_contraction(*tree4, vertex);
        // The trailing axis is alpha[2]+1. alpha[2] equals the last spin, so this is 3.
        EXPECT_EQ(tree5->shape, (Shape{2, 3, 4, 3, static_cast<std::size_t>(alpha[2].twice()) + 1}));
        ASSERT_EQ(tree5->size(), want.size());
        for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(bits(tree5->data()[i]), bits(want[i]));
    }
}

TEST(FusionTree, TreesOfAllConfigurationsAreOrthonormal) {
    // For a spin list, the trees of all its OM configurations, each reshaped to
    // [d_0 ... d_{n-2}, d_last], together have orthonormal columns.
    const std::vector<std::vector<int>> lists = {
        {1, 1, 1, 1}, {2, 2, 2, 2}, {1, 2, 3, 2}, {2, 1, 2, 1, 2}, {3, 3, 2, 2, 4}};
    for (const auto &list : lists) {
        std::vector<Edge> edges;
        std::vector<Spin> spins;
        for (int s : list) {
            edges.push_back(Edge::incoming(Spin::unchecked(s)));
            spins.push_back(Spin::unchecked(s));
        }
        const OmConfigs configs = *enumerate_alpha(spins);
        ASSERT_FALSE(configs.empty());
        // The final axis length comes from the last spin, which each configuration's last entry
        // equals.
        const std::size_t last = static_cast<std::size_t>(list.back()) + 1;
        std::size_t rows = 1;
        // rows is the product of all edge dimensions except the last.
        for (std::size_t i = 0; i + 1 < list.size(); ++i) rows *= static_cast<std::size_t>(list[i]) + 1;
        // Each configuration contributes a block of last columns, placed side by side.
        const std::size_t cols = configs.size() * last;
        std::vector<double> u(rows * cols);
        for (std::size_t c = 0; c < configs.size(); ++c) {
            auto tree = build_fusion_tree_recursive(edges, configs[c]);
            ASSERT_TRUE(tree);
            ASSERT_EQ(tree->size(), rows * last);
            for (std::size_t r = 0; r < rows; ++r)
                for (std::size_t k = 0; k < last; ++k) u[r * cols + c * last + k] = tree->data()[r * last + k];
        }
        // The tolerance is tighter than in the CG3 checks: 1e-14 instead of 1e-13.
        EXPECT_LT(gram_deviation(u.data(), rows, cols), 1e-14) << list.size() << " edges";
    }
}

TEST(FusionTree, FewerThanFourEdgesIsAnError) {
    // Edge counts of 0, 1 and 3 are refused, whatever the configuration. The message names the
    // count through str_cat.
    for (std::size_t n : {0u, 1u, 3u}) {
        std::vector<Edge> edges(n, Edge::incoming(Spin::unchecked(2)));
        auto r = build_fusion_tree_recursive(edges, config({2, 2}));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), ErrorKind::InvalidCGTSpec);
        EXPECT_EQ(r.error().message(),
                  str_cat("Invalid CG specification: build_fusion_tree_recursive requires n >= 4, got n = ", n));
    }
}
