// compute_conjugate: reverse every direction and collect the Frobenius-Schur phase.
#include "symbols/dualize.hpp"

namespace morvex {

// Edge i of the conjugate differs from the canonical conjugate pattern exactly when edge i of the
// spec differs from the canonical pattern, so the phase is read off the input CGSpec's own edges.
Result<std::pair<double, CGSpec>> compute_conjugate(const CGSpec &spec) {
    const std::vector<bool> flipped = flipped_axes(spec.edges());
    double phase = 1.0;
    for (std::size_t i = 0; i < flipped.size(); ++i)
        if (flipped[i]) phase *= fs_phase_for_spin(spec.edges()[i].j);
    // The configurations depend on the spins only: the conjugate shares the input's list.
    return std::pair<double, CGSpec>(phase, spec.with_all_axes_inverted());
}

} // namespace morvex
