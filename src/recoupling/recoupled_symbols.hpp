// X- and R-symbols from the OM labels alone: fusion-tree moves (exchange phases, F-moves built on
// 6j symbols) and the closing of joined edges, never a magnetic index. Their cost follows the OM
// dimensions, so they answer where the dense canonical bases would not fit.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "core/cgspec.hpp"
#include "core/tensor.hpp"
#include "error/error.hpp"

namespace morvex {

namespace recoupling {

// R of spec under perm, shape [om, om]; `permuted` is spec's edges in the order perm. Through the
// shorter of the exchange chains for perm and for the full reversal composed with perm (the
// reversal itself is a signed permutation, exact); `plain_chain` takes perm's own chain, the
// reference the shortcut is tested against.
Result<Tensor> rsymbol(const CGSpec &spec, const CGSpec &permuted, const std::vector<std::uint64_t> &perm,
                       bool plain_chain = false);

// X of shape [om_a, om_b, om_c] for validated pairs that are all invariant (invariant_pairs in
// symbols/pairing.hpp): the only X-symbols the engine covers.
Result<Tensor> xsymbol(const CGSpec &spec_a, const CGSpec &spec_b, const CGSpec &spec_c,
                       const Contraction &contraction);

} // namespace recoupling

} // namespace morvex
