// The key of the process-wide memos of primitives: six doubled arguments, and its one hash.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace morvex {

using SixKey = std::array<std::int32_t, 6>;

struct SixKeyHash {
    std::size_t operator()(const SixKey &k) const noexcept {
        std::uint64_t h = 0x9e3779b97f4a7c15ULL;
        for (std::int32_t v : k) {
            h ^= static_cast<std::uint32_t>(v);
            h *= 0xff51afd7ed558ccdULL;
            h ^= h >> 33;
        }
        return static_cast<std::size_t>(h);
    }
};

} // namespace morvex
