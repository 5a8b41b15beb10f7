// Single Clebsch-Gordan coefficients <j1 m1; j2 m2 | J M> in the Condon-Shortley convention,
// all arguments doubled, remembered per process in CG_CACHE.
#pragma once

#include <cstdint>
#include <functional>

namespace morvex {

// Never fails: forbidden combinations give +0.0. Never inf or NaN; always within 2 ulp of the
// exact value. Spins whose exact evaluation would need integers of absurd size (general
// magnetic numbers at spins of a few million) throw OutOfMemory; long evaluations poll for
// interrupts.
double clebsch_gordan(std::int32_t two_j1, std::int32_t two_m1, std::int32_t two_j2, std::int32_t two_m2,
                      std::int32_t two_J, std::int32_t two_M);

// Every coefficient of one spin triple that the magnetic selection rule allows: emit(two_m1,
// two_m2, value) once for each (m1, m2) with |m1 + m2| <= J, with the value clebsch_gordan
// returns. Nothing when the spins themselves are not allowed. For builders that need a whole
// triple once: the memo is neither read nor filled, and the work that coefficients related by
// symmetry share is done once.
void clebsch_gordan_triple(std::int32_t two_j1, std::int32_t two_j2, std::int32_t two_J,
                           const std::function<void(std::int32_t, std::int32_t, double)> &emit);

} // namespace morvex
