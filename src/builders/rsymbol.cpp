// Placeholder until R-symbols land.
#include "builders/rsymbol.hpp"
namespace morvex {
Result<std::pair<Tensor, CGSpec>> compute_rsymbol(const CGSpec &, const std::vector<std::uint64_t> &) {
    fatal("compute_rsymbol: not implemented yet");
}
} // namespace morvex
