// Racah's closed formula in binary64, evaluated in one fixed operation order (whose last bits
// are part of the library's contract), together with a proof that the result is accurate: the
// formula is re-evaluated in double-word arithmetic and the binary64 value is kept only when it
// lies provably within 2 ulp of the exact coefficient.
#include <array>
#include <cmath>
#include <gmp.h>

#include "primitives/cg_eval.hpp"
#include "primitives/double_word.hpp"
#include "primitives/fma_dispatch.hpp"

namespace morvex {

namespace {

constexpr std::size_t TABLE_SIZE = RACAH_MAX_T4 + 1;

// f(k) built as f(k) = k * f(k-1) from f(0) = 1.0: the bits of the repeated product i * f,
// i = 1..k, that the formula prescribes, without its O(k) loop per use.
const std::array<double, TABLE_SIZE> &binary64_factorials() {
    static const std::array<double, TABLE_SIZE> table = [] {
        std::array<double, TABLE_SIZE> f{};
        f[0] = 1.0;
        for (std::size_t k = 1; k < TABLE_SIZE; ++k) f[k] = static_cast<double>(k) * f[k - 1];
        return f;
    }();
    return table;
}

// k! as a double-word within 2^-104 relative: hi is k! truncated to binary64, lo the truncated
// remainder, so |k! - hi - lo| < 2^-52 |k! - hi| < 2^-104 k!.
const std::array<dw::DW, TABLE_SIZE> &double_word_factorials() {
    static const std::array<dw::DW, TABLE_SIZE> table = [] {
        std::array<dw::DW, TABLE_SIZE> f{};
        mpz_t exact, rest;
        mpz_init_set_ui(exact, 1);
        mpz_init(rest);
        for (std::size_t k = 0; k < TABLE_SIZE; ++k) {
            if (k > 1) mpz_mul_ui(exact, exact, k);
            double hi = mpz_get_d(exact);
            mpz_set_d(rest, hi);
            mpz_sub(rest, exact, rest);
            f[k] = dw::fast_two_sum(hi, mpz_get_d(rest));
        }
        mpz_clear(exact);
        mpz_clear(rest);
        return f;
    }();
    return table;
}

using dw::spacing_below;

// The accuracy proof. Write eps = 2^-100 (64 u^2, u = 2^-53): it bounds every double-word
// operation above (<= 15u^2 + 56u^3) and every double-word factorial (< 2^-104). The reference
// X = sqrt(T) sqrt(P) S is evaluated with
//   T  = ((F(t1) F(t2)) F(t3)) / F(t4)                  4 factorials + 3 operations: 7 eps
//   P  = (2J+1) F(J+M) ... F(j2+m2)                      6 factorials + 6 operations: 12 eps
//   sqrt(T), sqrt(P)                                     half the input error + 1 eps each
//   t_kmin = +-2^512 / D(kmin), D = product of 6 F      12 eps
//   t_(k+1) = (t_k * -alpha_k) / beta_k                  +2 eps per step: t_(kmin+i) <= (12+2i) eps
//   S  = sum of the t_k, n = kmax - kmin additions       each <= eps * |partial sum| <= eps sum|t|
// so |S~ - S| <= E_S = (12 + 3n) eps sum|t| (times 1 + 2^-40 for second-order terms), and when
// |S~| > 2 E_S the relative error of S~ is eps_S = E_S / (|S~| - E_S) <= 1. Collecting the rest
// (3.5 + 1 + 6 + 1 + 2 multiplications = 13.5 eps, doubled for second-order terms with eps_S <= 1):
//   |X - x| <= eps_x |x|,  eps_x = eps_S + 30 eps.
// The binary64 value d is accepted when
//   |d - X| + eps_x |X| (1 + 2 eps_x) <= 2 g,  g = spacing_below(min(|d|, lower bound of |x|)),
// each side rounded outward by a factor 1 + 2^-50. g is at most the ulp of both d and x, so an
// accepted d is within 2 ulp of x by either convention. In practice eps_x is below 2^-90 unless
// the sum cancels by more than about 2^40, so d is kept exactly when it is within 2 ulp.
// The 2^512 scaling keeps every term (>= 2^512 / 169! > 2^-500) and its low part far from the
// subnormal range; sqrt(P) <= 2^512 and |x| <= 1 keep the products finite.
using dw::EPS;
using dw::SLACK;

// The reference X of the proof with its bound eps_x: |X - x| <= eps_x |x| for the exact x.
// nullopt where the double-word evaluation cannot bound the value usefully.
inline std::optional<CoefficientEnclosure> enclosure(const RacahIndices &r) {
    if (r.t4 > RACAH_MAX_T4) return std::nullopt;
    const auto &F = double_word_factorials();
    const std::int64_t n = r.kmax - r.kmin;

    dw::DW T = dw::div(dw::mul(dw::mul(F[r.t1], F[r.t2]), F[r.t3]), F[r.t4]);
    dw::DW P = dw::mul(F[r.JpM], static_cast<double>(r.t2 + r.t3 + 1));
    for (std::int64_t a : {r.JmM, r.jm1, r.jp1, r.jm2, r.jp2}) P = dw::mul(P, F[a]);
    if (!std::isfinite(P.hi) || !std::isfinite(P.lo)) return std::nullopt;

    std::int64_t k = r.kmin;
    dw::DW D = F[k];
    for (std::int64_t a : {r.t1 - k, r.jm1 - k, r.jp2 - k, r.s1 + k, r.s2 + k}) D = dw::mul(D, F[a]);
    dw::DW t = dw::div(dw::DW{0x1p512, 0.0}, D);
    if (k % 2 != 0) t = dw::neg(t);
    dw::DW S = t;
    double abs_sum = std::fabs(t.hi);
    for (; k < r.kmax; ++k) {
        double alpha = static_cast<double>((r.t1 - k) * (r.jm1 - k) * (r.jp2 - k));
        double beta = static_cast<double>((k + 1) * (r.s1 + k + 1) * (r.s2 + k + 1));
        t = dw::div(dw::mul(t, -alpha), beta);
        S = dw::add(S, t);
        abs_sum += std::fabs(t.hi);
    }
    // abs_sum is a sum of at most 171 positive binary64 numbers, each within 2^-52 of |t_k|.
    const double abs_bound = abs_sum * (1.0 + 0x1p-40);
    const double E_S = static_cast<double>(12 + 3 * n) * EPS * abs_bound * (1.0 + 0x1p-40);
    const double S_abs = std::fabs(S.hi) * (1.0 - 0x1p-50);
    if (!(S_abs > 2.0 * E_S)) return std::nullopt;
    const double eps_S = E_S / (S_abs - E_S) * SLACK;
    const double eps_x = (eps_S + 30.0 * EPS) * SLACK;
    if (!(eps_x < 0x1p-20)) return std::nullopt;

    dw::DW X = dw::mul(dw::mul(dw::sqrt(T), dw::sqrt(P)), S);
    X = {std::ldexp(X.hi, -512), std::ldexp(X.lo, -512)};
    const double X_abs = std::fabs(X.hi);
    if (!std::isfinite(X_abs) || X_abs < 0x1p-900) return std::nullopt;
    return CoefficientEnclosure{X, eps_x};
}

} // namespace

bool cg_proven_within_two_ulp(const CoefficientEnclosure &e, double d) {
    const dw::DW X = e.X;
    const double eps_x = e.eps, X_abs = std::fabs(X.hi);
    // d - X with two roundings after the exact two_sum; 2^-100 |X| covers them (3u^2 |X|).
    dw::DW s = dw::two_sum(d, -X.hi);
    const double diff = std::fabs(s.hi + (s.lo - X.lo)) * SLACK + 0x1p-100 * X_abs;
    const double x_err = eps_x * X_abs * (1.0 + 2.0 * eps_x) * SLACK;
    const double bound = (diff + x_err) * SLACK;
    const double x_low = std::nextafter(X_abs * (1.0 - eps_x - 0x1p-49), 0.0);
    const double g = spacing_below(std::fmin(std::fabs(d), x_low));
    return bound <= 2.0 * g;
}

std::optional<double> cg_rounded_from(const CoefficientEnclosure &e) {
    // |x - X.hi| <= |X.lo| + eps |x|, and |x| <= |X.hi| (1 + 2^-50) for eps < 2^-20 and a
    // normalised X; below half the smaller neighbouring gap, X.hi is the nearest binary64 to x.
    const double err = (std::fabs(e.X.lo) + e.eps * std::fabs(e.X.hi) * (1.0 + 0x1p-19)) * SLACK;
    if (!(err < 0.5 * spacing_below(e.X.hi))) return std::nullopt;
    return e.X.hi;
}

namespace {

inline std::optional<double> formula(const RacahIndices &r) {
    if (r.t4 > RACAH_MAX_T4) return std::nullopt;
    const auto &f = binary64_factorials();

    // Every index below lies in 0..t4: the selection rules, |m| <= j and kmin..kmax see to it.
    const double T = f[r.t1] * f[r.t2] * f[r.t3] / f[r.t4];
    const double two_J_plus_1 = static_cast<double>(r.t2 + r.t3 + 1);
    const double P = two_J_plus_1 * f[r.JpM] * f[r.JmM] * f[r.jm1] * f[r.jp1] * f[r.jm2] * f[r.jp2];
    // An overflowed P makes the value inf or NaN whatever the sum: declined below in any case,
    // so the sum is not formed.
    if (!std::isfinite(P)) return std::nullopt;
    double S = 0.0;
    for (std::int64_t k = r.kmin; k <= r.kmax; ++k) {
        const double sign = k % 2 == 0 ? 1.0 : -1.0;
        const double den = f[k] * f[r.t1 - k] * f[r.jm1 - k] * f[r.jp2 - k] * f[r.s1 + k] * f[r.s2 + k];
        S += sign / den;
    }
    const double d = (std::sqrt(T) * std::sqrt(P)) * S;

    // Overflow of P (from j1 = j2 = 26.5 on) shows up as inf or NaN; a zero may be an exact zero
    // or a cancellation accident: both are left to the exact path.
    if (!std::isfinite(d) || d == 0.0) return std::nullopt;
    return d;
}

} // namespace

std::optional<double> cg_racah_formula(const RacahIndices &r) { return formula(r); }

std::optional<CoefficientEnclosure> cg_racah_enclosure(const RacahIndices &r) {
    return with_fma([](const RacahIndices &x) { return enclosure(x); }, r);
}

std::optional<double> cg_racah_checked(const RacahIndices &r) {
    const std::optional<double> d = cg_racah_formula(r);
    if (!d) return std::nullopt;
    const std::optional<CoefficientEnclosure> e = cg_racah_enclosure(r);
    if (!e || !cg_proven_within_two_ulp(*e, *d)) return std::nullopt;
    return d;
}

} // namespace morvex
