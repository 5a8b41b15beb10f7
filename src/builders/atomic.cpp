// Placeholder until the three-edge tensor lands.
#include "builders/atomic.hpp"
#include "error/error.hpp"
namespace morvex {
Tensor build_cg3(std::int32_t, std::int32_t, std::int32_t) { fatal("build_cg3: not implemented yet"); }
} // namespace morvex
