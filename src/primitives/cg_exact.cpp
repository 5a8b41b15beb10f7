// The exact path of the coefficient: its square is a rational number, computed in GMP integers,
// and its square root is rounded once to binary64. Used wherever binary64 cannot be proven
// accurate: large spins, overflow, cancellation, and exact zeros.
#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <cmath>
#include <gmp.h>
#include <math.h>

#include "core/interrupt.hpp"
#include "error/error.hpp"
#include "primitives/cg_eval.hpp"

namespace morvex {

namespace {

using u64 = std::uint64_t;
using u128 = unsigned __int128;

static_assert(ULONG_MAX >= 0xffffffffUL, "factors up to 3 * 2^30 must fit an unsigned long");

// z *= a * b * c, in one limb operation when the product fits an unsigned long.
void mul3(mpz_ptr z, u64 a, u64 b, u64 c) {
    u128 p = static_cast<u128>(a) * b * c;
    if (p <= ULONG_MAX) {
        mpz_mul_ui(z, z, static_cast<unsigned long>(p));
        return;
    }
    mpz_mul_ui(z, z, static_cast<unsigned long>(a));
    mpz_mul_ui(z, z, static_cast<unsigned long>(b));
    mpz_mul_ui(z, z, static_cast<unsigned long>(c));
}

// The alternating sum of Racah's formula, with the terms written relative to the first:
//   sum_k t_k = t_kmin * sum_{i=0..n} (-1)^i prod_{l<i} alpha_l / beta_l,
//   alpha_l = (t1 - k)(j1 - m1 - k)(j2 + m2 - k), beta_l = (k + 1)(s1 + k + 1)(s2 + k + 1), k = kmin + l.
// Over a block [p, q) of l, Block holds A = prod alpha_l, B = prod beta_l and
//   X = sum_{i=p..q-1} (-1)^(i-p) prod_{p<=l<i} alpha_l prod_{i<=l<q} beta_l,
// which join as X(p,q) = X(p,m) B(m,q) + (-1)^(m-p) A(p,m) X(m,q); then
//   sum_{i=0..n} ... = (X(0,n) + (-1)^n A(0,n)) / B(0,n).
struct Block {
    Int A, B, X;
};

// Up to this many steps the sum is carried term by term; longer ones split in halves, which keeps
// the multiplications balanced as the integers grow.
constexpr std::int64_t HORNER_MAX_TERMS = 256;

struct SumTerms {
    const RacahIndices &r;
    u64 alpha(u64 l, int which) const {
        std::int64_t k = r.kmin + static_cast<std::int64_t>(l);
        switch (which) {
        case 0: return static_cast<u64>(r.t1 - k);
        case 1: return static_cast<u64>(r.jm1 - k);
        default: return static_cast<u64>(r.jp2 - k);
        }
    }
    u64 beta(u64 l, int which) const {
        std::int64_t k = r.kmin + static_cast<std::int64_t>(l);
        switch (which) {
        case 0: return static_cast<u64>(k + 1);
        case 1: return static_cast<u64>(r.s1 + k + 1);
        default: return static_cast<u64>(r.s2 + k + 1);
        }
    }
};

void sum_block(const SumTerms &s, u64 p, u64 q, Block &out) {
    if (q - p <= 16) {
        mpz_set_ui(out.A.get(), 1);
        mpz_set_ui(out.B.get(), 1);
        mpz_set_ui(out.X.get(), 0);
        for (u64 l = p; l < q; ++l) {
            // X(p, l+1) = beta_l (X(p, l) + (-1)^(l-p) A(p, l))
            if ((l - p) % 2 == 0) mpz_add(out.X.get(), out.X.get(), out.A.get());
            else mpz_sub(out.X.get(), out.X.get(), out.A.get());
            mul3(out.X.get(), s.beta(l, 0), s.beta(l, 1), s.beta(l, 2));
            mul3(out.A.get(), s.alpha(l, 0), s.alpha(l, 1), s.alpha(l, 2));
            mul3(out.B.get(), s.beta(l, 0), s.beta(l, 1), s.beta(l, 2));
        }
        poll_interrupt((q - p) * (mpz_size(out.A.get()) + mpz_size(out.B.get()) + mpz_size(out.X.get())));
        return;
    }
    u64 m = p + (q - p) / 2;
    Block right;
    sum_block(s, p, m, out);
    sum_block(s, m, q, right);
    Int t;
    mpz_mul(t.get(), out.A.get(), right.X.get());
    mpz_mul(out.X.get(), out.X.get(), right.B.get());
    if ((m - p) % 2 == 0) mpz_add(out.X.get(), out.X.get(), t.get());
    else mpz_sub(out.X.get(), out.X.get(), t.get());
    mpz_mul(out.A.get(), out.A.get(), right.A.get());
    mpz_mul(out.B.get(), out.B.get(), right.B.get());
    const std::uint64_t limbs = mpz_size(out.A.get()) + mpz_size(out.B.get()) + mpz_size(out.X.get());
    poll_interrupt(limbs * static_cast<std::uint64_t>(std::bit_width(limbs))); // the products above
}

// ln n!, from the C library's log-gamma (the reentrant form: no shared signgam).
double log_factorial(std::int64_t n) {
    int sign;
    return lgamma_r(static_cast<double>(n) + 1.0, &sign);
}

// An upper bound of log2 |coefficient| from |C| <= sqrt(T P) (n + 1) max_k |t_k|. The terms grow
// while alpha_l > beta_l and shrink after, so the largest sits where that ratio first drops to 1.
// Only used to recognise values far below the subnormal range, with a wide margin.
double log2_upper_bound(const RacahIndices &r) {
    SumTerms s{r};
    const u64 n = static_cast<u64>(r.kmax - r.kmin);
    u64 lo = 0, hi = n; // first l in [0, n) with alpha_l <= beta_l, or n
    while (lo < hi) {
        u64 mid = lo + (hi - lo) / 2;
        u128 a = static_cast<u128>(s.alpha(mid, 0)) * s.alpha(mid, 1) * s.alpha(mid, 2);
        u128 b = static_cast<u128>(s.beta(mid, 0)) * s.beta(mid, 1) * s.beta(mid, 2);
        if (a <= b) hi = mid;
        else lo = mid + 1;
    }
    const std::int64_t k = r.kmin + static_cast<std::int64_t>(lo);
    double ln_tp = std::log(static_cast<double>(r.t2 + r.t3 + 1));
    for (std::int64_t a : {r.t1, r.t2, r.t3, r.JpM, r.JmM, r.jm1, r.jp1, r.jm2, r.jp2}) ln_tp += log_factorial(a);
    ln_tp -= log_factorial(r.t4);
    double ln_term = 0.0;
    for (std::int64_t a : {k, r.t1 - k, r.jm1 - k, r.jp2 - k, r.s1 + k, r.s2 + k}) ln_term -= log_factorial(a);
    const double ln_c = 0.5 * ln_tp + std::log(static_cast<double>(n) + 1.0) + ln_term;
    return ln_c / std::log(2.0);
}

} // namespace

void racah_sum_numerator(const RacahIndices &r, mpz_ptr N) {
    const std::int64_t n = r.kmax - r.kmin;
    if (n <= HORNER_MAX_TERMS) {
        // Term by term: with A_i = prod_(l<i) alpha_l,
        //   N_(i+1) = beta_i N_i + (-1)^(i+1) A_(i+1),  N_0 = 1,  N = N_n.
        // Short sums of small numbers: one growing integer and no blocks to allocate.
        const SumTerms s{r};
        Int A;
        mpz_set_ui(A.get(), 1);
        mpz_set_ui(N, 1);
        for (u64 i = 0; i < static_cast<u64>(n); ++i) {
            mul3(N, s.beta(i, 0), s.beta(i, 1), s.beta(i, 2));
            mul3(A.get(), s.alpha(i, 0), s.alpha(i, 1), s.alpha(i, 2));
            if (i % 2 == 0) mpz_sub(N, N, A.get());
            else mpz_add(N, N, A.get());
        }
        return;
    }
    Block sum;
    sum_block(SumTerms{r}, 0, static_cast<u64>(n), sum);
    if (n % 2 == 0) mpz_add(N, sum.X.get(), sum.A.get());
    else mpz_sub(N, sum.X.get(), sum.A.get());
}

double cg_exact(const RacahIndices &r) {
    const std::int64_t n = r.kmax - r.kmin;
    if (n < 0) return 0.0;

    // C^2 = (2J+1) prod num! / prod den! * N^2, with N = X(0,n) + (-1)^n A(0,n) from the sum and
    // the first term and B(0,n) folded into the factorials of the denominator:
    //   num: t1, t2, t3, J+M, J-M, j1-m1, j1+m1, j2-m2, j2+m2
    //   den: t4, and twice each of kmax, t1-kmin, j1-m1-kmin, j2+m2-kmin, s1+kmax, s2+kmax.
    // FactorialRatio pairs them into short products, so that what cancels is never computed.
    std::array<std::int64_t, 13> num = {r.t1, r.t2, r.t3, r.JpM, r.JmM, r.jm1, r.jp1, r.jm2, r.jp2, 0, 0, 0, 0};
    std::array<std::int64_t, 13> den = {r.t4,           r.kmax,         r.kmax,         r.t1 - r.kmin,  r.t1 - r.kmin,
                                        r.jm1 - r.kmin, r.jm1 - r.kmin, r.jp2 - r.kmin, r.jp2 - r.kmin, r.s1 + r.kmax,
                                        r.s1 + r.kmax,  r.s2 + r.kmax,  r.s2 + r.kmax};
    const FactorialRatio ratio(num, den);
    const double bits_per_factor = std::log2(static_cast<double>(r.t4) + 1.0) + 1.0;
    const double estimated_bits = (ratio.factors() + 6.0 * static_cast<double>(n) + 4.0) * bits_per_factor;

    // Far below the smallest subnormal the correctly rounded value is 0; for huge spins this is
    // decided from logarithms without building integers of millions of digits.
    if (r.t4 > 1000 && log2_upper_bound(r) < -1100.0) return 0.0;
    if (estimated_bits > MAX_EXACT_BITS)
        throw OutOfMemory(str_cat("Clebsch-Gordan coefficient with t4 = ", r.t4, " needs about ", estimated_bits,
                                  " bits of exact arithmetic"));

    Int N;
    racah_sum_numerator(r, N.get());
    const int sign = mpz_sgn(N.get()) * (r.kmin % 2 == 0 ? 1 : -1);
    if (sign == 0) return 0.0;

    Int numerator, denominator;
    mpz_mul(numerator.get(), N.get(), N.get());
    mpz_mul_ui(numerator.get(), numerator.get(), static_cast<unsigned long>(r.t2 + r.t3 + 1));
    mpz_set_ui(denominator.get(), 1);
    ratio.multiply_into(numerator.get(), denominator.get());

    const double magnitude = round_sqrt_ratio(numerator.get(), denominator.get());
    if (magnitude == 0.0) return 0.0;
    return sign > 0 ? magnitude : -magnitude;
}

} // namespace morvex
