// Small builders of result objects shared by the five classes and the module functions, so that
// every result is made, and released on failure, the same way. Each returns an empty Ref with a
// Python exception set when it fails.
#pragma once

#include <cstddef>
#include <string>
#include <type_traits>
#include <vector>

#include "bindings/handle.hpp"

namespace morvex::py {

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

// The static method `name` of a class (Edge.incoming, ...), for __reduce__ results.
Ref class_attribute(PyTypeObject *type, const char *name);

} // namespace morvex::py
