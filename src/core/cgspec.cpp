// Construction rules and error texts of CGSpec and Contraction.
#include "core/cgspec.hpp"


namespace morvex {

std::vector<Spin> CGSpec::spins() const {
    std::vector<Spin> s;
    s.reserve(edges_.size());
    for (const Edge &e : edges_) s.push_back(e.j);
    return s;
}

Result<CGSpec> CGSpec::from_edges(std::vector<Edge> edges) {
    std::vector<Spin> spins;
    spins.reserve(edges.size());
    for (const Edge &e : edges) spins.push_back(e.j);
    std::vector<OmConfig> configs = enumerate_alpha(spins);
    if (!configs.empty()) return CGSpec(std::move(edges), std::move(configs));

    std::string list = "[";
    for (std::size_t i = 0; i < spins.size(); ++i) {
        if (i) list += ", ";
        list += "\"j=" + spins[i].display() + "\"";
    }
    list += "]";
    return fail(MorvexError::invalid_cgt_spec(
        "Edge spins " + list +
        " do not satisfy SU(2) angular momentum conservation. Cannot construct valid fusion tree coupling to "
        "j=0. Common causes: an odd number of half-integer spins or incompatible spin values."));
}

Result<CGSpec> CGSpec::with_inverted_axes(const std::vector<std::uint64_t> &axes) const {
    const std::size_t n = edges_.size();
    std::vector<bool> flip_axis(n, false);
    for (std::uint64_t a : axes) {
        if (a >= n) return fail(MorvexError::index_out_of_bounds(a, n));
        flip_axis[a] = true;
    }
    std::vector<Edge> edges = edges_;
    for (std::size_t i = 0; i < n; ++i)
        if (flip_axis[i]) edges[i].dir = flip(edges[i].dir);

    const std::size_t expected = n >= 2 ? n - 2 : 0;
    for (const OmConfig &c : om_configs_)
        if (c.size() != expected)
            return fail(MorvexError::invalid_cgt_spec(
                str_cat("Expected ", expected, " internal spins for ", n, " edges, got ", c.size())));
    return CGSpec(std::move(edges), om_configs_);
}

std::vector<std::size_t> CGSpec::shape() const {
    std::vector<std::size_t> s;
    s.reserve(edges_.size() + 1);
    for (const Edge &e : edges_) s.push_back(e.j.dimension());
    s.push_back(om_configs_.size());
    return s;
}

Contraction Contraction::make(std::vector<std::uint64_t> axes_a, std::vector<std::uint64_t> axes_b) {
    if (axes_a.size() != axes_b.size())
        fatal(str_cat("Contraction axes must have same length (left: ", axes_a.size(), ", right: ", axes_b.size(), ")"));
    return Contraction(std::move(axes_a), std::move(axes_b));
}

} // namespace morvex
