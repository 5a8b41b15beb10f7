// Objects that live until the process ends: made on first use, never destroyed. A call may still
// run on another thread while the interpreter exits, and no exit-time destructor may pull state
// away from it. Each owner keeps its own object behind one accessor; this is the list of them.
//
// Process-wide state of the core, owner by owner, with what guards it:
//   - CG_CACHE, the Clebsch-Gordan memo: cg_memo() (primitives/cg_memo.hpp, made in cg.cpp).
//     Its own mutex, held for one lookup or one insertion, never while a coefficient is computed.
//   - k! as scaled double-words for the exact coefficient and 6j paths: scaled_factorials()
//     (primitives/scaled.hpp, made in cg_scaled.cpp). Grown under its own mutex; entries below
//     its published count are never written again, so readers who have seen the count need none.
//   - SIXJ_CACHE, the 6j memo: sixj_memo() (primitives/sixj_memo.hpp, made in wigner6j.cpp). Its
//     own mutex, held for one lookup or one insertion, never while a symbol is evaluated.
//   - DB_CONNECTION, the cache's connection slot (storage/connection.hpp): db_connection(), which
//     only storage/cache.cpp sees. Its own mutex, held for one whole lookup or store, NPY coding
//     included; set poisoned when an operation died holding it.
//   These mutexes are never held together.
// Elsewhere there are only constants computed once and thread-locals:
//   - the interrupt hooks (core/interrupt.cpp: the installed checks, and the work counter that the
//     inline poll_interrupt reads on every call);
//   - immutable tables built on first use by a function-local static (C++'s thread-safe
//     initialisation is their guard): the binary64 and double-word factorials (cg_racah.cpp),
//     the processor's FMA flag, SQLite's default record limit (cache.cpp), the registered
//     interruptible file layer (interruptible_vfs.cpp);
//   - per-thread state: locks held (interrupt.cpp), the open I/O scope (interruptible_vfs.cpp), the
//     6j symbols a thread read last, in front of SIXJ_CACHE (wigner6j.cpp);
//   - the Python module's own state, which the core never sees: bindings/module_state.hpp.
// A new process-wide object is made with process_wide<T>() in its owner's file and listed above.
#pragma once

namespace morvex {

// The one T of the process, made on first use (C++'s thread-safe initialisation of the static
// guards the making) and deliberately never destroyed. Call it from one accessor in T's owner, so
// that a reader finds the object by its owner's name.
template <class T>
T &process_wide() {
    static T *const object = new T;
    return *object;
}

} // namespace morvex
