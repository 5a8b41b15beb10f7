// The table of module-level functions. The module's execution step registers them in table
// order, which is also their order in __all__.
#pragma once

#include "bindings/handle.hpp"

namespace morvex::py {

// compute_xsymbol, compute_rsymbol, canonical_basis, fs_phase_for_spin, compute_conjugate,
// terminated by an entry with a null name.
extern PyMethodDef module_functions[];

// recoupled_xsymbol and recoupled_rsymbol: the symbols forced onto the recoupling engine. Module
// attributes, but not in __all__, whose list is the module's fixed public surface.
extern PyMethodDef recoupled_functions[];

} // namespace morvex::py
