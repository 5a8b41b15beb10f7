// The NumPy boundary: fetches NumPy's array API on first use (never at import, so `import morvex`
// does not import NumPy) and wraps a tensor's malloc-owned buffer as an ndarray whose base is a
// capsule that frees it.
#include "bindings/ndarray.hpp"

#include <atomic>
#include <cstdlib>
#include <string>

#include <numpy/arrayobject.h>

#include "error/error.hpp"

namespace morvex::py {

namespace {

constexpr std::size_t kMaxAxes = 32; // NPY_MAXDIMS of NumPy 1.x, the smaller of the two layouts
constexpr const char *kBufferCapsule = "morvex.tensor_buffer";

std::atomic<bool> g_numpy_ready{false};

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

void ensure_numpy() {
    if (g_numpy_ready.load(std::memory_order_acquire)) return;
    // _import_array imports numpy._core._multiarray_umath (NumPy 2), falling back to
    // numpy.core._multiarray_umath (NumPy 1.x), and checks the ABI and feature versions. The
    // import may let another thread run and get here too; no lock of ours is held meanwhile and
    // both store the same table, so the race is harmless and cannot deadlock.
    if (_import_array() < 0) fatal("NumPy's array API is not available: " + take_error_text());
    g_numpy_ready.store(true, std::memory_order_release);
}

void free_buffer(PyObject *capsule) noexcept { std::free(PyCapsule_GetPointer(capsule, kBufferCapsule)); }

} // namespace

Ref to_ndarray(Tensor tensor) {
    const std::size_t rank = tensor.rank();
    if (rank > kMaxAxes) fatal(str_cat("a tensor of ", rank, " axes cannot be handed to NumPy (at most 32)"));
    if (!tensor.data()) fatal("a tensor without a buffer cannot be handed to NumPy");
    ensure_numpy();

    npy_intp dims[kMaxAxes], strides[kMaxAxes];
    const std::vector<std::size_t> elem_strides = tensor.strides();
    for (std::size_t i = 0; i < rank; ++i) {
        dims[i] = static_cast<npy_intp>(tensor.shape[i]);
        strides[i] = static_cast<npy_intp>(elem_strides[i] * sizeof(double));
    }

    // The capsule takes the buffer first; from then on every failure frees it through the capsule.
    double *data = tensor.data();
    Ref owner = Ref::steal(PyCapsule_New(data, kBufferCapsule, free_buffer));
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
