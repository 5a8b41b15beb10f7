// The one ModuleState of the process.
#include "bindings/module_state.hpp"

namespace morvex::py {

ModuleState MODULE_STATE;

} // namespace morvex::py
