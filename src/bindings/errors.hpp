// The module boundary for errors: MorvexError values become ValueError/RuntimeError, and the
// guard that wraps every entry point CPython calls turns C++ exceptions into Python ones, so
// that no exception ever unwinds into the interpreter.
#pragma once

#include <type_traits>

#include "bindings/handle.hpp"
#include "error/error.hpp"

namespace morvex::py {

// Sets the Python exception for a core error and returns an empty Ref, so a caller can write
// `return raise(r.error());`.
Ref raise(const MorvexError &error);

// The fatal-error exception class (created once per process); nullptr with an exception set
// when it cannot be created.
PyObject *internal_error_type() noexcept;

// Makes long core computations stop when the interpreter has a pending signal (Ctrl-C).
void install_interrupt_check() noexcept;

// Sets the Python exception for the C++ exception being handled. Call only from a catch block.
void translate_exception() noexcept;

// Runs one entry point's body. The body returns a Ref (for slots returning PyObject*) or an
// integer (hash, exec); a C++ exception becomes a Python exception and the slot's error value.
template <class F>
auto guard(F &&body) noexcept {
    using R = std::invoke_result_t<F &>;
    try {
        if constexpr (std::is_same_v<R, Ref>) return body().release();
        else return body();
    } catch (...) {
        translate_exception();
    }
    if constexpr (std::is_same_v<R, Ref>) return static_cast<PyObject *>(nullptr);
    else return static_cast<R>(-1);
}

} // namespace morvex::py
