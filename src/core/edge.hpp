// One axis of a tensor: a spin and a direction.
#pragma once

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

} // namespace morvex
