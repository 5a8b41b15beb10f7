// clebsch_gordan: selection rules, the process-wide memo CG_CACHE, and the choice between the
// binary64 formula (kept wherever it is proven within 2 ulp) and the correctly rounded value
// (from a proven double-word evaluation where it decides, else from exact integers).
#include "primitives/cg.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "primitives/cg_eval.hpp"

namespace morvex {

namespace {

using Key = std::array<std::int32_t, 6>;

struct KeyHash {
    std::size_t operator()(const Key &k) const noexcept {
        std::uint64_t h = 0x9e3779b97f4a7c15ULL;
        for (std::int32_t v : k) {
            h ^= static_cast<std::uint32_t>(v);
            h *= 0xff51afd7ed558ccdULL;
            h ^= h >> 33;
        }
        return static_cast<std::size_t>(h);
    }
};

struct CgCache {
    std::mutex mutex;
    std::unordered_map<Key, double, KeyHash> values;
};

// Created on first use and kept for the life of the process. Its mutex is held for one lookup or
// one insertion only, never while a coefficient is computed.
CgCache &cg_cache() {
    static CgCache CG_CACHE;
    return CG_CACHE;
}

// |m| <= j with m of the parity of j, on doubled values.
bool is_magnetic_state(std::int64_t two_j, std::int64_t two_m) {
    return std::llabs(two_m) <= two_j && (two_j - two_m) % 2 == 0;
}

double compute(std::int32_t two_j1, std::int32_t two_m1, std::int32_t two_j2, std::int32_t two_m2, std::int32_t two_J,
               std::int32_t two_M) {
    // A magnetic number outside -j..j is no state of the spin, whatever its parity: zero.
    if (!is_magnetic_state(two_j1, two_m1) || !is_magnetic_state(two_j2, two_m2) || !is_magnetic_state(two_J, two_M))
        return 0.0;
    // Coupling with spin 0 is the identity (the rules above leave only m1 = 0, J = j2, M = m2).
    if (two_j1 == 0 || two_j2 == 0) return 1.0;
    const RacahIndices r = racah_indices(two_j1, two_m1, two_j2, two_m2, two_J, two_M);
    if (std::optional<double> fast = cg_racah_checked(r)) return *fast;
    if (std::optional<double> rounded = cg_scaled_rounded(r)) return *rounded;
    return cg_exact(r);
}

// Selection rules, in 64 bits so that no sum of doubled arguments wraps. Negative spins fail the
// triangle rule, since |j1 - j2| > j1 + j2 whenever one of them is negative.
bool passes_selection_rules(std::int32_t two_j1, std::int32_t two_m1, std::int32_t two_j2, std::int32_t two_m2,
                            std::int32_t two_J, std::int32_t two_M) {
    const std::int64_t j1 = two_j1, j2 = two_j2, J = two_J;
    if (static_cast<std::int64_t>(two_m1) + two_m2 != two_M) return false;
    if ((j1 + j2 + J) % 2 != 0) return false;
    return J >= std::llabs(j1 - j2) && J <= j1 + j2;
}

} // namespace

RacahIndices racah_indices(std::int32_t two_j1, std::int32_t two_m1, std::int32_t two_j2, std::int32_t two_m2,
                           std::int32_t two_J, std::int32_t two_M) {
    const std::int64_t a = two_j1, b = two_j2, c = two_J;
    RacahIndices r{};
    r.t1 = (a + b - c) / 2;
    r.t2 = (a - b + c) / 2;
    r.t3 = (-a + b + c) / 2;
    r.t4 = (a + b + c) / 2 + 1;
    r.jm1 = (a - two_m1) / 2;
    r.jp1 = (a + two_m1) / 2;
    r.jm2 = (b - two_m2) / 2;
    r.jp2 = (b + two_m2) / 2;
    r.JpM = (c + two_M) / 2;
    r.JmM = (c - two_M) / 2;
    r.s1 = (c - b + two_m1) / 2;
    r.s2 = (c - a - two_m2) / 2;
    r.kmin = std::max<std::int64_t>({0, -r.s1, -r.s2});
    r.kmax = std::min({r.t1, r.jm1, r.jp2});
    return r;
}

double clebsch_gordan(std::int32_t two_j1, std::int32_t two_m1, std::int32_t two_j2, std::int32_t two_m2,
                      std::int32_t two_J, std::int32_t two_M) {
    if (!passes_selection_rules(two_j1, two_m1, two_j2, two_m2, two_J, two_M)) return 0.0;

    const Key key = {two_j1, two_m1, two_j2, two_m2, two_J, two_M};
    CgCache &cache = cg_cache();
    {
        std::lock_guard<std::mutex> lock(cache.mutex);
        auto it = cache.values.find(key);
        if (it != cache.values.end()) return it->second;
    }
    const double value = compute(two_j1, two_m1, two_j2, two_m2, two_J, two_M);
    {
        // A racing thread may have stored the same key meanwhile; the evaluation is deterministic,
        // so its value is equal to ours and is left in place.
        std::lock_guard<std::mutex> lock(cache.mutex);
        cache.values.try_emplace(key, value);
    }
    return value;
}

double clebsch_gordan_once(std::int32_t two_j1, std::int32_t two_m1, std::int32_t two_j2, std::int32_t two_m2,
                           std::int32_t two_J, std::int32_t two_M) {
    // The memo only ever holds what compute returns, so skipping it changes no value.
    if (!passes_selection_rules(two_j1, two_m1, two_j2, two_m2, two_J, two_M)) return 0.0;
    return compute(two_j1, two_m1, two_j2, two_m2, two_J, two_M);
}

} // namespace morvex
