// Construction rules and error texts of CGSpec and Contraction.
#include "core/cgspec.hpp"

#include <limits>

#include "core/tensor.hpp"

namespace morvex {

std::vector<Spin> CGSpec::spins() const { return edge_spins(edges_); }

std::vector<std::int32_t> CGSpec::doubled_spins() const {
    std::vector<std::int32_t> out;
    out.reserve(edges_.size());
    for (const Edge &e : edges_) out.push_back(e.j.twice());
    return out;
}

// Spins that cannot couple to zero give an empty configuration list, which is refused with an
// error instead of building a spec with no OM index. The peak check runs before the spin list is
// copied. Allocation failures inside the enumeration are reported under the name "OM enumeration".
Result<CGSpec> CGSpec::from_edges(std::vector<Edge> edges) {
    check_peak("CGSpec.from_edges", edges.size() * sizeof(Spin));
    const std::vector<Spin> spins = edge_spins(edges);
    auto configs = naming_allocation_failure("OM enumeration", [&] { return enumerate_alpha(spins); });
    if (!configs) return fail(configs.error());
    if (!configs->empty()) return CGSpec(std::move(edges), std::make_shared<const OmConfigs>(std::move(*configs)));

    return fail(MorvexError::invalid_cgt_spec(
        "Edge spins " + spin_list_display(spins) +
        " do not satisfy SU(2) angular momentum conservation. Cannot construct valid fusion tree coupling to "
        "j=0. Common causes: an odd number of half-integer spins or incompatible spin values."));
}

// Flags are set and never toggled, so an axis listed twice flips only once. An out-of-range index
// fails before any edge is copied. The spins stay the same, so the result shares this spec's
// configuration list.
Result<CGSpec> CGSpec::with_inverted_axes(const std::vector<std::uint64_t> &axes) const {
    const std::size_t n = edges_.size();
    check_peak("CGSpec.with_inverted_axes", n * (sizeof(Edge) + 1));
    return naming_allocation_failure("CGSpec.with_inverted_axes", [&]() -> Result<CGSpec> {
        std::vector<bool> flip_axis(n, false);
        for (std::uint64_t a : axes) {
            if (a >= n) return fail(MorvexError::index_out_of_bounds(a, n));
            flip_axis[a] = true;
        }
        std::vector<Edge> edges = edges_;
        for (std::size_t i = 0; i < n; ++i)
            if (flip_axis[i]) edges[i].dir = flip(edges[i].dir);
        return CGSpec(std::move(edges), om_configs_);
    });
}

// No index to validate here, so the result is returned directly. The only failure is allocation,
// which is renamed as "conjugate spec".
CGSpec CGSpec::with_all_axes_inverted() const {
    check_peak("conjugate spec", edges_.size() * sizeof(Edge));
    return naming_allocation_failure("conjugate spec", [&] {
        std::vector<Edge> edges = edges_;
        for (Edge &e : edges) e.dir = flip(e.dir);
        return CGSpec(std::move(edges), om_configs_);
    });
}

// The last axis is the OM dimension. Each earlier axis is the dimension of an edge's spin, in edge
// order.
std::vector<std::size_t> CGSpec::shape() const {
    std::vector<std::size_t> s;
    s.reserve(edges_.size() + 1);
    for (const Edge &e : edges_) s.push_back(e.j.dimension());
    s.push_back(om_configs_->size());
    return s;
}

// On overflow, checked_count gives no value and the count saturates to SIZE_MAX instead of
// wrapping to a small number.
std::size_t CGSpec::basis_elements() const {
    return checked_count(shape()).value_or(std::numeric_limits<std::size_t>::max());
}

// Unequal lengths are a caller bug, so they end in fatal rather than returning an error Result.
Contraction Contraction::make(std::vector<std::uint64_t> axes_a, std::vector<std::uint64_t> axes_b) {
    if (axes_a.size() != axes_b.size())
        fatal(
            str_cat("Contraction axes must have same length (left: ", axes_a.size(), ", right: ", axes_b.size(), ")"));
    return Contraction(std::move(axes_a), std::move(axes_b));
}

} // namespace morvex
