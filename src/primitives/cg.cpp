// Placeholder until the coefficient implementation lands.
#include "primitives/cg.hpp"
#include "error/error.hpp"
namespace morvex {
double clebsch_gordan(std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t) {
    fatal("clebsch_gordan: not implemented yet");
}
} // namespace morvex
