// The one ProcessState of the process.
#include "state/process_state.hpp"

namespace morvex {

// Deliberately never destroyed (see the header).
ProcessState &process_state() {
    static ProcessState *const STATE = new ProcessState;
    return *STATE;
}

} // namespace morvex
