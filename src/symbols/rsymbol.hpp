// R-symbols: how the OM index of a CGSpec transforms when its edges are permuted.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "core/cgspec.hpp"
#include "core/tensor.hpp"
#include "symbols/symbol_path.hpp"

namespace morvex {

// R of shape [om_input, om_permuted], and the permuted spec (edge j = input edge perm[j]). The
// automatic path is choose_path's: the dense bases wherever they fit, recoupling beyond;
// recoupled_rsymbol and the tests force a path.
Result<std::pair<Tensor, CGSpec>> compute_rsymbol(const CGSpec &spec, const std::vector<std::uint64_t> &perm,
                                                  SymbolPath path = SymbolPath::Automatic);

} // namespace morvex
