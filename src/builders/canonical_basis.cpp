// Placeholder until the canonical basis lands.
#include "builders/builders.hpp"
namespace morvex {
Result<Tensor> build_canonical_basis_data(const CGSpec &) { fatal("build_canonical_basis_data: not implemented yet"); }
} // namespace morvex
