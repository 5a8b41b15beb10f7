// Orientation of a tensor edge. Incoming (+1) and Outgoing (-1), in that order.
#pragma once

#include <cstdint>
#include <string>

#include "error/error.hpp"

namespace morvex {

// The stored values 0 and 1 are not the signs; use sign() to get +1 or -1, never a cast.
enum class Direction : std::uint8_t { Incoming = 0, Outgoing = 1 };

// Only +1 and -1 are accepted; 0 or any other value is an invalid_cgt_spec error.
inline Result<Direction> direction_from_sign(std::int32_t sign) {
    if (sign == 1) return Direction::Incoming;
    if (sign == -1) return Direction::Outgoing;
    return fail(MorvexError::invalid_cgt_spec("Invalid direction sign: " + std::to_string(sign)));
}

constexpr std::int32_t sign(Direction d) noexcept { return d == Direction::Incoming ? 1 : -1; }
// Applying flip twice returns the original direction.
constexpr Direction flip(Direction d) noexcept {
    return d == Direction::Incoming ? Direction::Outgoing : Direction::Incoming;
}
constexpr bool is_incoming(Direction d) noexcept { return d == Direction::Incoming; }
constexpr bool is_outgoing(Direction d) noexcept { return d == Direction::Outgoing; }

} // namespace morvex
