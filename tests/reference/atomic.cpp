// build_cg3: the three-edge Clebsch-Gordan tensor, filled only where M = m1 + m2 since every other
// entry vanishes by the selection rule and the tensor starts zero-filled.
#include "reference/atomic.hpp"

#include <algorithm>

#include "core/interrupt.hpp"
#include "error/error.hpp"
#include "primitives/cg.hpp"

namespace morvex {

Tensor build_cg3(std::int32_t two_j1, std::int32_t two_j2, std::int32_t two_J) {
    // Dimensions in 64 bits: 2j + 1 of the largest doubled spin does not fit 32.
    const std::int64_t d1 = std::int64_t{two_j1} + 1, d2 = std::int64_t{two_j2} + 1, d3 = std::int64_t{two_J} + 1;
    if (d1 < 0 || d2 < 0 || d3 < 0)
        fatal(str_cat("build_cg3: negative doubled spin in (", two_j1, ", ", two_j2, ", ", two_J, ")"));
    Tensor t = Tensor::zeros({static_cast<std::size_t>(d1), static_cast<std::size_t>(d2), static_cast<std::size_t>(d3)},
                             "three-edge CG tensor");
    if (t.size() == 0) return t;
    // A forbidden triple leaves the tensor all zero.
    const std::int64_t sum = std::int64_t{two_j1} + two_j2 + two_J;
    if (sum % 2 != 0 || two_J < std::max(two_j1, two_j2) - std::min(two_j1, two_j2) ||
        std::int64_t{two_J} > std::int64_t{two_j1} + two_j2)
        return t;

    // Position k on an axis of doubled spin 2j is 2m = 2k - 2j, so M = m1 + m2 reads
    // k3 = k1 + k2 - (j1 + j2 - J).
    const std::int64_t shift = (std::int64_t{two_j1} + two_j2 - two_J) / 2;
    double *out = t.data();
    for (std::int64_t k1 = 0; k1 < d1; ++k1) {
        poll_interrupt(64 * static_cast<std::uint64_t>(d2)); // up to d2 coefficients of some tens of steps
        const std::int64_t k2_lo = std::max<std::int64_t>(0, shift - k1);
        const std::int64_t k2_hi = std::min<std::int64_t>(d2 - 1, d3 - 1 + shift - k1);
        for (std::int64_t k2 = k2_lo; k2 <= k2_hi; ++k2) {
            const std::int64_t k3 = k1 + k2 - shift;
            out[(k1 * d2 + k2) * d3 + k3] = clebsch_gordan(two_j1, static_cast<std::int32_t>(2 * k1 - two_j1), two_j2,
                                                           static_cast<std::int32_t>(2 * k2 - two_j2), two_J,
                                                           static_cast<std::int32_t>(2 * k3 - two_J));
        }
    }
    return t;
}

} // namespace morvex
