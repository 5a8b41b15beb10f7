// The two evaluators behind clebsch_gordan, without its memo: Racah's formula in binary64 with a
// proven error check, and an exact evaluation in integers rounded once. Kept apart from cg.hpp
// so that tests and measurements can reach each path directly.
#pragma once

#include <cstdint>
#include <gmp.h>
#include <optional>

#include "primitives/double_word.hpp"
#include "primitives/exact_rational.hpp"

namespace morvex {

// The integers of Racah's formula for one coefficient <j1 m1; j2 m2 | J M> whose arguments pass
// the selection rules, have every |m| <= j with m of the parity of j, and j1, j2 > 0.
// Names follow the formula: t1 = j1 + j2 - J, ..., jm1 = j1 - m1, JpM = J + M, s1 = J - j2 + m1.
// 64-bit, so that sums of doubled 32-bit arguments never wrap.
struct RacahIndices {
    std::int64_t t1, t2, t3, t4;
    std::int64_t jm1, jp1, jm2, jp2, JpM, JmM;
    std::int64_t s1, s2;
    std::int64_t kmin, kmax;
};

RacahIndices racah_indices(std::int32_t two_j1, std::int32_t two_m1, std::int32_t two_j2, std::int32_t two_m2,
                           std::int32_t two_J, std::int32_t two_M);

// Largest t4 for which every factorial of the binary64 formula is finite (170! < 2^1024 < 171!).
inline constexpr std::int64_t RACAH_MAX_T4 = 170;

// Racah's formula in binary64, operation for operation in its fixed order. nullopt when
// t4 > RACAH_MAX_T4 or when the value is not finite or zero (left to the rounded paths).
std::optional<double> cg_racah_formula(const RacahIndices &r);

// An enclosure of an exact coefficient x: |X - x| <= eps |x|, with X = X.hi + X.lo normalised,
// |X| >= 2^-900 and eps < 2^-20. Negating X encloses -x with the same eps.
struct CoefficientEnclosure {
    dw::DW X;
    double eps;
};

// The enclosure from a double-word re-evaluation of Racah's formula (the proof is in
// cg_racah.cpp); nullopt where it cannot bound the value that well.
std::optional<CoefficientEnclosure> cg_racah_enclosure(const RacahIndices &r);

// True when d provably lies within 2 ulp of the enclosed value.
bool cg_proven_within_two_ulp(const CoefficientEnclosure &e, double d);

// The enclosed value correctly rounded to binary64, when the enclosure decides it.
std::optional<double> cg_rounded_from(const CoefficientEnclosure &e);

// The formula's value when the enclosure of the same coefficient proves it within 2 ulp.
std::optional<double> cg_racah_checked(const RacahIndices &r);

// Largest t4 for which the scaled double-word evaluation is tried (its factorial table ends there).
inline constexpr std::int64_t SCALED_MAX_T4 = 4096;

// The coefficient correctly rounded to binary64, from a double-word evaluation with a separate
// exponent, when its error bound proves the rounding; nullopt otherwise (then cg_exact decides).
// Wherever it returns a value, that value is bit for bit the one cg_exact returns.
std::optional<double> cg_scaled_rounded(const RacahIndices &r);

// The integer N of the alternating sum written relative to its first term, for kmin <= kmax:
//   sum_k (-1)^k / D(k) = (-1)^kmin / D(kmin) * N / B,  B = prod_(kmin<=k<kmax) (k+1)(s1+k+1)(s2+k+1),
// D(k) = k! (t1-k)! (j1-m1-k)! (j2+m2-k)! (s1+k)! (s2+k)!. Exact, so free of cancellation.
void racah_sum_numerator(const RacahIndices &r, mpz_ptr N);

// The coefficient from exact integer arithmetic, correctly rounded to binary64 (round to nearest,
// ties to even; +0.0 for a zero). May take long for very large spins; polls for interrupts and
// throws OutOfMemory rather than attempt integers of absurd size.
double cg_exact(const RacahIndices &r);

} // namespace morvex
