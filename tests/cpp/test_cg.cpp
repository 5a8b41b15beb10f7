// Clebsch-Gordan coefficients: the promised values bit for bit, selection-rule zeros, the memo,
// and accuracy against exact rationals computed here by a plain independent evaluation.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <cmath>
#include <cstdint>
#include <gmp.h>
#include <random>
#include <vector>

#include "core/interrupt.hpp"
#include "error/error.hpp"
#include "primitives/cg.hpp"
#include "primitives/cg_eval.hpp"

using namespace morvex;

namespace {

struct Args {
    int j1, m1, j2, m2, J, M; // all doubled
};

double cg(const Args &a) { return clebsch_gordan(a.j1, a.m1, a.j2, a.m2, a.J, a.M); }

std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

// An owned mpq_t.
struct Q {
    mpq_t v;
    Q() { mpq_init(v); }
    ~Q() { mpq_clear(v); }
    Q(const Q &) = delete;
    Q &operator=(const Q &) = delete;
};

void set_factorial(mpz_t out, long n) { mpz_fac_ui(out, static_cast<unsigned long>(n)); }

// The square of the coefficient and the sign of Racah's sum, by the textbook route: every term of
// the sum as its own rational, added in mpq. Slow, plain, and sharing nothing with the library.
void exact_square(const Args &a, mpq_t square, int &sign) {
    const long t1 = (a.j1 + a.j2 - a.J) / 2, t2 = (a.j1 - a.j2 + a.J) / 2, t3 = (-a.j1 + a.j2 + a.J) / 2;
    const long t4 = (a.j1 + a.j2 + a.J) / 2 + 1;
    const long jm1 = (a.j1 - a.m1) / 2, jp1 = (a.j1 + a.m1) / 2, jm2 = (a.j2 - a.m2) / 2, jp2 = (a.j2 + a.m2) / 2;
    const long JpM = (a.J + a.M) / 2, JmM = (a.J - a.M) / 2;
    const long s1 = (a.J - a.j2 + a.m1) / 2, s2 = (a.J - a.j1 - a.m2) / 2;
    mpz_t f, num, den;
    mpz_inits(f, num, den, nullptr);
    Q sum, term;
    for (long k = 0; k <= t1; ++k) {
        if (jm1 - k < 0 || jp2 - k < 0 || s1 + k < 0 || s2 + k < 0) continue;
        mpz_set_ui(den, 1);
        for (long x : {k, t1 - k, jm1 - k, jp2 - k, s1 + k, s2 + k}) {
            set_factorial(f, x);
            mpz_mul(den, den, f);
        }
        mpz_set_si(num, k % 2 == 0 ? 1 : -1);
        mpq_set_num(term.v, num);
        mpq_set_den(term.v, den);
        mpq_canonicalize(term.v);
        mpq_add(sum.v, sum.v, term.v);
    }
    sign = mpq_sgn(sum.v);
    mpz_set_ui(num, static_cast<unsigned long>(a.J + 1));
    mpz_set_ui(den, 1);
    for (long x : {t1, t2, t3, JpM, JmM, jm1, jp1, jm2, jp2}) {
        set_factorial(f, x);
        mpz_mul(num, num, f);
    }
    set_factorial(f, t4);
    mpz_mul(den, den, f);
    mpq_set_num(square, num);
    mpq_set_den(square, den);
    mpq_canonicalize(square);
    mpq_mul(square, square, sum.v);
    mpq_mul(square, square, sum.v);
    mpz_clears(f, num, den, nullptr);
}

// The gap to the next binary64 toward zero; the smallest subnormal at zero.
double spacing_below(double x) {
    double gap = x - std::nextafter(x, 0.0);
    return gap > 0.0 ? gap : std::nextafter(0.0, 1.0);
}

// Whether d lies within `ulps` ulp (at most 2) of the coefficient whose square is `square`, its
// sign given apart. g is the finest binary64 spacing on [|d| - 2 ulp, |d|], at most the ulp of d
// and of every value within 2g of it; the test is (|d| - ulps g)^2 <= x^2 <= (|d| + ulps g)^2 in
// exact rationals.
::testing::AssertionResult within_ulps(const Args &a, double d, const mpq_t square, int sign, double ulps) {
    auto label = [&] {
        return str_cat("(", a.j1, ", ", a.m1, ", ", a.j2, ", ", a.m2, ", ", a.J, ", ", a.M, ") -> ", d);
    };
    if (!std::isfinite(d)) return ::testing::AssertionFailure() << label() << " is not finite";
    if (sign == 0) {
        if (bits(d) != 0) return ::testing::AssertionFailure() << label() << " but the coefficient is exactly 0";
        return ::testing::AssertionSuccess();
    }
    if (d != 0.0 && (d > 0) != (sign > 0)) return ::testing::AssertionFailure() << label() << " has the wrong sign";
    const double ad = std::fabs(d);
    const double g = spacing_below(std::fmax(ad - 2.0 * spacing_below(ad), 0.0));
    Q lo, hi, t, w;
    mpq_set_d(t.v, g);
    mpq_set_d(w.v, ulps);
    mpq_mul(t.v, t.v, w.v);
    mpq_set_d(lo.v, ad);
    mpq_sub(lo.v, lo.v, t.v);
    if (mpq_sgn(lo.v) < 0) mpq_set_ui(lo.v, 0, 1);
    mpq_set_d(hi.v, ad);
    mpq_add(hi.v, hi.v, t.v);
    mpq_mul(lo.v, lo.v, lo.v);
    mpq_mul(hi.v, hi.v, hi.v);
    if (mpq_cmp(lo.v, square) > 0 || mpq_cmp(square, hi.v) > 0)
        return ::testing::AssertionFailure()
               << label() << " is more than " << ulps << " ulp from sqrt(" << mpq_get_d(square) << ")";
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult within_two_ulp(const Args &a, double d, const mpq_t square, int sign) {
    return within_ulps(a, d, square, sign, 2.0);
}

::testing::AssertionResult accurate(const Args &a) {
    Q square;
    int sign = 0;
    exact_square(a, square.v, sign);
    return within_two_ulp(a, cg(a), square.v, sign);
}

// Every allowed coefficient of j1 x j2 -> J for the given doubled spins.
template <class F>
void for_each_m(int j1, int j2, int J, F f) {
    for (int m1 = -j1; m1 <= j1; m1 += 2)
        for (int m2 = -j2; m2 <= j2; m2 += 2)
            if (std::abs(m1 + m2) <= J) f(Args{j1, m1, j2, m2, J, m1 + m2});
}

} // namespace

TEST(ClebschGordan, PromisedValuesBitForBit) {
    struct Case {
        Args a;
        double want;
    };
    const Case cases[] = {
        {{1, 1, 1, -1, 0, 0}, 0.7071067811865476},
        {{1, -1, 1, 1, 0, 0}, -0.7071067811865476},
        {{1, 1, 1, -1, 2, 0}, 0.7071067811865475},
        {{1, 1, 1, 1, 2, 2}, 0.9999999999999999},
        {{2, 0, 1, 1, 1, 1}, -0.5773502691896258},
        {{2, 2, 1, -1, 1, 1}, 0.816496580927726},
        {{0, 0, 3, 1, 3, 1}, 1.0},
        {{3, 1, 0, 0, 3, 1}, 1.0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(bits(cg(c.a)), bits(c.want))
            << c.a.j1 << " " << c.a.m1 << " " << c.a.j2 << " " << c.a.m2 << " " << c.a.J << " " << c.a.M;
    }
}

TEST(ClebschGordan, ZeroCoefficientsArePositiveZero) {
    const Args cases[] = {
        {1, 1, 1, 1, 0, 0},                                     // m1 + m2 != M
        {1, 1, 1, -1, 1, 0},                                    // odd doubled sum
        {1, 1, 1, -1, 4, 0},                                    // J above j1 + j2
        {4, 0, 1, 1, 1, 1},                                     // J below |j1 - j2|
        {1, 3, 1, -1, 2, 2},                                    // m1 = 3/2 beyond j1 = 1/2
        {2, 0, 2, 4, 4, 4},                                     // m2 beyond j2
        {2, 2, 2, 2, 2, 4},                                     // M beyond J
        {0, 2, 2, 0, 2, 2},                                     // m1 = 1 on spin 0 (not the identity)
        {-2, 0, 2, 0, 0, 0},                                    // negative spin
        {INT_MAX, INT_MAX, INT_MAX, INT_MAX, INT_MAX, INT_MAX}, // sums past 32 bits: odd
        {INT_MAX, INT_MAX, INT_MAX, -INT_MAX, 0, INT_MIN},      // m1 + m2 != M, without wrapping
        {2, 0, 2, 0, 2, 0}, // <1 0; 1 0 | 1 0>: the Racah sum cancels to exactly zero
        {6, 0, 4, 0, 4, 0}, // <3 0; 2 0 | 2 0>: likewise (j1 + j2 + J odd)
    };
    for (const Args &a : cases) EXPECT_EQ(bits(cg(a)), bits(0.0)) << a.j1 << " " << a.m1 << " " << a.J;
}

TEST(ClebschGordan, MemoReturnsTheSameBits) {
    // Fast path, exact path (cancellation), exact path (overflow), special case.
    const Args cases[] = {{7, 3, 5, -1, 6, 2}, {40, 0, 40, 0, 40, 0}, {53, 53, 53, 53, 106, 106}, {0, 0, 5, 3, 5, 3}};
    for (const Args &a : cases) {
        const double first = cg(a);
        EXPECT_EQ(bits(cg(a)), bits(first));
    }
}

TEST(ClebschGordan, TripleTableGivesTheMemoBits) {
    // Whole triples, tabulated while the memo does not hold their keys yet: small spins (spin 0
    // and forbidden triples included), then equal and unequal large spins on the binary64, scaled
    // and exact paths, where the table shares work between coefficients related by symmetry.
    std::vector<std::array<int, 3>> triples;
    for (int j1 = 0; j1 <= 6; ++j1)
        for (int j2 = 0; j2 <= 6; ++j2)
            for (int J = 0; J <= 13; ++J) triples.push_back({j1, j2, J});
    for (const std::array<int, 3> &t : std::vector<std::array<int, 3>>{
             {60, 60, 60}, {100, 100, 40}, {53, 53, 106}, {61, 59, 30}, {80, 40, 60}, {41, 39, 2}, {160, 160, 160}})
        triples.push_back(t);
    for (const auto &[j1, j2, J] : triples) {
        std::vector<std::array<int, 2>> seen;
        std::vector<double> values;
        clebsch_gordan_triple(j1, j2, J, [&](std::int32_t m1, std::int32_t m2, double v) {
            seen.push_back({m1, m2});
            values.push_back(v);
        });
        std::size_t expected = 0;
        const bool allowed = (j1 + j2 + J) % 2 == 0 && J >= std::abs(j1 - j2) && J <= j1 + j2;
        for (int m1 = -j1; m1 <= j1; m1 += 2)
            for (int m2 = -j2; m2 <= j2; m2 += 2) expected += allowed && std::abs(m1 + m2) <= J;
        ASSERT_EQ(seen.size(), expected) << j1 << " " << j2 << " " << J;
        std::vector<std::array<int, 2>> sorted = seen;
        std::sort(sorted.begin(), sorted.end());
        ASSERT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "an entry emitted twice";
        for (std::size_t i = 0; i < seen.size(); ++i) {
            const auto [m1, m2] = seen[i];
            ASSERT_EQ(bits(values[i]), bits(cg({j1, m1, j2, m2, J, m1 + m2})))
                << j1 << " " << m1 << " " << j2 << " " << m2 << " " << J;
        }
    }
}

// The binary64 formula in the operation order whose bits the library promises, for spins where
// it is finite (t4 <= 170).
double promised_formula(const Args &a) {
    auto f = [](long k) {
        if (k < 0) return 0.0;
        double r = 1.0;
        for (long i = 1; i <= k; ++i) r = static_cast<double>(i) * r;
        return r;
    };
    const double j1 = a.j1 * 0.5, m1 = a.m1 * 0.5, j2 = a.j2 * 0.5, m2 = a.m2 * 0.5, J = a.J * 0.5, M = a.M * 0.5;
    const long t1 = static_cast<long>(j1 + j2 - J), t2 = static_cast<long>(j1 - j2 + J);
    const long t3 = static_cast<long>(-j1 + j2 + J), t4 = static_cast<long>(j1 + j2 + J + 1);
    const double T = f(t1) * f(t2) * f(t3) / f(t4);
    const double P = (J + J + 1.0) * f(static_cast<long>(J + M)) * f(static_cast<long>(J - M)) *
                     f(static_cast<long>(j1 - m1)) * f(static_cast<long>(j1 + m1)) * f(static_cast<long>(j2 - m2)) *
                     f(static_cast<long>(j2 + m2));
    const long kmin = std::max({static_cast<long>(j2 - J - m1), static_cast<long>(j1 - J + m2), 0L});
    const long kmax = std::min({t1, static_cast<long>(j1 - m1), static_cast<long>(j2 + m2)});
    const long s1 = static_cast<long>(J - j2 + m1), s2 = static_cast<long>(J - j1 - m2);
    double S = 0.0;
    for (long k = kmin; k <= kmax; ++k)
        S += (k % 2 == 0 ? 1.0 : -1.0) / (f(k) * f(t1 - k) * f(static_cast<long>(j1 - m1) - k) *
                                          f(static_cast<long>(j2 + m2) - k) * f(s1 + k) * f(s2 + k));
    return (std::sqrt(T) * std::sqrt(P)) * S;
}

TEST(ClebschGordan, KeepsTheFormulasBitsWhereTheyAreAccurate) {
    // Where the promised binary64 value is comfortably within 2 ulp (1.5 here), the library
    // returns exactly those bits; everywhere it must be within 2 ulp. All spins up to 4.
    int kept = 0;
    for (int j1 = 1; j1 <= 8; ++j1)
        for (int j2 = 1; j2 <= 8; ++j2)
            for (int J = std::abs(j1 - j2); J <= j1 + j2; J += 2)
                for_each_m(j1, j2, J, [&](const Args &a) {
                    Q square;
                    int sign = 0;
                    exact_square(a, square.v, sign);
                    const double got = cg(a);
                    ASSERT_TRUE(within_two_ulp(a, got, square.v, sign));
                    const double plain = promised_formula(a);
                    if (sign != 0 && within_ulps(a, plain, square.v, sign, 1.5)) {
                        EXPECT_EQ(bits(got), bits(plain))
                            << a.j1 << " " << a.m1 << " " << a.j2 << " " << a.m2 << " " << a.J << " " << a.M;
                        ++kept;
                    }
                });
    EXPECT_GT(kept, 5000); // the accurate cases are the vast majority at these spins
}

TEST(ClebschGordan, WithinTwoUlpUpToSpin100) {
    // Stretched, near-stretched and lowest couplings at the edges of the magnetic ranges, where
    // the formula overflowed (j1 = j2 = 26.5 and beyond) or lost everything (j1 + j2 >= 85).
    const int pairs[][2] = {{20, 20},   {41, 40},   {53, 53},   {60, 7},  {85, 85},  {99, 100},
                            {100, 100}, {120, 121}, {170, 170}, {200, 1}, {200, 200}};
    for (const auto &p : pairs) {
        const int j1 = p[0], j2 = p[1];
        const int lo = std::abs(j1 - j2), hi = j1 + j2;
        for (int J : {hi, hi - 2, lo, lo + 2, lo + (hi - lo) / 4 * 2}) {
            for (int m1 : {-j1, -j1 + 2, j1 % 2, j1 - 2, j1})
                for (int m2 : {-j2, -j2 + 2, j2 % 2, j2 - 2, j2})
                    if (std::abs(m1 + m2) <= J) {
                        EXPECT_TRUE(accurate({j1, m1, j2, m2, J, m1 + m2}));
                    }
        }
    }
    // Every magnetic pair of a few couplings around where the formula overflowed or cancelled.
    const int triples[][3] = {{53, 53, 106}, {53, 53, 52}, {53, 55, 2}, {85, 85, 170}, {85, 85, 84}, {100, 100, 200}};
    for (const auto &t : triples) for_each_m(t[0], t[1], t[2], [](const Args &a) { EXPECT_TRUE(accurate(a)); });
    // Random coefficients up to spin 100, and a few up to spin 200.
    std::mt19937 rng(20240611);
    for (int i = 0; i < 600; ++i) {
        const int top = i < 560 ? 200 : 400;
        const int j1 = 1 + static_cast<int>(rng() % top), j2 = 1 + static_cast<int>(rng() % top);
        const int lo = std::abs(j1 - j2), hi = j1 + j2;
        const int J = lo + 2 * static_cast<int>(rng() % ((hi - lo) / 2 + 1));
        const int m1 = -j1 + 2 * static_cast<int>(rng() % (j1 + 1));
        int m2 = -j2 + 2 * static_cast<int>(rng() % (j2 + 1));
        if (std::abs(m1 + m2) > J) m2 = m1 + m2 > 0 ? J - m1 : -J - m1; // right parity, |m2| <= j2
        EXPECT_TRUE(accurate({j1, m1, j2, m2, J, m1 + m2}));
    }
}

TEST(ClebschGordan, LargeSpinsAgainstClosedForms) {
    mpz_t a, b;
    mpz_inits(a, b, nullptr);
    // <j m; 1/2 1/2 | j+1/2 m+1/2>^2 = (j + m + 1) / (2j + 1), up to the largest doubled spin.
    for (int two_j : {1001, 20000, 1999999, 100000000, INT_MAX - 1}) {
        for (int two_m : {-two_j, -two_j + 2, 0 - (two_j % 2), two_j - 2, two_j}) {
            const Args x{two_j, two_m, 1, 1, two_j + 1, two_m + 1};
            Q square;
            mpz_set_si(a, (static_cast<long>(two_j) + two_m) / 2 + 1);
            mpz_set_si(b, static_cast<long>(two_j) + 1);
            mpq_set_num(square.v, a);
            mpq_set_den(square.v, b);
            mpq_canonicalize(square.v);
            EXPECT_TRUE(within_two_ulp(x, cg(x), square.v, mpq_sgn(square.v)));
        }
    }
    // Stretched J = j1 + j2: C^2 = binom(2j1, j1+m1) binom(2j2, j2+m2) / binom(2J, J+M). At the
    // ends of the m ranges it falls like 2^-2j, through the subnormals (j ~ 520) to below them.
    const int stretched[][2] = {{300, -300},   {300, 0},     {600, -600},         {600, -598},       {1000, -1000},
                                {1040, -1040}, {1040, 2},    {1076, -1076},       {1100, -1098},     {4000, -4000},
                                {4000, 0},     {4000, 4000}, {2000000, -2000000}, {2000000, 2000000}};
    for (const auto &s : stretched) {
        const int two_j = s[0], two_m1 = s[1];
        const Args x{two_j, two_m1, two_j, two_j, 2 * two_j, two_m1 + two_j};
        Q square, t;
        mpz_bin_uiui(a, two_j, (two_j + two_m1) / 2);
        mpq_set_z(square.v, a);
        mpz_bin_uiui(b, 2 * two_j, (2 * two_j + two_m1 + two_j) / 2);
        mpq_set_z(t.v, b);
        mpq_div(square.v, square.v, t.v);
        EXPECT_TRUE(within_two_ulp(x, cg(x), square.v, 1));
    }
    mpz_clears(a, b, nullptr);
}

TEST(ClebschGordan, RefusesAbsurdExactArithmeticAndHonoursInterrupts) {
    // <j 0; j 0 | j 0> at j = 2^28 is of moderate size but its exact square has billions of
    // digits: refused instead of allocated.
    EXPECT_THROW(clebsch_gordan(1 << 29, 0, 1 << 29, 0, 1 << 29, 0), OutOfMemory);

    // A long exact evaluation (a tenth of a second: the check runs after a few milliseconds of
    // work) stops when asked and stores nothing: the next call computes the value afresh.
    set_interrupt_check([]() noexcept { return true; });
    const Args slow{40000, 2, 40002, 0, 40000, 2};
    EXPECT_THROW(cg(slow), Interrupted);
    set_interrupt_check(nullptr);
    EXPECT_EQ(bits(cg(slow)), bits(cg_exact(racah_indices(40000, 2, 40002, 0, 40000, 2))));
}

// The scaled double-word path may only return what the integer path returns: the correctly
// rounded value, bit for bit. Random coefficients up to 2j = 2600 (t4 near the end of its table),
// whole magnetic sweeps where cancellation is heavy (j = 80), and stretched ends far down in
// magnitude; declining is allowed, a different bit is not.
TEST(ClebschGordan, ScaledPathGivesTheCorrectlyRoundedBits) {
    std::mt19937_64 rng(11);
    long returned = 0, declined = 0;
    auto check = [&](int a, int m1, int b, int m2, int c, int M) {
        const RacahIndices r = racah_indices(a, m1, b, m2, c, M);
        const std::optional<double> s = cg_scaled_rounded(r);
        if (!s) {
            ++declined;
            return;
        }
        ++returned;
        EXPECT_EQ(bits(*s), bits(cg_exact(r))) << a << " " << m1 << " " << b << " " << m2 << " " << c << " " << M;
        // The binary64 proof's enclosure, where it decides the rounding, decides it the same way.
        const auto e = cg_racah_enclosure(r);
        const auto v = e ? cg_rounded_from(*e) : std::nullopt;
        if (v) {
            EXPECT_EQ(bits(*v), bits(*s));
        }
    };
    for (int it = 0; it < 6000; ++it) {
        const int lim = it < 2000 ? 40 : it < 4000 ? 400 : 2600;
        const int a = 1 + static_cast<int>(rng() % lim), b = 1 + static_cast<int>(rng() % lim);
        const int lo = std::abs(a - b), c = lo + 2 * static_cast<int>(rng() % ((a + b - lo) / 2 + 1));
        const int m1 = -a + 2 * static_cast<int>(rng() % (a + 1)), m2 = -b + 2 * static_cast<int>(rng() % (b + 1));
        if (std::abs(m1 + m2) <= c) check(a, m1, b, m2, c, m1 + m2);
    }
    for (int m1 = -160; m1 <= 160; m1 += 6)
        for (int m2 = -160; m2 <= 160; m2 += 2)
            if (std::abs(m1 + m2) <= 160) check(160, m1, 160, m2, 160, m1 + m2);
    for (int two_j : {300, 600, 1040})
        for (int m1 : {-two_j, -two_j + 2, 0}) check(two_j, m1, two_j, two_j, 2 * two_j, m1 + two_j);
    EXPECT_GT(returned, 20 * declined);
    // Beyond the end of its factorial table the path declines.
    EXPECT_FALSE(cg_scaled_rounded(racah_indices(8000, 2, 8002, 0, 8000, 2)));
}

TEST(ExactRational, RootOfRatioRoundsOnceIntoSubnormals) {
    // sqrt(P / Q) with Q = 4^1075: the root is k / 2 in units of the smallest subnormal, so an
    // exact square lands on k / 2 and a nudge of one decides a tie; the one rounding of both the
    // coefficient's and the 6j symbol's exact paths must see the tie and its sticky bit.
    Int Q, P;
    mpz_ui_pow_ui(Q.get(), 4, 1075);
    const double tiny = std::ldexp(1.0, -1074);
    for (unsigned long k : {2ul, 3ul, 5ul, 7ul, 12345ul, (1ul << 53) - 1}) {
        mpz_set_ui(P.get(), k);
        mpz_mul(P.get(), P.get(), P.get()); // exactly (k 2^-1075)^2 Q
        const double exact = round_sqrt_ratio(P.get(), Q.get());
        // k odd is a tie between (k-1)/2 and (k+1)/2 ulp: to even. Even k is exact.
        const unsigned long half = k / 2;
        const unsigned long even = k % 2 == 0 ? half : (half % 2 == 0 ? half : half + 1);
        EXPECT_EQ(exact, static_cast<double>(even) * tiny) << k;
        mpz_add_ui(P.get(), P.get(), 1); // just above: rounds up past a tie
        EXPECT_EQ(round_sqrt_ratio(P.get(), Q.get()), static_cast<double>(k % 2 ? half + 1 : half) * tiny) << k;
        mpz_sub_ui(P.get(), P.get(), 2); // just below: down
        EXPECT_EQ(round_sqrt_ratio(P.get(), Q.get()), static_cast<double>(half) * tiny) << k;
    }
}
