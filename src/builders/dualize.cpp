// compute_conjugate: reverse every direction and collect the Frobenius-Schur phase.
#include "builders/dualize.hpp"

namespace morvex {

Result<std::pair<double, CGSpec>> compute_conjugate(const CGSpec &spec) {
    std::vector<Edge> edges = spec.edges();
    for (Edge &e : edges) e.dir = flip(e.dir);
    auto conj = CGSpec::from_edges(edges);
    if (!conj) return fail(conj.error());

    double phase = 1.0;
    const std::size_t n = edges.size();
    for (std::size_t i = 0; i < n; ++i) {
        // An edge pays the phase only if its original direction is off the canonical pattern and
        // its doubled spin is odd; for example, two outgoing j=1/2 edges give phase -1 from edge 0
        // alone.
        const Direction expected = i + 1 < n ? Direction::Outgoing : Direction::Incoming;
        if (edges[i].dir != expected && (edges[i].j.twice() & 1)) phase = -phase;
    }
    return std::pair<double, CGSpec>(phase, std::move(*conj));
}

} // namespace morvex
