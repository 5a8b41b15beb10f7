// allowed_triangle: the coupling series of two spins, as a list (reference for the tests; see the
// header).
#include "reference/triangle.hpp"

#include <cstdint>
#include <limits>

namespace morvex {

std::vector<Spin> allowed_triangle(Spin a, Spin b) {
    const std::int64_t x = a.twice(), y = b.twice();
    const std::int64_t lo = x > y ? x - y : y - x;
    const std::int64_t hi = x + y;
    // The top of the series must itself be a spin; a sum past the 32-bit range is refused whole
    // rather than cut short or wrapped.
    if (hi > std::numeric_limits<std::int32_t>::max())
        fatal(str_cat("allowed_triangle: coupled doubled spin ", hi, " exceeds the 32-bit range"));
    std::vector<Spin> out;
    out.reserve(static_cast<std::size_t>((hi - lo) / 2 + 1));
    for (std::int64_t v = lo; v <= hi; v += 2) out.push_back(Spin::unchecked(static_cast<std::int32_t>(v)));
    return out;
}

} // namespace morvex
