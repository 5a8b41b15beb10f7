// CGSpec: the edges of one Clebsch-Gordan tensor and its OM configurations. Contraction: which
// edges of two specs are joined. Both are plain immutable values.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/edge.hpp"
#include "core/om_basis.hpp"
#include "error/error.hpp"

namespace morvex {

class CGSpec {
public:
    // The one constructor: enumerates the OM configurations of the edges' spins.
    static Result<CGSpec> from_edges(std::vector<Edge> edges);

    // A copy with the directions of the given edges flipped (an axis named twice flips once).
    Result<CGSpec> with_inverted_axes(const std::vector<std::uint64_t> &axes) const;
    // A copy with every direction flipped.
    CGSpec with_all_axes_inverted() const;

    // [d_0, ..., d_{n-1}, om_dim]: the shape of this CGSpec's canonical basis tensor.
    std::vector<std::size_t> shape() const;
    // The number of elements of that tensor; SIZE_MAX when it does not fit 64 bits.
    std::size_t basis_elements() const;
    std::uint64_t om_dimension() const noexcept { return om_configs_->size(); }
    std::uint64_t num_external() const noexcept { return edges_.size(); }

    const std::vector<Edge> &edges() const noexcept { return edges_; }
    const OmConfigs &om_configs() const noexcept { return *om_configs_; }
    std::vector<Spin> spins() const;
    // The spins as doubled integers, in edge order: the key of a stored basis, the labels of the
    // recoupling engine.
    std::vector<std::int32_t> doubled_spins() const;

    bool operator==(const CGSpec &o) const {
        return edges_ == o.edges_ && (om_configs_ == o.om_configs_ || *om_configs_ == *o.om_configs_);
    }

private:
    CGSpec(std::vector<Edge> edges, std::shared_ptr<const OmConfigs> configs)
        : edges_(std::move(edges)), om_configs_(std::move(configs)) {}

    std::vector<Edge> edges_;
    // Shared between specs of the same spins: the list depends on the spins only and never
    // changes, so a spec with other directions takes it over instead of copying it.
    std::shared_ptr<const OmConfigs> om_configs_;
};

class Contraction {
public:
    // Unequal lengths are a broken precondition: a fatal internal error.
    static Contraction make(std::vector<std::uint64_t> axes_a, std::vector<std::uint64_t> axes_b);

    const std::vector<std::uint64_t> &axes_a() const noexcept { return axes_a_; }
    const std::vector<std::uint64_t> &axes_b() const noexcept { return axes_b_; }

    bool operator==(const Contraction &) const = default;

private:
    Contraction(std::vector<std::uint64_t> a, std::vector<std::uint64_t> b)
        : axes_a_(std::move(a)), axes_b_(std::move(b)) {}

    std::vector<std::uint64_t> axes_a_, axes_b_;
};

} // namespace morvex
