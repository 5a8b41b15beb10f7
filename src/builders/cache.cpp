// Placeholder until the basis cache lands.
#include "builders/cache.hpp"
namespace morvex {
Result<std::optional<Tensor>> query_canonical_basis(const std::vector<std::int32_t> &) {
    fatal("query_canonical_basis: not implemented yet");
}
Result<void> store_canonical_basis(const std::vector<std::int32_t> &, const Tensor &) {
    fatal("store_canonical_basis: not implemented yet");
}
} // namespace morvex
