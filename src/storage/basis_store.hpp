// Where canonical bases are kept between calls, behind one small table of methods: the bases
// room asks basis_store() and never a backend by name, so a second backend is a second table,
// chosen in basis_store.cpp. The SQLite cache (cache.hpp) is the one backend today.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/tensor.hpp"
#include "error/error.hpp"

namespace morvex {

struct BasisStore {
    // The stored tensor for these doubled spins, or nullopt when there is no record.
    Result<std::optional<Tensor>> (*find)(const std::vector<std::int32_t> &spins);
    // The records of several spin lists (nullopt where there is none), read together. On an error
    // the caller may ask record by record, to meet each failure where a single lookup would.
    Result<std::vector<std::optional<Tensor>>> (*find_many)(std::span<const std::vector<std::int32_t>> spin_lists);
    // Stores (or replaces) the record for these doubled spins.
    Result<void> (*store)(const std::vector<std::int32_t> &spins, const Tensor &tensor);
    // Refuses, with a Cache error naming both sizes, a basis of this shape whose record the store
    // could not take (keyed by these doubled spins); checked before the basis is built.
    Result<void> (*check_fits)(const std::vector<std::size_t> &shape, std::span<const std::int32_t> spins);
    // The same decision without opening anything, for a caller that has another way to answer.
    bool (*fits)(const std::vector<std::size_t> &shape, std::span<const std::int32_t> spins);
};

// The store in effect.
const BasisStore &basis_store() noexcept;

} // namespace morvex
