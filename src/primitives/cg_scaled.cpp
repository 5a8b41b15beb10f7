// The coefficient correctly rounded from a double-word evaluation with a separate binary
// exponent, for spins whose factorials overflow binary64. It either proves which binary64 number
// the exact value rounds to, or declines and leaves the coefficient to the integer path, so the
// two give the same bits; declining is rare, and the big integers are kept off high spins.
#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <gmp.h>
#include <initializer_list>
#include <mutex>
#include <optional>

#include "core/process_wide.hpp"
#include "primitives/cg_eval.hpp"
#include "primitives/double_word.hpp"
#include "primitives/fma_dispatch.hpp"
#include "primitives/scaled.hpp"

namespace morvex {

ScaledFactorials &scaled_factorials() { return process_wide<ScaledFactorials>(); }

namespace {

using dw::spacing_below;

using dw::EPS;
using dw::SLACK;

// Terms this far below the largest one are summed no further; what they could add is bounded
// (they shrink away from the largest term) and counted as error.
constexpr double NEGLIGIBLE = 0x1p-112;

constexpr std::int64_t DOUBLE_WORD_MAX_TERMS = 30;

} // namespace

// The error proofs follow that of the binary64 check (cg_racah.cpp), with eps = 2^-100 bounding
// every double-word operation and factorial:
//   T = F(t1) F(t2) F(t3) / F(t4): 7 eps; P = (2J+1) F(J+M) ... F(j2+m2): 12 eps;
//   sqrt(T P): (7 + 12 + 1) / 2 + 1 = 11 eps;
// and the sum S = sum_k (-1)^k / D(k) either
//   (a) in double-word, from its largest term t* = +-1 / D(k*) (12 eps) outward, each step
//       t_(k+1) = t_k (-alpha_k) / beta_k or t_(k-1) = t_k (-beta_(k-1)) / alpha_(k-1) adding
//       2 eps, and n additions each within eps of its partial sum <= eps sum|t|, so
//       |S~ - S| <= E_S = (12 + 3n) eps sum|t| + tail; or
//   (b) from the exact integer N: S = (-1)^kmin / D(kmin) * N / B with B = F(kmax) / F(kmin) *
//       F(s1+kmax) / F(s1+kmin) * F(s2+kmax) / F(s2+kmin): 12 + 1 + 11 + 2 = 26 eps, without any
//       cancellation.
// As there, eps_x = eps_S + 30 eps covers the remaining products with room to spare. The value
// is rounded correctly when the interval X (1 +- eps_x) lies strictly inside the rounding
// interval of RN(X): |X.lo| + eps_x |X| < g / 2, g the finer spacing next to X.hi.
namespace {

struct Sum {
    Scaled value;
    double eps; // relative error bound
};

Scaled factorial_product(const ScaledFactorials &F, std::initializer_list<std::int64_t> ks) {
    auto it = ks.begin();
    Scaled p = F.at(*it);
    for (++it; it != ks.end(); ++it) p = mul(p, F.at(*it));
    return p;
}

// sqrt(T P) of Racah's formula.
Scaled prefactor_root(const RacahIndices &r, const ScaledFactorials &F) {
    const Scaled T = div(factorial_product(F, {r.t1, r.t2, r.t3}), F.at(r.t4));
    Scaled P = normalised(dw::mul(F.at(r.JpM).m, static_cast<double>(r.t2 + r.t3 + 1)), F.at(r.JpM).e);
    P = mul(P, factorial_product(F, {r.JmM, r.jm1, r.jp1, r.jm2, r.jp2}));
    Scaled Q = mul(T, P);
    if (Q.e % 2 != 0) Q = {{Q.m.hi * 2.0, Q.m.lo * 2.0}, Q.e - 1};
    return {dw::sqrt(Q.m), Q.e / 2};
}

// (a): the sum in double-word, or nullopt when cancellation leaves too few bits.
std::optional<Sum> double_word_sum(const RacahIndices &r, const ScaledFactorials &F) {
    // alpha_k and beta_k are products of three integers below 2^13: exact in binary64.
    auto alpha = [&r](std::int64_t k) { return static_cast<double>((r.t1 - k) * (r.jm1 - k) * (r.jp2 - k)); };
    auto beta = [&r](std::int64_t k) { return static_cast<double>((k + 1) * (r.s1 + k + 1) * (r.s2 + k + 1)); };
    // The terms grow while alpha_k > beta_k and shrink after: the largest is the first k with
    // alpha_k <= beta_k (or kmax). alpha falls and beta rises with k, so a bisection finds it.
    std::int64_t lo = r.kmin, hi = r.kmax;
    while (lo < hi) {
        const std::int64_t mid = lo + (hi - lo) / 2;
        if (alpha(mid) <= beta(mid)) hi = mid;
        else lo = mid + 1;
    }
    const std::int64_t kstar = lo;
    const Scaled D =
        factorial_product(F, {kstar, r.t1 - kstar, r.jm1 - kstar, r.jp2 - kstar, r.s1 + kstar, r.s2 + kstar});
    Scaled top = div(Scaled{{1.0, 0.0}, 0}, D);
    if (kstar % 2 != 0) top.m = dw::neg(top.m);

    // Terms relative to 2^top.e: every one is at most |top.m| < 2. Terms are summed until they
    // fall below NEGLIGIBLE; the rest shrink further and are bounded by their count.
    dw::DW S = top.m;
    double abs_sum = std::fabs(top.m.hi), tail = 0.0;
    dw::DW t = top.m;
    for (std::int64_t k = kstar; k < r.kmax; ++k) {
        if (std::fabs(t.hi) < NEGLIGIBLE) {
            tail += 2.0 * std::fabs(t.hi) * static_cast<double>(r.kmax - k);
            break;
        }
        t = dw::div(dw::mul(t, -alpha(k)), beta(k));
        S = dw::add(S, t);
        abs_sum += std::fabs(t.hi);
    }
    t = top.m;
    for (std::int64_t k = kstar; k > r.kmin; --k) {
        if (std::fabs(t.hi) < NEGLIGIBLE) {
            tail += 2.0 * std::fabs(t.hi) * static_cast<double>(k - r.kmin);
            break;
        }
        t = dw::div(dw::mul(t, -beta(k - 1)), alpha(k - 1));
        S = dw::add(S, t);
        abs_sum += std::fabs(t.hi);
    }
    const std::int64_t n = r.kmax - r.kmin;
    const double abs_bound = abs_sum * (1.0 + 0x1p-40);
    const double E_S = (static_cast<double>(12 + 3 * n) * EPS * abs_bound + tail) * (1.0 + 0x1p-40);
    const double S_abs = std::fabs(S.hi) * (1.0 - 0x1p-50);
    if (!(S_abs > 2.0 * E_S)) return std::nullopt;
    const double eps_S = E_S / (S_abs - E_S) * SLACK;
    // Too few bits left to decide a rounding, except by luck: the exact sum is cheaper than a
    // failed attempt.
    if (!(eps_S < 0x1p-64)) return std::nullopt;
    return Sum{normalised(S, top.e), eps_S};
}

// (b): the sum from the exact integer N; its value is exactly zero when N is.
Sum exact_numerator_sum(const RacahIndices &r, const ScaledFactorials &F) {
    Int N, top, rest;
    racah_sum_numerator(r, N.get());
    const int sign = mpz_sgn(N.get());
    Scaled n = sign == 0 ? Scaled{} : leading_bits(N.get(), top.get(), rest.get());
    if (sign == 0) return {Scaled{}, 0.0};
    if ((sign < 0) != (r.kmin % 2 != 0)) n.m = dw::neg(n.m);
    const Scaled D =
        factorial_product(F, {r.kmin, r.t1 - r.kmin, r.jm1 - r.kmin, r.jp2 - r.kmin, r.s1 + r.kmin, r.s2 + r.kmin});
    const Scaled B = div(
        div(div(mul(mul(F.at(r.kmax), F.at(r.s1 + r.kmax)), F.at(r.s2 + r.kmax)), F.at(r.kmin)), F.at(r.s1 + r.kmin)),
        F.at(r.s2 + r.kmin));
    return {div(div(n, D), B), 30.0 * EPS};
}

} // namespace

namespace {

inline std::optional<double> evaluate(const RacahIndices &r) {
    if (r.t4 > SCALED_MAX_T4 || r.kmax < r.kmin) return std::nullopt;
    ScaledFactorials &F = scaled_factorials();
    F.ensure(r.t4);

    // Long sums cancel beyond what double-word can carry about as often as not; the exact sum is
    // then the cheaper first choice.
    std::optional<Sum> S = r.kmax - r.kmin <= DOUBLE_WORD_MAX_TERMS ? double_word_sum(r, F) : std::nullopt;
    if (!S) S = exact_numerator_sum(r, F);
    if (S->value.m.hi == 0.0) return 0.0;
    const double eps_x = (S->eps + 30.0 * EPS) * SLACK;
    if (!(eps_x < 0x1p-60)) return std::nullopt;

    const Scaled root = prefactor_root(r, F);
    const Scaled X = normalised(dw::mul(root.m, S->value.m), root.e + S->value.e);
    // Only the normal range: below it, rounding to a subnormal would round a second time.
    if (X.e < -1021 || X.e > 1023) return std::nullopt;
    const double err = (std::fabs(X.m.lo) + eps_x * std::fabs(X.m.hi) * (1.0 + 0x1p-50)) * SLACK;
    if (!(err < 0.5 * spacing_below(X.m.hi))) return std::nullopt;
    return std::ldexp(X.m.hi, static_cast<int>(X.e));
}

} // namespace

std::optional<double> cg_scaled_rounded(const RacahIndices &r) {
    return with_fma([](const RacahIndices &x) { return evaluate(x); }, r);
}

} // namespace morvex
