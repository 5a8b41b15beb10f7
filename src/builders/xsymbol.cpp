// Placeholder until X-symbols land.
#include "builders/xsymbol.hpp"
namespace morvex {
Result<std::pair<Tensor, CGSpec>> compute_xsymbol(const CGSpec &, const CGSpec &, const Contraction &) {
    fatal("compute_xsymbol: not implemented yet");
}
} // namespace morvex
