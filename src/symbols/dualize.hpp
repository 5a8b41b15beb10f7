// Conjugate CGSpecs and Frobenius-Schur phases.
#pragma once

#include <utility>

#include "core/cgspec.hpp"

namespace morvex {

// (-1)^(2j): +1.0 for integer spins, -1.0 for half-integer spins.
constexpr double fs_phase_for_spin(Spin s) noexcept { return s.fs_phase(); }

// Every direction reversed, with the accumulated Frobenius-Schur phase of the edges that differ
// from the canonical conjugate pattern (all Outgoing but the last, which is Incoming).
Result<std::pair<double, CGSpec>> compute_conjugate(const CGSpec &spec);

} // namespace morvex
