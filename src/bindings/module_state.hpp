// Everything the Python module keeps for the whole life of the process, in one structure, member
// by member with what guards it: the Python objects the core never sees (the core's own state is
// listed in core/process_wide.hpp). Every member is read and written with the interpreter lock held, as
// every module function holds it from entry to return; numpy_ready is atomic as well. Only
// trivially destructible members: a plain global, from which nothing is taken at exit.
#pragma once

#include <atomic>

#include "bindings/handle.hpp"

namespace morvex::py {

struct ModuleState {
    // The five classes, made from their PyType_Spec tables on first use (Class<T>::type) and kept
    // as strong references: one set per process, shared by every module object (only the main
    // interpreter may import the module).
    PyTypeObject *spin_type = nullptr;
    PyTypeObject *direction_type = nullptr;
    PyTypeObject *edge_type = nullptr;
    PyTypeObject *cgspec_type = nullptr;
    PyTypeObject *contraction_type = nullptr;

    // morvex.InternalError, made on first use (errors.cpp).
    PyObject *internal_error = nullptr;

    // collections.abc.Sequence, imported on first need (args.cpp); two threads racing through
    // the import store it once.
    PyObject *sequence_abc = nullptr;

    // Set once NumPy's array API (NumPy's own table, PyArray_API) is in place (ndarray.cpp);
    // released after the table is stored, acquired before it is used.
    std::atomic<bool> numpy_ready{false};

    // While NumPy is first imported (ndarray.cpp): whether the stand-in SIGINT handler has noted a
    // signal, and whether that stand-in is installed (a handler that calls the library during the
    // import must not install it over itself).
    bool sigint_deferred = false;
    bool sigint_held_back = false;

    // Whether the core's interrupt hooks point at the interpreter's signal checks (errors.cpp,
    // install_interrupt_check); set once, by the first module object's execution step.
    bool interrupt_check_installed = false;
};

extern ModuleState MODULE_STATE;

} // namespace morvex::py
