// Wigner 6j symbols from Racah's single sum,
//   {j1 j2 j3; j4 j5 j6} = D(j1 j2 j3) D(j1 j5 j6) D(j4 j2 j6) D(j4 j5 j3)
//       * sum_t (-1)^t (t+1)! / [prod_m (t - a_m)! prod_l (b_l - t)!],
// D(abc)^2 = (a+b-c)! (a-b+c)! (-a+b+c)! / (a+b+c+1)!, a_m the four triad sums, b_l the three
// sums of two opposite pairs. The alternating sum cancels to many orders of magnitude at high
// spins, so it is always carried exactly, as one integer; only the prefactor, free of
// cancellation, is taken in double-word, with an error bound that decides the rounding.
#include "primitives/wigner6j.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <gmp.h>
#include <optional>
#include <span>

#include "core/interrupt.hpp"
#include "core/process_wide.hpp"
#include "error/error.hpp"
#include "primitives/cg_eval.hpp"
#include "primitives/double_word.hpp"
#include "primitives/exact_rational.hpp"
#include "primitives/fma_dispatch.hpp"
#include "primitives/scaled.hpp"
#include "primitives/sixj_memo.hpp"

namespace morvex {

namespace {

// The integers of the formula, in plain (undoubled) units.
struct SixJIndices {
    std::array<std::array<std::int64_t, 3>, 4> tri; // (a+b-c, a-b+c, -a+b+c) of each triad
    std::array<std::int64_t, 4> alpha;              // triad sums
    std::array<std::int64_t, 3> beta;               // sums of opposite pairs
    std::int64_t tmin, tmax;
    std::int64_t top; // the largest factorial argument of the value and its sum
};

std::optional<SixJIndices> indices(std::int32_t j1, std::int32_t j2, std::int32_t j3, std::int32_t j4, std::int32_t j5,
                                   std::int32_t j6) {
    const std::int64_t t[6] = {j1, j2, j3, j4, j5, j6};
    for (std::int64_t v : t)
        if (v < 0) return std::nullopt;
    const int triads[4][3] = {{0, 1, 2}, {0, 4, 5}, {3, 1, 5}, {3, 4, 2}};
    SixJIndices r{};
    for (int m = 0; m < 4; ++m) {
        const std::int64_t a = t[triads[m][0]], b = t[triads[m][1]], c = t[triads[m][2]];
        if ((a + b + c) % 2 != 0 || c > a + b || a > b + c || b > a + c) return std::nullopt;
        r.tri[m] = {(a + b - c) / 2, (a - b + c) / 2, (-a + b + c) / 2};
        r.alpha[m] = (a + b + c) / 2;
    }
    r.beta = {(t[0] + t[1] + t[3] + t[4]) / 2, (t[1] + t[2] + t[4] + t[5]) / 2, (t[2] + t[0] + t[5] + t[3]) / 2};
    r.tmin = *std::max_element(r.alpha.begin(), r.alpha.end());
    r.tmax = *std::min_element(r.beta.begin(), r.beta.end());
    // The triad sums plus one (tmin + 1 among them) and the ranges of t measured from either end.
    r.top = r.tmin + 1;
    for (std::int64_t b : r.beta) r.top = std::max(r.top, b - r.tmin);
    for (std::int64_t a : r.alpha) r.top = std::max(r.top, r.tmax - a);
    return r;
}

// x *= a * b for factors below 2^31, in one limb operation where the product fits.
void mul_pair(mpz_ptr x, std::int64_t a, std::int64_t b) {
    unsigned long p;
    if (!__builtin_mul_overflow(static_cast<unsigned long>(a), static_cast<unsigned long>(b), &p)) {
        mpz_mul_ui(x, x, p);
    } else {
        mpz_mul_ui(x, x, static_cast<unsigned long>(a));
        mpz_mul_ui(x, x, static_cast<unsigned long>(b));
    }
}

// The sum written relative to its first term, S = T(tmin) U / V, in integers by Horner's rule
// from the last term down: U/V = 1 + r_0 (1 + r_1 (...)), r_i = -n_i / d_i the ratio of terms
// t+1 and t. V ends as prod_m (tmax - a_m)! / (tmin - a_m)!, which the caller writes in
// factorials; only U is returned.
void horner_numerator(const SixJIndices &r, mpz_ptr U) {
    Int V, dV;
    mpz_set_ui(U, 1);
    mpz_set_ui(V.get(), 1);
    for (std::int64_t t = r.tmax - 1; t >= r.tmin; --t) {
        poll_interrupt(static_cast<std::uint64_t>(mpz_size(U)) + 1);
        mpz_set(dV.get(), V.get());
        mul_pair(dV.get(), t + 1 - r.alpha[0], t + 1 - r.alpha[1]);
        mul_pair(dV.get(), t + 1 - r.alpha[2], t + 1 - r.alpha[3]);
        mul_pair(U, t + 2, r.beta[0] - t);
        mul_pair(U, r.beta[1] - t, r.beta[2] - t);
        mpz_sub(U, dV.get(), U);
        mpz_swap(V.get(), dV.get());
    }
}

using dw::EPS;
using dw::SLACK;

// The value from U: (-1)^tmin sqrt(prod D^2) (tmin+1)! U / [prod_l (b_l - tmin)! prod_m (tmax - a_m)!].
// Error, in eps = 2^-100 (each factorial, each double-word operation and U's leading bits within
// one eps): D^2 from 16 factorials and 15 operations, 31 eps, its root half that plus one, 16.5;
// numerator 3; denominator 7 factorials and 6 products, 13; the last division and product 2.
// 34.5 eps in all; 40 are allowed.
std::optional<double> rounded_from_numerator(const SixJIndices &r, mpz_srcptr U) {
    ScaledFactorials &F = scaled_factorials();
    if (r.top > SCALED_MAX_T4) return std::nullopt;
    F.ensure(r.top);

    Scaled d2{{1.0, 0.0}, 0};
    for (int m = 0; m < 4; ++m) {
        d2 = mul(mul(mul(d2, F.at(r.tri[m][0])), F.at(r.tri[m][1])), F.at(r.tri[m][2]));
        d2 = div(d2, F.at(r.alpha[m] + 1));
    }
    if (d2.e % 2 != 0) d2 = {{d2.m.hi * 2.0, d2.m.lo * 2.0}, d2.e - 1};
    const Scaled root{dw::sqrt(d2.m), d2.e / 2};

    Int hi, rest;
    Scaled u = leading_bits(U, hi.get(), rest.get());
    if (mpz_sgn(U) < 0) u.m = dw::neg(u.m);
    const Scaled num = mul(F.at(r.tmin + 1), u);
    Scaled den = F.at(r.beta[0] - r.tmin);
    den = mul(mul(den, F.at(r.beta[1] - r.tmin)), F.at(r.beta[2] - r.tmin));
    for (int m = 0; m < 4; ++m) den = mul(den, F.at(r.tmax - r.alpha[m]));
    Scaled X = mul(root, div(num, den));
    if (r.tmin % 2 != 0) X.m = dw::neg(X.m);

    if (X.e < -1021 || X.e > 1023) return std::nullopt;
    const double err = (std::fabs(X.m.lo) + 40.0 * EPS * std::fabs(X.m.hi) * (1.0 + 0x1p-50)) * SLACK;
    if (!(err < 0.5 * dw::spacing_below(X.m.hi))) return std::nullopt;
    return std::ldexp(X.m.hi, static_cast<int>(X.e));
}

std::optional<double> rounded(const SixJIndices &r, mpz_srcptr U) {
    return with_fma([](const SixJIndices &x, mpz_srcptr u) { return rounded_from_numerator(x, u); }, r, U);
}

// The value's square as a ratio of factorials, times ((tmin+1)! U)^2 / (...)^2 from the sum:
//   num: the twelve triangle factorials, and (tmin+1)! twice;
//   den: (a_m+1)! of each triad, and twice each of (b_l - tmin)! and (tmax - a_m)!.
// Paired (FactorialRatio), they leave only what does not cancel: at large spins with small
// differences, a few products of a few integers instead of factorials of billions.
class ExactSquare {
public:
    explicit ExactSquare(const SixJIndices &r) : ratio_(fill(r), den_) {}
    ExactSquare(const ExactSquare &) = delete; // ratio_ reads the lists in place
    ExactSquare &operator=(const ExactSquare &) = delete;

    // Refuses, before any integer is built, what would not fit: the pairing's factors and the
    // at most 4 (tmax - tmin) factors of U, squared, each below 2^bits_per_factor.
    void check_size(const SixJIndices &r) const {
        const double bits_per_factor = std::log2(static_cast<double>(std::max(r.top, r.tmax)) + 2.0) + 1.0;
        const double estimated_bits =
            (ratio_.factors() + 8.0 * static_cast<double>(r.tmax - r.tmin) + 4.0) * bits_per_factor;
        if (estimated_bits > MAX_EXACT_BITS)
            throw OutOfMemory(str_cat("Wigner 6j symbol with a triad sum of ", r.tmin, " needs about ", estimated_bits,
                                      " bits of exact arithmetic"));
    }

    double value(const SixJIndices &r, mpz_srcptr U) const {
        if (mpz_sgn(U) == 0) return 0.0;
        Int P, Q;
        mpz_mul(P.get(), U, U);
        mpz_set_ui(Q.get(), 1);
        ratio_.multiply_into(P.get(), Q.get());
        const double v = round_sqrt_ratio(P.get(), Q.get());
        const bool negative = (mpz_sgn(U) < 0) != (r.tmin % 2 != 0);
        return negative ? -v : v;
    }

private:
    std::span<std::int64_t> fill(const SixJIndices &r) {
        std::size_t k = 0, l = 0;
        for (const auto &tri : r.tri)
            for (std::int64_t v : tri) num_[k++] = v;
        num_[k++] = r.tmin + 1;
        num_[k++] = r.tmin + 1;
        for (std::int64_t a : r.alpha) den_[l++] = a + 1;
        for (std::int64_t b : r.beta) den_[l++] = b - r.tmin, den_[l++] = b - r.tmin;
        for (std::int64_t a : r.alpha) den_[l++] = r.tmax - a, den_[l++] = r.tmax - a;
        return num_; // padded with 0! = 1 to the denominator's length
    }

    std::array<std::int64_t, 18> num_{}, den_{};
    FactorialRatio ratio_;
};

// The value, on the double-word path where its bound decides the rounding, else exactly. Beyond
// the double-word path's table the exact path's size is checked before the sum is built.
double evaluate(const SixJIndices &r) {
    if (r.top > SCALED_MAX_T4) {
        const ExactSquare exact(r);
        exact.check_size(r);
        Int U;
        horner_numerator(r, U.get());
        return exact.value(r, U.get());
    }
    Int U;
    horner_numerator(r, U.get());
    if (mpz_sgn(U.get()) == 0) return 0.0;
    if (auto v = rounded(r, U.get())) return *v;
    return ExactSquare(r).value(r, U.get());
}

// A thread's recently read symbols: 1024 of 32 bytes.
struct RecentSixJ {
    SixKey key;
    double value;
    bool known;
};
constexpr std::size_t RECENT_SIXJ = 1024;

} // namespace

SixJMemo &sixj_memo() { return process_wide<SixJMemo>(); }

double wigner_6j(std::int32_t j1, std::int32_t j2, std::int32_t j3, std::int32_t j4, std::int32_t j5, std::int32_t j6) {
    // The memo first: it holds only symbols the rules allow, and a warm engine asks for little
    // else. In front of it each thread keeps the symbols it read last in a small direct-mapped
    // table, read without a lock; every value in it came from the memo or the evaluation, so it
    // is the same bits.
    const SixKey key{j1, j2, j3, j4, j5, j6};
    thread_local std::array<RecentSixJ, RECENT_SIXJ> recent{};
    RecentSixJ &slot = recent[SixKeyHash{}(key) % RECENT_SIXJ];
    if (slot.known && slot.key == key) return slot.value;
    SixJMemo &memo = sixj_memo();
    if (const std::optional<double> known = memo.find(key)) {
        slot = {key, *known, true};
        return *known;
    }
    const auto r = indices(j1, j2, j3, j4, j5, j6);
    if (!r || r->tmin > r->tmax) return 0.0;
    const double value = evaluate(*r);
    memo.insert(key, value);
    slot = {key, value, true};
    return value;
}

double wigner_6j_exact(std::int32_t j1, std::int32_t j2, std::int32_t j3, std::int32_t j4, std::int32_t j5,
                       std::int32_t j6) {
    const auto r = indices(j1, j2, j3, j4, j5, j6);
    if (!r || r->tmin > r->tmax) return 0.0;
    const ExactSquare exact(*r);
    exact.check_size(*r);
    Int U;
    horner_numerator(*r, U.get());
    return exact.value(*r, U.get());
}

} // namespace morvex
