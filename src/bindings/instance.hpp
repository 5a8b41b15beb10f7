// The five Python classes' shared machinery: the instance layout (one core value after the object
// header), creation of the class objects from their specs once per process, and the conversions
// between instances and core values that every entry point uses. The classes themselves live in
// quantum.cpp (Spin, Direction, Edge) and cgspec_classes.cpp (CGSpec, Contraction).
#pragma once

#include <cstdint>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "bindings/args.hpp"
#include "bindings/errors.hpp"
#include "bindings/handle.hpp"
#include "bindings/results.hpp"
#include "core/cgspec.hpp"
#include "core/direction.hpp"
#include "core/edge.hpp"
#include "core/spin.hpp"

namespace morvex::py {

// Specialised for each wrapped core type in the file that defines its class.
//   name   — the Python class name, as used in "'x' object is not an instance of 'Spin'";
//   type() — the class object, created on first need; nullptr with an exception set on failure.
template <class T>
struct Class;

template <>
struct Class<Spin> {
    static constexpr const char *name = "Spin";
    static PyTypeObject *type() noexcept;
};
template <>
struct Class<Direction> {
    static constexpr const char *name = "Direction";
    static PyTypeObject *type() noexcept;
};
template <>
struct Class<Edge> {
    static constexpr const char *name = "Edge";
    static PyTypeObject *type() noexcept;
};
template <>
struct Class<CGSpec> {
    static constexpr const char *name = "CGSpec";
    static PyTypeObject *type() noexcept;
};
template <>
struct Class<Contraction> {
    static constexpr const char *name = "Contraction";
    static PyTypeObject *type() noexcept;
};

// The layout of every instance: the object header, then raw storage in which the core value is
// constructed once the interpreter has allocated the object.
template <class T>
struct Instance {
    PyObject ob_base;
    alignas(T) unsigned char storage[sizeof(T)];
};

template <class T>
const T &value_of(PyObject *self) noexcept {
    return *std::launder(reinterpret_cast<const T *>(reinterpret_cast<Instance<T> *>(self)->storage));
}

// The class object cached in `slot`, made from `spec` on first need. Classes live for the whole
// process and are shared by every module object, so the cache is never cleared.
inline PyTypeObject *type_from_spec(PyTypeObject *&slot, PyType_Spec &spec) noexcept {
    if (!slot) slot = reinterpret_cast<PyTypeObject *>(PyType_FromSpec(&spec));
    return slot;
}

// A new instance holding `value`.
template <class T>
Ref wrap(T value) {
    // Allocation comes first; the value is then moved in, which must not fail, so that an
    // allocated object never exists without its value.
    static_assert(std::is_nothrow_move_constructible_v<T>);
    PyTypeObject *type = Class<T>::type();
    if (!type) return {};
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject *self = alloc(type, 0);
    if (!self) return {};
    new (reinterpret_cast<Instance<T> *>(self)->storage) T(std::move(value));
    return Ref::steal(self);
}

// tp_dealloc of every class: destroys the value, frees through the class's own tp_free, then drops
// the reference every heap-type instance holds on its class.
template <class T>
void dealloc(PyObject *self) noexcept {
    PyTypeObject *type = Py_TYPE(self);
    Ref type_ref = Ref::steal(reinterpret_cast<PyObject *>(type));
    std::launder(reinterpret_cast<T *>(reinterpret_cast<Instance<T> *>(self)->storage))->~T();
    auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_fn(self);
}

// The wrapped value of an instance of T (argument conversion rule 1); nullptr with TypeError set.
template <class T>
const T *unwrap(PyObject *arg, const char *param) {
    PyTypeObject *type = Class<T>::type();
    if (!type) return nullptr;
    if (Py_TYPE(arg) == type) return &value_of<T>(arg);
    set_not_instance(arg, Class<T>::name);
    rewrap_type_error(param);
    return nullptr;
}

// tp_richcompare of the classes that define equality only: == on two instances compares the
// values, != negates ==, everything else is NotImplemented.
template <class T>
PyObject *equality_only_richcompare(PyObject *self, PyObject *other, int op) noexcept {
    return guard([&]() -> Ref {
        if (op == Py_NE) return negated_equality(self, other);
        if (op == Py_EQ && Py_TYPE(other) == Py_TYPE(self)) return new_bool(value_of<T>(self) == value_of<T>(other));
        return not_implemented();
    });
}

// Docstring for the __reduce__ method every class carries.
inline constexpr const char *REDUCE_DOC = "__reduce__($self, /)\n--\n\nHelper for pickle.";

// PyMethodDef wants a PyCFunction; METH_FASTCALL functions have another signature and are cast
// through void(*)(), the one cast GCC accepts without a function-type warning.
template <class F>
PyCFunction as_method(F *f) noexcept {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

} // namespace morvex::py
