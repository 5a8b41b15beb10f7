// The elementary three-edge Clebsch-Gordan tensor j1 (x) j2 -> J, which fixes the magnetic-index
// convention of every tensor in the library: position k on an axis of spin j is m = k - j.
#pragma once

#include <cstdint>

#include "core/tensor.hpp"

namespace morvex {

// Shape [2j1+1, 2j2+1, 2J+1], row-major; entry [k1, k2, k3] = <j1 m1; j2 m2 | J M>.
Tensor build_cg3(std::int32_t two_j1, std::int32_t two_j2, std::int32_t two_J);

} // namespace morvex
