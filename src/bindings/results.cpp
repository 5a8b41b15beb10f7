// Result builders and the comparison helper shared by the five classes and the module functions.
#include "bindings/results.hpp"

namespace morvex::py {

// PyBool_FromLong returns a new reference to True or False, which the Ref takes over without
// adding one.
Ref new_bool(bool v) { return Ref::steal(PyBool_FromLong(v ? 1 : 0)); }

Ref new_text(const std::string &s) {
    return Ref::steal(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

// Returned from a rich comparison, NotImplemented makes Python try the reflected operation of the
// other operand.
Ref not_implemented() { return Ref::borrow(Py_NotImplemented); }

Ref new_pair(Ref first, Ref second) {
    if (!first || !second) return {};
    Ref tuple = Ref::steal(PyTuple_New(2));
    if (!tuple) return {};
    // PyTuple_SetItem steals the reference, so each Ref gives up its object rather than dropping
    // it.
    PyTuple_SetItem(tuple.get(), 0, first.release());
    PyTuple_SetItem(tuple.get(), 1, second.release());
    return tuple;
}

Ref negated_equality(PyObject *a, PyObject *b) {
    Ref eq = Ref::steal(PyObject_RichCompare(a, b, Py_EQ));
    if (!eq) return {};
    const int truth = PyObject_IsTrue(eq.get());
    // PyObject_IsTrue gives -1 when truth testing raised, and that exception is left set.
    if (truth < 0) return {};
    return new_bool(truth == 0);
}

Ref class_attribute(PyTypeObject *type, const char *name) {
    return Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject *>(type), name));
}

} // namespace morvex::py
