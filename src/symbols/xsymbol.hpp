// X-symbols: the contraction of two canonical CG tensors expanded in the canonical basis of the
// resulting CGSpec.
#pragma once

#include <utility>

#include "core/cgspec.hpp"
#include "core/tensor.hpp"
#include "symbols/symbol_path.hpp"

namespace morvex {

// X of shape [om_a, om_b, om_c], and spec C (free edges of A, then free edges of B). The dense
// bases answer wherever they fit; beyond, invariant pairings are answered by recoupling.
// Recoupling is forced only by tests, and only for invariant pairings.
Result<std::pair<Tensor, CGSpec>> compute_xsymbol(const CGSpec &spec_a, const CGSpec &spec_b,
                                                  const Contraction &contraction,
                                                  SymbolPath path = SymbolPath::Automatic);

} // namespace morvex
