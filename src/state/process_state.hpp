// Everything morvex keeps for the whole life of the process, in one structure: each member says
// what it holds, who fills it and what guards it. Made on first use and never destroyed: a call
// may still run on another thread while the interpreter exits, and no exit-time destructor may
// pull state away from it. Elsewhere there are only constants computed once and thread-locals:
//   - the interrupt hooks (core/interrupt.cpp: the installed checks, and the work counter that the
//     inline poll_interrupt reads on every call), below every room that could include this one;
//   - immutable tables built on first use by a function-local static (C++'s thread-safe
//     initialisation is their guard): the binary64 and double-word factorials (cg_racah.cpp),
//     the processor's FMA flag (cg_racah.cpp, cg_scaled.cpp, wigner6j.cpp), SQLite's default
//     record limit (cache.cpp), the registered interruptible file layer (interruptible_vfs.cpp);
//   - per-thread counters: locks held (interrupt.cpp), the open I/O scope (interruptible_vfs.cpp);
//   - the Python module's own state, which the core never sees: bindings/module_state.hpp.
// The two mutexes below are never held together.
#pragma once

#include "primitives/cg_memo.hpp"
#include "primitives/scaled.hpp"
#include "storage/connection.hpp"

namespace morvex {

struct ProcessState {
    // CG_CACHE: Clebsch-Gordan coefficients already computed, by their doubled arguments
    // (clebsch_gordan, primitives/cg.cpp). Guarded by cg_cache.mutex, held for one lookup or one
    // insertion, never while a coefficient is computed. Bounded: CgMemo::MAX_ENTRIES.
    CgMemo cg_cache;

    // k! as scaled double-words for the exact coefficient and 6j paths (cg_scaled.cpp,
    // wigner6j.cpp), grown on demand up to SCALED_MAX_T4. Grown under its own mutex; entries below
    // its `built` count are never written again, so readers who have seen the count need no lock.
    ScaledFactorials scaled_factorials;

    // DB_CONNECTION: the SQLite connection for the current MORVEX_CACHE_PATH, its prepared
    // statements and whether the cache is poisoned (storage/cache.cpp). Guarded by
    // db_connection.mutex for one whole lookup or store, NPY encoding and decoding included.
    ConnectionSlot db_connection;
};

ProcessState &process_state();

} // namespace morvex
