// The canonical basis tensor of a CGSpec: looked up in the cache, built and stored on a miss, and
// adapted to the CGSpec's edge directions.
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

// The canonical basis tensor [d_0, ..., d_{n-1}, om_dim] of spec, adapted to its directions:
// looked up in the basis cache, built and stored on a miss. It is the two steps below. `found`:
// see canonical_pattern_basis.
Result<Tensor> build_canonical_basis_data(const CGSpec &spec, std::optional<Tensor> found = std::nullopt);

// The basis of spec's spin list for the canonical direction pattern (all edges incoming but the
// last): what the cache holds. Depends on the spins only. `found` is the spin list's record when
// the caller has read it already (see CanonicalBases); otherwise the cache is asked.
Result<Tensor> canonical_pattern_basis(const CGSpec &spec, std::optional<Tensor> found = std::nullopt);

// The canonical-pattern bases of several specs, as the symbols need them: the stored records read
// together (one lock of the cache file instead of one per record), the missing ones built and
// stored in the order of the specs, and one tensor for specs of the same spin list. The first
// error in that order is returned; bases obtained before it stay stored.
class CanonicalBases {
public:
    static Result<CanonicalBases> load(std::initializer_list<const CGSpec *> specs);
    // The basis of the i-th spec.
    const Tensor &operator[](std::size_t i) const noexcept { return tensors_[of_spec_[i]]; }

private:
    std::vector<Tensor> tensors_;
    std::vector<std::size_t> of_spec_;
};

// The refusals of a basis that no build can lift: fewer than two edges, or two of unequal spins,
// with the messages the build gives.
Result<void> basis_buildable(const CGSpec &spec);

// Everything a build of spec's canonical basis holds at once, the basis itself included, in bytes:
// what a caller that may have to build it counts.
std::size_t basis_build_peak(const CGSpec &spec);

// Whether the record of spec's basis fits SQLite's limit per record (true for specs that
// basis_buildable refuses: they fail before any record). Opens no cache.
bool basis_record_fits(const CGSpec &spec);

// Flips, in place, the axes of `canonical` whose edge direction differs from the canonical pattern.
void adapt_to_directions(Tensor &canonical, const std::vector<Edge> &edges);

} // namespace morvex
