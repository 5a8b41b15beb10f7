// The table of module-level functions. The module's execution step registers them in table
// order, which is also their order in __all__.
#pragma once

#include "bindings/handle.hpp"

namespace morvex::py {

// compute_xsymbol, compute_rsymbol, canonical_basis, fs_phase_for_spin, compute_conjugate,
// terminated by an entry with a null name.
extern PyMethodDef module_functions[];

} // namespace morvex::py
