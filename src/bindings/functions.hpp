// The module-level functions, registered by the module's execution step in this order.
#pragma once

#include "bindings/handle.hpp"

namespace morvex::py {

// compute_xsymbol, compute_rsymbol, canonical_basis, fs_phase_for_spin, compute_conjugate,
// terminated by an entry with a null name.
extern PyMethodDef module_functions[];

} // namespace morvex::py
