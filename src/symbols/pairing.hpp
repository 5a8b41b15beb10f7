// The bookkeeping every symbol shares before any number: which edges a contraction joins or a
// permutation moves, checked, and the CGSpec they leave.
#pragma once

#include <cstdint>
#include <vector>

#include "core/cgspec.hpp"
#include "error/error.hpp"

namespace morvex {

// The edges a contraction joins, and the CGSpec C of the free edges of A, then those of B, each
// keeping spin and direction.
struct JoinedEdges {
    std::vector<bool> in_a, in_b;
    CGSpec spec_c;
};

// Refuses pairs that name an edge out of range, join edges of different spins (in pair order,
// range before spins), or join one edge twice (which describes no contraction); then refuses an
// X-symbol whose array alone would not fit the memory budget (OutOfMemory), and forms C.
Result<JoinedEdges> join_edges(const CGSpec &spec_a, const CGSpec &spec_b, const Contraction &contraction);

// Whether every pair joins an incoming edge with an outgoing one: the invariant pairings, for
// which the three tensors of an X-symbol close into an invariant network.
bool invariant_pairs(const CGSpec &spec_a, const CGSpec &spec_b, const Contraction &contraction);

// Refuses the first pair that joins two edges of one direction (unrecouplable_pair): the check
// of the recoupling engine, which answers invariant pairings only.
Result<void> recouplable_pairs(const CGSpec &spec_a, const CGSpec &spec_b, const Contraction &contraction);

// Refuses a permutation of the wrong length, with an entry out of range or repeated (the first
// offending entry decides, range before repetition); then refuses an R-symbol whose array alone
// would not fit the memory budget (OutOfMemory); then the CGSpec whose edge j is edge perm[j].
Result<CGSpec> permute_edges(const CGSpec &spec, const std::vector<std::uint64_t> &perm);

} // namespace morvex
