// The process-wide memo of 6j symbols (SIXJ_CACHE): a chain of exchanges, and every call of the
// recoupling engine after the first, asks for the same few symbols again and again. Keyed by the
// six doubled arguments as given; a memo never changes a value it already returned, and since
// every value is the exact one correctly rounded, one recomputed gives the same bits.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "primitives/six_key.hpp"

namespace morvex {

class SixJMemo {
public:
    // At most this many symbols are kept: about 16 MiB with the hash table's nodes and buckets,
    // beside the coefficient memo's 64 MiB (CgMemo::MAX_ENTRIES), so the two stay out of every
    // call's peak. A full memo takes nothing more, and a symbol beyond it is computed again.
    static constexpr std::size_t MAX_ENTRIES = std::size_t{1} << 18;

    std::optional<double> find(const SixKey &key) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (auto it = values_.find(key); it != values_.end()) return it->second;
        return std::nullopt;
    }

    // A racing thread may have stored the same key meanwhile, with the same value: kept.
    void insert(const SixKey &key, double value) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (values_.size() < MAX_ENTRIES) values_.try_emplace(key, value);
    }

    std::size_t size() {
        std::lock_guard<std::mutex> lock(mutex_);
        return values_.size();
    }

private:
    // Held for one lookup or one insertion, never while a symbol is computed.
    std::mutex mutex_;
    std::unordered_map<SixKey, double, SixKeyHash> values_;
};

// The process's memo: made on first use and never destroyed (a call may still run on another
// thread while the interpreter exits).
SixJMemo &sixj_memo();

} // namespace morvex
