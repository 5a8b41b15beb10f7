// Single Clebsch-Gordan coefficients <j1 m1; j2 m2 | J M> in the Condon-Shortley convention,
// all arguments doubled, remembered per process in CG_CACHE.
#pragma once

#include <cstdint>

namespace morvex {

// Never fails: forbidden combinations give +0.0. Never inf or NaN; always within 2 ulp of the
// exact value. Spins whose exact evaluation would need integers of absurd size (general
// magnetic numbers at spins of a few million) throw OutOfMemory; long evaluations poll for
// interrupts.
double clebsch_gordan(std::int32_t two_j1, std::int32_t two_m1, std::int32_t two_j2, std::int32_t two_m2,
                      std::int32_t two_J, std::int32_t two_M);

// The same value as clebsch_gordan, evaluated afresh without reading or filling the memo. For
// builders that ask for each coefficient of a spin triple once, where a memo entry per
// coefficient would cost about as much as evaluating it.
double clebsch_gordan_once(std::int32_t two_j1, std::int32_t two_m1, std::int32_t two_j2, std::int32_t two_m2,
                           std::int32_t two_J, std::int32_t two_M);

} // namespace morvex
