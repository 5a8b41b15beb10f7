// The process-wide memo of Clebsch-Gordan coefficients (CG_CACHE) and its accessor. Keyed by the
// six doubled arguments; a memo never changes a value it already returned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "primitives/six_key.hpp"

namespace morvex {

struct CgMemo {
    using Key = SixKey;
    using KeyHash = SixKeyHash;

    // At most this many coefficients are kept: about 64 MiB with the hash table's nodes and
    // buckets, the size up to which calls hold memory without asking for the budget
    // (UNBUDGETED_BYTES), so the memo stays out of every call's peak. A full memo takes nothing
    // more, and a coefficient beyond it is computed again, to the same bits.
    static constexpr std::size_t MAX_ENTRIES = std::size_t{1} << 20;

    // Held for one lookup or one insertion, never while a coefficient is computed.
    std::mutex mutex;
    std::unordered_map<Key, double, KeyHash> values;
};

// The process's one memo (core/process_wide.hpp), used by clebsch_gordan alone.
CgMemo &cg_memo();

} // namespace morvex
