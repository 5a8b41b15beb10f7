// The on-disk store of canonical basis tensors: one process-wide SQLite connection (reopened when
// MORVEX_CACHE_PATH changes) and records keyed by doubled spins, holding NPY images.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/tensor.hpp"
#include "error/error.hpp"

namespace morvex {

// The stored tensor for these doubled spins, or nullopt when there is no record.
Result<std::optional<Tensor>> query_canonical_basis(const std::vector<std::int32_t> &spins);

// The records for several spin lists (nullopt where there is none), read in one transaction.
// Returns an empty vector on any failure, without saying which: the caller then looks each record
// up with query_canonical_basis, which reports it.
std::vector<std::optional<Tensor>> query_canonical_bases(std::span<const std::vector<std::int32_t>> spin_lists);

// The largest record value, in bytes, the open connection accepts (SQLite's SQLITE_LIMIT_LENGTH):
// a basis whose NPY image is longer cannot be stored, so it is not built.
Result<std::size_t> record_size_limit();

// The same limit as every connection of this library has it (none lowers SQLite's default),
// read once from a private in-memory database: for decisions that must not open the cache.
std::size_t default_record_size_limit() noexcept;

// Stores (or replaces) the record for these doubled spins.
Result<void> store_canonical_basis(const std::vector<std::int32_t> &spins, const Tensor &tensor);

} // namespace morvex
