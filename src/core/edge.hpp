// One axis of a tensor: a spin and a direction. Also the canonical direction pattern of an edge
// list, against which stored bases and conjugation phases are measured.
#pragma once

#include <cstddef>
#include <vector>

#include "core/direction.hpp"
#include "core/spin.hpp"

namespace morvex {

struct Edge {
    Spin j;
    Direction dir;

    static constexpr Edge incoming(Spin s) noexcept { return {s, Direction::Incoming}; }
    static constexpr Edge outgoing(Spin s) noexcept { return {s, Direction::Outgoing}; }
    constexpr bool is_incoming() const noexcept { return dir == Direction::Incoming; }
    constexpr bool is_outgoing() const noexcept { return dir == Direction::Outgoing; }

    constexpr bool operator==(const Edge &) const = default;
};

// The canonical direction pattern of n edges, in which the cache keeps every basis: all edges
// incoming but the last, which is outgoing.
constexpr Direction canonical_direction(std::size_t k, std::size_t n) noexcept {
    return k + 1 < n ? Direction::Incoming : Direction::Outgoing;
}

// For each edge, whether its direction differs from the canonical pattern: the axes on which a
// stored basis is flipped for these edges.
inline std::vector<bool> flipped_axes(const std::vector<Edge> &edges) {
    const std::size_t n = edges.size();
    std::vector<bool> f(n);
    for (std::size_t k = 0; k < n; ++k) f[k] = edges[k].dir != canonical_direction(k, n);
    return f;
}

// The doubled spins of the edges, in order.
inline std::vector<Spin> edge_spins(const std::vector<Edge> &edges) {
    std::vector<Spin> s;
    s.reserve(edges.size());
    for (const Edge &e : edges) s.push_back(e.j);
    return s;
}

} // namespace morvex
