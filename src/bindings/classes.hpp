// The five Python classes' shared machinery: the instance layout (one core value after the object
// header), creation of the class objects from their specs once per process, and the conversions
// between instances and core values that every entry point uses.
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

// Small result builders; each returns an empty Ref with an exception set on failure.
Ref new_bool(bool v);
Ref new_text(const std::string &s);
Ref not_implemented();

// A new list of int from 32-bit signed values (spins, signs) or unsigned 64-bit ones (axes).
template <class Int>
Ref new_int_list(const std::vector<Int> &values) {
    static_assert(std::is_integral_v<Int>);
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
    if (!list) return {};
    for (std::size_t i = 0; i < values.size(); ++i) {
        Ref item;
        if constexpr (std::is_signed_v<Int>) item = Ref::steal(PyLong_FromLongLong(values[i]));
        else item = Ref::steal(PyLong_FromUnsignedLongLong(values[i]));
        if (!item) return {};
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item.release());
    }
    return list;
}

Ref new_pair(Ref first, Ref second);

// `a != b` as the negation of `a == b` evaluated through the full comparison protocol.
Ref negated_equality(PyObject *a, PyObject *b);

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

// The static method `name` of a class (Edge.incoming, ...), for __reduce__ results.
Ref class_attribute(PyTypeObject *type, const char *name);

// Docstring for the __reduce__ method every class carries.
inline constexpr const char *kReduceDoc = "__reduce__($self, /)\n--\n\nHelper for pickle.";

// PyMethodDef wants a PyCFunction; METH_FASTCALL functions have another signature and are cast
// through void(*)(), the one cast GCC accepts without a function-type warning.
template <class F>
PyCFunction as_method(F *f) noexcept {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

} // namespace morvex::py
