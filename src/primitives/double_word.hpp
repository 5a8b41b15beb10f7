// Double-word ("double-double") arithmetic: a value hi + lo carried in two binary64 numbers,
// about 106 significant bits. The coefficient code uses it as an accurate reference against which
// the plain binary64 evaluation is checked, so every operation here comes with a proven bound.
#pragma once

#include <cmath>

namespace morvex::dw {

// Error bounds are relative, in units of u^2 with u = 2^-53, and hold when no intermediate
// product over- or underflows (the callers keep every operand well inside the normal range).
// The algorithms and their bounds are those of Joldes, Muller and Popescu, "Tight and rigorous
// error bounds for basic building blocks of double-word arithmetic" (ACM TOMS 44, 2017).
// Every result is normalised: hi = RN(hi + lo).
struct DW {
    double hi = 0.0;
    double lo = 0.0;
};

// The unit of the error proofs that use these operations: eps = 2^-100 = 64 u^2 bounds every
// operation below (<= 15u^2 + 56u^3) and every double-word factorial (< 2^-104).
inline constexpr double EPS = 0x1p-100;
// Each bound computed in binary64 is rounded outward by this factor, which covers the few
// roundings of the bound's own arithmetic.
inline constexpr double SLACK = 1.0 + 0x1p-50;

// s + e == a + b exactly.
inline DW two_sum(double a, double b) {
    double s = a + b;
    double bb = s - a;
    double e = (a - (s - bb)) + (b - bb);
    return {s, e};
}

// s + e == a + b exactly, provided |a| >= |b| (or a == 0).
inline DW fast_two_sum(double a, double b) {
    double s = a + b;
    double e = b - (s - a);
    return {s, e};
}

// p + e == a * b exactly. std::fma keeps the residual exact whatever the compiler contracts.
inline DW two_prod(double a, double b) {
    double p = a * b;
    return {p, std::fma(a, b, -p)};
}

inline DW neg(DW x) { return {-x.hi, -x.lo}; }

// Accurate sum of two double-words: error <= 3u^2 / (1 - 4u) relative to the exact sum, also
// under cancellation (the bound is relative to the result, not to the operands).
inline DW add(DW x, DW y) {
    DW s = two_sum(x.hi, y.hi);
    DW t = two_sum(x.lo, y.lo);
    double c = s.lo + t.hi;
    DW v = fast_two_sum(s.hi, c);
    double w = t.lo + v.lo;
    return fast_two_sum(v.hi, w);
}

// Double-word times double: error <= 2u^2.
inline DW mul(DW x, double y) {
    DW c = two_prod(x.hi, y);
    double cl3 = std::fma(x.lo, y, c.lo);
    return fast_two_sum(c.hi, cl3);
}

// Double-word times double-word: error <= 5u^2.
inline DW mul(DW x, DW y) {
    DW c = two_prod(x.hi, y.hi);
    double tl0 = x.lo * y.lo;
    double tl1 = std::fma(x.hi, y.lo, tl0);
    double cl2 = std::fma(x.lo, y.hi, tl1);
    double cl3 = c.lo + cl2;
    return fast_two_sum(c.hi, cl3);
}

// Double-word divided by double: error <= 3u^2.
inline DW div(DW x, double y) {
    double th = x.hi / y;
    DW p = two_prod(th, y);
    double dh = x.hi - p.hi;
    double dt = dh - p.lo;
    double d = dt + x.lo;
    double tl = d / y;
    return fast_two_sum(th, tl);
}

// Double-word divided by double-word: error <= 15u^2 + 56u^3.
inline DW div(DW x, DW y) {
    double th = x.hi / y.hi;
    DW r = mul(y, th);
    double ph = x.hi - r.hi;
    double dl = x.lo - r.lo;
    double d = ph + dl;
    double tl = d / y.hi;
    return fast_two_sum(th, tl);
}

// Square root of a positive double-word: error <= 5u^2.
// With s = RN(sqrt(hi)), r = hi - s^2 is exact (the remainder of a correctly rounded square root
// is representable) and |hi + lo - s^2| <= 3u(hi + lo). The correction c = RN(RN(r + lo) / 2s)
// differs from the exact (hi + lo - s^2) / (sqrt(hi + lo) + s) by at most
// |hi + lo - s^2| / 2s * (2u + 0.75u + O(u^2)) <= 4.2u^2 sqrt(hi + lo); s + c is then exact.
inline DW sqrt(DW x) {
    double s = std::sqrt(x.hi);
    double r = std::fma(-s, s, x.hi);
    double c = (r + x.lo) / (2.0 * s);
    return fast_two_sum(s, c);
}

// The gap between |x| and the next binary64 toward zero (the smallest subnormal at 0). Taken
// below |x| so that near a power of two it is the finer of the two neighbouring spacings.
inline double spacing_below(double x) {
    x = std::fabs(x);
    double gap = x - std::nextafter(x, 0.0);
    return gap > 0.0 ? gap : std::nextafter(0.0, 1.0);
}

} // namespace morvex::dw
