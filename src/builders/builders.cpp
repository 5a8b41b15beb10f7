// Placeholder until fusion trees land.
#include "builders/builders.hpp"
namespace morvex {
Result<Tensor> contract_last_first(const Tensor &, const Tensor &) { fatal("contract_last_first: not implemented yet"); }
Result<Tensor> build_fusion_tree_recursive(const std::vector<Edge> &, const OmConfig &) {
    fatal("build_fusion_tree_recursive: not implemented yet");
}
} // namespace morvex
