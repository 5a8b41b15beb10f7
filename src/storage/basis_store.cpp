// The one place that chooses where bases are kept.
#include "storage/basis_store.hpp"

#include "storage/cache.hpp"

namespace morvex {

const BasisStore &basis_store() noexcept { return sqlite_basis_store(); }

} // namespace morvex
