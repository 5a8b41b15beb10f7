// The SQLite backend of the basis store: one process-wide connection (reopened when
// MORVEX_CACHE_PATH changes) and records keyed by doubled spins, holding NPY images. The bases
// reach it through basis_store(); the functions below are its methods, named for its tests.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/tensor.hpp"
#include "error/error.hpp"
#include "storage/basis_store.hpp"

namespace morvex {

// The stored tensor for these doubled spins, or nullopt when there is no record.
Result<std::optional<Tensor>> query_canonical_basis(const std::vector<std::int32_t> &spins);

// The records for several spin lists (nullopt where there is none), read in one transaction.
Result<std::vector<std::optional<Tensor>>> query_canonical_bases(std::span<const std::vector<std::int32_t>> spin_lists);

// The largest record value, in bytes, the open connection accepts (SQLite's SQLITE_LIMIT_LENGTH):
// a basis whose NPY image is longer cannot be stored, so it is not built.
Result<std::size_t> record_size_limit();

// The same limit as every connection of this library has it (none lowers SQLite's default),
// read once from a private in-memory database: for decisions that must not open the cache.
std::size_t default_record_size_limit() noexcept;

// Stores (or replaces) the record for these doubled spins.
Result<void> store_canonical_basis(const std::vector<std::int32_t> &spins, const Tensor &tensor);

// These as a basis store's methods, with SQLite's record arithmetic behind check_fits and fits.
const BasisStore &sqlite_basis_store() noexcept;

} // namespace morvex
