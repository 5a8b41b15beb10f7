// The NumPy boundary: fetches NumPy's array API on first use (never at import, so `import morvex`
// does not import NumPy) and wraps a tensor's malloc-owned buffer as an ndarray whose base is a
// capsule that frees it.
#include "bindings/ndarray.hpp"
#include "bindings/module_state.hpp"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <string>

#include <numpy/arrayobject.h>

#include "error/error.hpp"

namespace morvex::py {

namespace {

constexpr std::size_t MAX_AXES = 32; // NPY_MAXDIMS of NumPy 1.x, the smaller of the two layouts
constexpr const char *BUFFER_CAPSULE = "morvex.tensor_buffer";

// The text of the pending Python exception, which is cleared.
std::string take_error_text() {
    PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
    PyErr_Fetch(&type, &value, &trace);
    PyErr_NormalizeException(&type, &value, &trace);
    Ref t = Ref::steal(type), v = Ref::steal(value), tb = Ref::steal(trace);
    Ref text = v ? Ref::steal(PyObject_Str(v.get())) : Ref();
    const char *utf8 = text ? PyUnicode_AsUTF8AndSize(text.get(), nullptr) : nullptr;
    std::string out = utf8 ? utf8 : "unknown error";
    PyErr_Clear();
    return out;
}

PyObject *note_sigint(PyObject *, PyObject *) noexcept {
    MODULE_STATE.sigint_deferred = true;
    Py_RETURN_NONE;
}

PyMethodDef note_sigint_def = {"morvex_deferred_sigint", note_sigint, METH_VARARGS, nullptr};

// Holds Ctrl-C back while NumPy is imported. A KeyboardInterrupt raised in the middle of that
// import leaves NumPy half made, and its core extension refuses to be initialised a second time
// in a process, so every later import would fail. While the guard is installed, the Python-level
// SIGINT handler is a stand-in that only takes note; restore() puts the previous handler back and
// raises the flag again, so the Ctrl-C takes effect as soon as the import is over. Only the main
// thread may change handlers, and only there do they run; elsewhere nothing is held back.
class SigintHeldBack {
public:
    // False with the exception set when installing the stand-in ran a handler that raised.
    bool install() {
        if (MODULE_STATE.sigint_held_back) return true;
        Ref signal_module = Ref::steal(PyImport_ImportModule("signal"));
        if (!signal_module) return false;
        Ref previous = Ref::steal(PyObject_CallMethod(signal_module.get(), "getsignal", "i", SIGINT));
        if (!previous) return false;
        if (!PyCallable_Check(previous.get())) return true; // SIG_IGN, SIG_DFL: no Python handler
        Ref stand_in = Ref::steal(PyCFunction_NewEx(&note_sigint_def, nullptr, nullptr));
        if (!stand_in) return false;
        MODULE_STATE.sigint_deferred = false;
        Ref done = Ref::steal(PyObject_CallMethod(signal_module.get(), "signal", "iO", SIGINT, stand_in.get()));
        if (!done) {
            if (!PyErr_ExceptionMatches(PyExc_ValueError)) return false;
            PyErr_Clear(); // not the main thread
            return true;
        }
        signal_ = std::move(signal_module);
        previous_ = std::move(previous);
        MODULE_STATE.sigint_held_back = true;
        return true;
    }

    // Puts the previous handler back and re-raises a Ctrl-C that came meanwhile. Keeps a pending
    // exception; false with an exception set when putting the handler back ran one that raised.
    bool restore() {
        if (!previous_) return true;
        PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
        PyErr_Fetch(&type, &value, &trace);
        // signal.signal() runs the pending handlers before it changes anything: when one raises,
        // the stand-in stays, and Ctrl-C would be held back for good. Each failed try has run the
        // handlers that were pending, so trying again ends; the first handler's exception is kept.
        PyObject *h_type = nullptr, *h_value = nullptr, *h_trace = nullptr;
        for (int tries = 0; tries < 1000; ++tries) {
            if (Ref::steal(PyObject_CallMethod(signal_.get(), "signal", "iO", SIGINT, previous_.get()))) break;
            if (h_type) PyErr_Clear();
            else PyErr_Fetch(&h_type, &h_value, &h_trace);
        }
        previous_ = Ref();
        MODULE_STATE.sigint_held_back = false;
        if (MODULE_STATE.sigint_deferred) PyErr_SetInterruptEx(SIGINT);
        MODULE_STATE.sigint_deferred = false;
        if (!h_type) {
            PyErr_Restore(type, value, trace);
            return true;
        }
        // The handler's exception wins over the pending one.
        Ref t = Ref::steal(type), v = Ref::steal(value), tb = Ref::steal(trace);
        PyErr_Restore(h_type, h_value, h_trace);
        return false;
    }

private:
    Ref signal_, previous_;
};

// True once NumPy's API is there; false with an exception set when a signal handler raised while
// it was fetched (normally KeyboardInterrupt): the call ends with it, and a later call tries anew.
bool ensure_numpy() {
    if (MODULE_STATE.numpy_ready.load(std::memory_order_acquire)) return true;
    SigintHeldBack held_back;
    if (!held_back.install()) return false;
    // _import_array imports numpy._core._multiarray_umath (NumPy 2), falling back to
    // numpy.core._multiarray_umath (NumPy 1.x), and checks the ABI and feature versions. The
    // import may let another thread run and get here too; no lock of ours is held meanwhile and
    // both store the same table, so the race is harmless and cannot deadlock.
    const int rc = _import_array();
    const bool restored = held_back.restore();
    if (rc < 0) {
        // NumPy reports a missing or mismatched array API with ImportError, RuntimeError or
        // AttributeError. Anything else was raised by a signal handler during the import
        // (KeyboardInterrupt, a timeout from SIGALRM): the call ends with it, and a later call
        // tries the import again.
        const bool numpy_failed = PyErr_ExceptionMatches(PyExc_ImportError) ||
                                  PyErr_ExceptionMatches(PyExc_RuntimeError) ||
                                  PyErr_ExceptionMatches(PyExc_AttributeError);
        if (!restored || !numpy_failed) return false;
        fatal("NumPy's array API is not available: " + take_error_text());
    }
    MODULE_STATE.numpy_ready.store(true, std::memory_order_release);
    return restored && PyErr_CheckSignals() == 0;
}

void free_buffer(PyObject *capsule) noexcept { std::free(PyCapsule_GetPointer(capsule, BUFFER_CAPSULE)); }

} // namespace

Ref to_ndarray(Tensor tensor) {
    const std::size_t rank = tensor.rank();
    invariant(rank <= MAX_AXES,
              [&] { return str_cat("a tensor of ", rank, " axes cannot be handed to NumPy (at most 32)"); });
    invariant(tensor.data() != nullptr, "a tensor without a buffer cannot be handed to NumPy");
    if (!ensure_numpy()) return {};

    npy_intp dims[MAX_AXES], strides[MAX_AXES];
    const std::vector<std::size_t> elem_strides = tensor.strides();
    for (std::size_t i = 0; i < rank; ++i) {
        dims[i] = static_cast<npy_intp>(tensor.shape[i]);
        strides[i] = static_cast<npy_intp>(elem_strides[i] * sizeof(double));
    }

    // The capsule takes the buffer first; from then on every failure frees it through the capsule.
    double *data = tensor.data();
    Ref owner = Ref::steal(PyCapsule_New(data, BUFFER_CAPSULE, free_buffer));
    if (!owner) return {};
    tensor.buf.release();

    Ref array = Ref::steal(PyArray_New(&PyArray_Type, static_cast<int>(rank), dims, NPY_DOUBLE, strides, data, 0,
                                       NPY_ARRAY_WRITEABLE, nullptr));
    if (!array) return {};
    // Steals the capsule reference, also on failure.
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject *>(array.get()), owner.release()) < 0) return {};
    return array;
}

} // namespace morvex::py
