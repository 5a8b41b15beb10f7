// Spin quantum numbers, kept as the doubled integer 2j so that every parity and triangle test
// is exact integer arithmetic; floats appear only where a formula needs j itself.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <vector>

#include "error/error.hpp"

namespace morvex {

class Spin {
public:
    // Checked construction: negative doubled values are not spins.
    static Result<Spin> make(std::int32_t j_doubled) {
        if (j_doubled < 0) return fail(MorvexError::invalid_spin(j_doubled));
        return Spin(j_doubled);
    }
    // For values already known to be valid (a caller that derived them from other spins).
    static constexpr Spin unchecked(std::int32_t j_doubled) noexcept { return Spin(j_doubled); }

    constexpr std::int32_t twice() const noexcept { return twice_; }
    constexpr double value() const noexcept { return twice_ * 0.5; }
    // Computed in 64 bits so that the largest doubled spin gives 2^31 rather than wrapping.
    constexpr std::uint64_t dimension() const noexcept { return static_cast<std::uint64_t>(twice_) + 1; }
    constexpr bool is_integer() const noexcept { return twice_ % 2 == 0; }
    constexpr bool is_half_integer() const noexcept { return twice_ % 2 != 0; }
    // The Frobenius-Schur phase (-1)^(2j): +1.0 for integer spins, -1.0 for half-integer spins.
    constexpr double fs_phase() const noexcept { return (twice_ & 1) ? -1.0 : 1.0; }

    // "0", "1/2", "1", "3/2", ...
    std::string display() const { return twice_ % 2 == 0 ? std::to_string(twice_ / 2) : std::to_string(twice_) + "/2"; }

    constexpr auto operator<=>(const Spin &) const = default;

private:
    constexpr explicit Spin(std::int32_t j_doubled) noexcept : twice_(j_doubled) {}
    std::int32_t twice_;
};

// ["j=1/2", "j=1"]: a spin list as error messages show it.
inline std::string spin_list_display(const std::vector<Spin> &spins) {
    std::string list = "[";
    for (std::size_t i = 0; i < spins.size(); ++i) {
        if (i) list += ", ";
        list += "\"j=" + spins[i].display() + "\"";
    }
    return list + "]";
}

} // namespace morvex
