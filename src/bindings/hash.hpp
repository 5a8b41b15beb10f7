// Deterministic 64-bit hashes for the Python classes. They use no per-process key, so the same
// value hashes alike in every process, and they never produce -1, which CPython reserves for
// "an error occurred" in its hash slot.
#pragma once

#include <cstdint>

namespace morvex::py {

class StableHash {
public:
    // The seed keeps values of different classes with equal fields apart.
    explicit constexpr StableHash(std::uint64_t seed) noexcept : h_(mix(seed)) {}

    // Order-dependent: add(a); add(b) differs from add(b); add(a).
    constexpr void add(std::uint64_t v) noexcept { h_ = mix(h_ ^ mix(v + 0x9e3779b97f4a7c15ULL)); }

    constexpr std::int64_t finish() const noexcept {
        const auto r = static_cast<std::int64_t>(h_);
        return r == -1 ? -2 : r;
    }

private:
    // The splitmix64 finaliser: every input bit affects every output bit.
    static constexpr std::uint64_t mix(std::uint64_t x) noexcept {
        x ^= x >> 30;
        x *= 0xbf58476d1ce4e5b9ULL;
        x ^= x >> 27;
        x *= 0x94d049bb133111ebULL;
        x ^= x >> 31;
        return x;
    }

    std::uint64_t h_;
};

} // namespace morvex::py
