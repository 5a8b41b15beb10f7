// X-symbols: the contraction of two canonical CG tensors expanded in the canonical basis of the
// resulting CGSpec.
#pragma once

#include <utility>

#include "core/cgspec.hpp"
#include "core/tensor.hpp"
#include "symbols/symbol_path.hpp"

namespace morvex {

// X of shape [om_a, om_b, om_c], and spec C (free edges of A, then free edges of B). The
// automatic path is choose_path's: the dense bases wherever they fit, recoupling beyond for
// invariant pairings. Forced recoupling (recoupled_xsymbol, tests) refuses a pair of equal
// directions after the errors both paths share.
Result<std::pair<Tensor, CGSpec>> compute_xsymbol(const CGSpec &spec_a, const CGSpec &spec_b,
                                                  const Contraction &contraction,
                                                  SymbolPath path = SymbolPath::Automatic);

} // namespace morvex
