// Ref: the bindings' one owning handle for PyObject*. Every reference the bindings hold goes
// through it, and every construction says whether it borrows or steals, so that no reference
// count is adjusted by hand anywhere else.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace morvex::py {

class Ref {
public:
    Ref() noexcept = default;
    // Takes over a new reference (the result of a call that returns one); null stays null.
    static Ref steal(PyObject *o) noexcept {
        Ref r;
        r.p_ = o;
        return r;
    }
    // Adds a reference to a borrowed object.
    static Ref borrow(PyObject *o) noexcept {
        Py_XINCREF(o);
        return steal(o);
    }

    // Copies are spelled out with borrow(get()) so that every new reference is visible.
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
    Ref(Ref &&o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Ref &operator=(Ref &&o) noexcept {
        Ref old(std::move(*this));
        p_ = std::exchange(o.p_, nullptr);
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }

    PyObject *get() const noexcept { return p_; }
    // Hands the reference to the caller (typically CPython, as a return value or a stolen item).
    PyObject *release() noexcept { return std::exchange(p_, nullptr); }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    PyObject *p_ = nullptr;
};

} // namespace morvex::py
