// Wigner 6j symbols {j1 j2 j3; j4 j5 j6}, the recoupling coefficients of three angular momenta,
// correctly rounded to binary64. The recoupling engine builds its fusion-tree moves from them.
#pragma once

#include <cstdint>

namespace morvex {

// Doubled arguments. 0.0 where a triad (j1 j2 j3), (j1 j5 j6), (j4 j2 j6), (j4 j5 j3) breaks the
// triangle rule or has a half-integer sum, or an argument is negative; otherwise the exact value
// rounded to nearest (ties to even), an exact zero included. Remembered per process in
// SIXJ_CACHE (sixj_memo.hpp). Polls for interrupts in long sums; a symbol whose exact evaluation
// would need integers of absurd size (every spin in the millions and beyond) throws OutOfMemory
// before building them.
double wigner_6j(std::int32_t two_j1, std::int32_t two_j2, std::int32_t two_j3, std::int32_t two_j4,
                 std::int32_t two_j5, std::int32_t two_j6);

// The same value from integer arithmetic alone: the reference that wigner_6j is checked against,
// and its fallback where the double-word evaluation cannot prove the rounding.
double wigner_6j_exact(std::int32_t two_j1, std::int32_t two_j2, std::int32_t two_j3, std::int32_t two_j4,
                       std::int32_t two_j5, std::int32_t two_j6);

} // namespace morvex
