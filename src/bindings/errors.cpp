// Error translation at the module boundary: MorvexError values raised as the exceptions the error
// table (error.cpp) names, the fatal-error exception class, and the interrupt hook.
#include "bindings/errors.hpp"
#include "bindings/module_state.hpp"

#include <csignal>
#include <cstdio>
#include <new>

#include "core/interrupt.hpp"
#include "core/memory.hpp"

namespace morvex::py {

namespace {

constexpr const char *INTERNAL_ERROR_DOC =
    "Raised when morvex's internal code fails fatally (a broken internal consistency check).\n"
    "\n"
    "Like SystemExit, it derives from BaseException rather than Exception, so that it\n"
    "normally propagates to the top and ends the interpreter instead of being swallowed by\n"
    "an ``except Exception`` handler.";

constexpr const char *GENERIC_FATAL_TEXT = "morvex internal error";

void set_internal_error(const char *text) noexcept {
    PyObject *type = internal_error_type();
    if (!type) return; // the failure to create the class is the exception now set
    PyErr_SetString(type, text && *text ? text : GENERIC_FATAL_TEXT);
}

bool python_interrupt_requested() noexcept {
    // Every call into the core holds the GIL, so the signal check is allowed here.
    return PyErr_CheckSignals() == -1;
}

// The check under the cache lock runs no signal handler (one may call the library, which would
// wait for that lock forever): it only takes note of a Ctrl-C and raises the flag again, so that
// the handler runs at the boundary once the lock is released.
bool python_interrupt_pending() noexcept {
    if (!PyOS_InterruptOccurred()) return false;
    PyErr_SetInterruptEx(SIGINT);
    return true;
}

} // namespace

Ref raise(const MorvexError &error) {
    PyObject *type = error.python_exception() == PythonException::ValueError ? PyExc_ValueError : PyExc_RuntimeError;
    PyErr_SetString(type, error.python_text().c_str());
    return {};
}

PyObject *internal_error_type() noexcept {
    if (!MODULE_STATE.internal_error)
        // Kept for the life of the process, like the classes, and shared by every module object.
        MODULE_STATE.internal_error =
            PyErr_NewExceptionWithDoc("morvex.InternalError", INTERNAL_ERROR_DOC, PyExc_BaseException, nullptr);
    return MODULE_STATE.internal_error;
}

void install_interrupt_check() noexcept {
    if (MODULE_STATE.interrupt_check_installed) return;
    set_interrupt_check(&python_interrupt_requested, &python_interrupt_pending);
    MODULE_STATE.interrupt_check_installed = true;
}

void translate_exception() noexcept {
    try {
        throw;
    } catch (const FatalError &e) {
        // fatal() already wrote the report to standard error when it threw.
        set_internal_error(e.what());
    } catch (const Interrupted &) {
        // PyErr_CheckSignals has set the exception (normally KeyboardInterrupt); keep it. A Ctrl-C
        // noticed under the cache lock is still pending: its handler runs now.
        if (!PyErr_Occurred() && PyErr_CheckSignals() == 0) PyErr_SetNone(PyExc_KeyboardInterrupt);
    } catch (const OutOfMemory &e) {
        PyErr_SetString(PyExc_MemoryError, e.what());
    } catch (const std::bad_alloc &) {
        // An allocation no operation named (a conversion of the bindings, say) still gets the
        // library's text; making it needs memory too, and failing that CPython's bare one.
        try {
            PyErr_SetString(PyExc_MemoryError, out_of_memory_message("morvex", memory_budget()).c_str());
        } catch (const std::bad_alloc &) {
            PyErr_NoMemory();
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "morvex: fatal internal error: unexpected C++ exception: %s\n", e.what());
        std::fflush(stderr);
        set_internal_error(e.what());
    } catch (...) {
        std::fprintf(stderr, "morvex: fatal internal error: unknown C++ exception\n");
        std::fflush(stderr);
        set_internal_error(nullptr);
    }
}

} // namespace morvex::py
