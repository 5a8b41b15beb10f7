// The recoupling engine's parts against identities that neither it nor the dense path is built
// from: the orthogonality of 6j symbols, the Biedenharn-Elliott identity (the pentagon of
// F-moves), and the relations of the symmetric group on products of exchange steps (a step
// undone by itself, the braid relation, far steps commuting, two words of one permutation).
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "primitives/wigner6j.hpp"
#include "recoupling/fusion_moves.hpp"

using namespace morvex;
using namespace morvex::recoupling;

namespace {

// The doubled spins x with x <= max that close triangles with (a, b) and with (c, d).
std::vector<int> between(int a, int b, int c, int d) {
    std::vector<int> out;
    for (int x = std::max(std::abs(a - b), std::abs(c - d)); x <= std::min(a + b, c + d); x += 2) out.push_back(x);
    return out;
}

// (-1)^(x/2) for an even doubled x.
double sign_of(int x) { return (x / 2) % 2 == 0 ? 1.0 : -1.0; }

} // namespace

// sum_x (2x+1)(2f+1) {a b x; c d f} {a b x; c d f'} = delta(f, f'), over a table of arguments up
// to 2j = 60.
TEST(SixJIdentities, Orthogonality) {
    const int cases[][4] = {{2, 2, 2, 2}, {3, 5, 4, 6}, {10, 12, 8, 14}, {31, 45, 20, 50}, {60, 60, 60, 60}};
    for (const auto &t : cases) {
        const int a = t[0], b = t[1], c = t[2], d = t[3];
        const std::vector<int> xs = between(a, b, c, d), fs = between(a, d, c, b);
        for (int f : fs)
            for (int g : fs) {
                double sum = 0.0;
                for (int x : xs) sum += (x + 1) * wigner_6j(a, b, x, c, d, f) * wigner_6j(a, b, x, c, d, g);
                EXPECT_NEAR(sum * (f + 1), f == g ? 1.0 : 0.0, 1e-13) << a << " " << b << " " << c << " " << d;
            }
    }
}

// sum_x (-1)^(S+x) (2x+1) {a b x; c d p} {c d x; e f q} {e f x; b a r} = {p q r; e a d} {p q r; f b c},
// S the sum of the nine spins: the pentagon of F-moves, over random admissible arguments.
TEST(SixJIdentities, BiedenharnElliott) {
    std::mt19937 rng(11);
    std::size_t checked = 0;
    for (int trial = 0; trial < 3000 && checked < 300; ++trial) {
        std::uniform_int_distribution<int> d(0, trial < 1500 ? 8 : 24);
        const int a = d(rng), b = d(rng), c = d(rng), dd = d(rng), e = d(rng), f = d(rng);
        const auto ps = between(a, dd, b, c), qs = between(c, f, e, dd), rs = between(e, a, b, f);
        if (ps.empty() || qs.empty() || rs.empty()) continue;
        const int p = ps[rng() % ps.size()], q = qs[rng() % qs.size()], r = rs[rng() % rs.size()];
        const double right = wigner_6j(p, q, r, e, a, dd) * wigner_6j(p, q, r, f, b, c);
        double left = 0.0, scale = std::fabs(right);
        const int total = a + b + c + dd + e + f + p + q + r;
        if (total % 2 != 0) continue;
        for (int x = 0; x <= 60; ++x) {
            const double term =
                wigner_6j(a, b, x, c, dd, p) * wigner_6j(c, dd, x, e, f, q) * wigner_6j(e, f, x, b, a, r);
            if (term == 0.0) continue;
            left += sign_of(total + x) * (x + 1) * term;
            scale = std::max(scale, std::fabs((x + 1) * term));
        }
        if (scale == 0.0) continue;
        EXPECT_NEAR(left, right, 1e-14 * std::max(1.0, scale))
            << a << " " << b << " " << c << " " << dd << " " << e << " " << f << " " << p << " " << q << " " << r;
        checked += right != 0.0;
    }
    EXPECT_GE(checked, 100u);
}

namespace {

using Matrix = std::vector<std::vector<double>>;

Matrix identity(std::size_t n) {
    Matrix m(n, std::vector<double>(n, 0.0));
    for (std::size_t i = 0; i < n; ++i) m[i][i] = 1.0;
    return m;
}

// The product T_(w_1) T_(w_2) ... of the exchange steps at positions `word`, starting from the
// spin list `spins`: rows the configurations of `spins`, columns those of the final order.
Matrix product(std::vector<std::int32_t> spins, const std::vector<std::size_t> &word) {
    auto before = ConfigTable::of(spins);
    Matrix m = identity(before->size());
    for (std::size_t i : word) {
        std::swap(spins[i], spins[i + 1]);
        auto after = ConfigTable::of(spins);
        const ExchangeStep step = exchange_step(*before, *after, i);
        Matrix next(m.size(), std::vector<double>(after->size(), 0.0));
        for (std::size_t r = 0; r < m.size(); ++r)
            for (std::size_t a = 0; a < before->size(); ++a)
                for (std::uint32_t e = step.start[a]; e < step.start[a + 1]; ++e)
                    next[r][step.column[e]] += m[r][a] * step.coefficient[e];
        m = std::move(next);
        before = std::move(after);
    }
    return m;
}

double distance(const Matrix &x, const Matrix &y) {
    double d = 0.0;
    for (std::size_t r = 0; r < x.size(); ++r)
        for (std::size_t c = 0; c < x[r].size(); ++c) d = std::max(d, std::fabs(x[r][c] - y[r][c]));
    return d;
}

} // namespace

// Products of exchange steps depend on the permutation alone: the relations of the symmetric
// group hold on them, on spin lists of mixed spins and directions' worth of configurations.
TEST(ExchangeSteps, RelationsOfTheSymmetricGroup) {
    const std::vector<std::vector<std::int32_t>> lists = {
        {1, 1, 1, 1, 1, 1}, {2, 3, 1, 4, 2}, {4, 4, 4, 4, 4}, {1, 2, 3, 2, 1, 3}, {6, 5, 3, 4, 2, 6}};
    for (const auto &s : lists) {
        const std::size_t n = s.size(), om = ConfigTable::of(s)->size();
        SCOPED_TRACE(::testing::PrintToString(s));
        ASSERT_GT(om, 1u);
        for (std::size_t i = 0; i + 1 < n; ++i) {
            EXPECT_LE(distance(product(s, {i, i}), identity(om)), 1e-13) << "step " << i << " twice";
            if (i + 2 < n) {
                EXPECT_LE(distance(product(s, {i, i + 1, i}), product(s, {i + 1, i, i + 1})), 1e-13)
                    << "braid at " << i;
            }
            for (std::size_t j = i + 2; j + 1 < n; ++j)
                EXPECT_LE(distance(product(s, {i, j}), product(s, {j, i})), 1e-13) << "far steps " << i << ", " << j;
        }
        // The reversal as two different words: the bubble sort's, and by insertion from the right.
        std::vector<std::uint64_t> reversal(n);
        for (std::size_t j = 0; j < n; ++j) reversal[j] = n - 1 - j;
        std::vector<std::size_t> insertion;
        for (std::size_t k = n - 1; k-- > 0;)
            for (std::size_t i = k; i + 1 < n; ++i) insertion.push_back(i);
        EXPECT_LE(distance(product(s, exchange_positions(reversal)), product(s, insertion)), 1e-13);
    }
}
