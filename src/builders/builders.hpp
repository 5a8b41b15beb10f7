// The canonical basis tensor of a CGSpec (built in canonical_basis.cpp), and the plain fusion-tree
// chain that the tests check it against (builders.cpp, a reference implementation).
#pragma once

#include <initializer_list>
#include <optional>
#include <span>
#include <vector>

#include "core/cgspec.hpp"
#include "core/edge.hpp"
#include "core/om_basis.hpp"
#include "core/tensor.hpp"
#include "error/error.hpp"

namespace morvex {

// Reference implementation (builders.cpp, used by the tests only) of the plain fusion-tree chain
// that the fast canonical-basis walk must reproduce bit for bit: the next two functions.

// Contracts the last axis of a with the first axis of b (plain sums in ascending k).
Result<Tensor> contract_last_first(const Tensor &a, const Tensor &b);

// The left-associative fusion tree of n >= 4 edges for one OM configuration alpha:
// shape [d_0, ..., d_{n-2}, 2*alpha_{n-3}+1].
Result<Tensor> build_fusion_tree_recursive(const std::vector<Edge> &edges, std::span<const Spin> alpha);

// The canonical basis tensor [d_0, ..., d_{n-1}, om_dim] of spec, adapted to its directions:
// looked up in the basis cache, built and stored on a miss. It is the two steps below. `found`:
// see canonical_pattern_basis.
Result<Tensor> build_canonical_basis_data(const CGSpec &spec, std::optional<Tensor> found = std::nullopt);

// The basis of spec's spin list for the canonical direction pattern (all edges incoming but the
// last): what the cache holds. Depends on the spins only. `found` is the spin list's record when
// the caller has read it already (see stored_canonical_bases); otherwise the cache is asked.
Result<Tensor> canonical_pattern_basis(const CGSpec &spec, std::optional<Tensor> found = std::nullopt);

// The stored records of several specs' spin lists, read together: one lock of the cache file
// instead of one per record. One entry for each, empty where there is no record or where
// anything went wrong (canonical_pattern_basis then asks again and reports it).
std::vector<std::optional<Tensor>> stored_canonical_bases(std::initializer_list<const CGSpec *> specs);

// The refusals of a basis that no build can lift: fewer than two edges, or two of unequal spins,
// with the messages the build gives.
Result<void> basis_buildable(const CGSpec &spec);

// Whether the record of spec's basis fits SQLite's limit per record (true for specs that
// basis_buildable refuses: they fail before any record). Opens no cache.
bool basis_record_fits(const CGSpec &spec);

// Flips, in place, the axes of `canonical` whose edge direction differs from the canonical pattern.
void adapt_to_directions(Tensor &canonical, const std::vector<Edge> &edges);

} // namespace morvex
