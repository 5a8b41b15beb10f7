// Argument binding and conversion for every callable with parameters: positional-or-keyword
// binding with CPython's own TypeError texts, then conversion of each argument into a core value,
// with TypeErrors re-raised as "argument 'name': ..." so the caller sees which one was wrong.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "bindings/handle.hpp"
#include "core/edge.hpp"

namespace morvex::py {

struct Signature {
    const char *callable;                // "Spin.__new__()", "canonical_basis()": starts every message
    std::span<const char *const> params; // all required, by position or by keyword
};

// Binds a METH_FASTCALL | METH_KEYWORDS call. `out` has one slot per parameter and receives
// borrowed references. False with TypeError set on failure.
bool bind(const Signature &sig, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, PyObject **out);

// Binds a tp_new call (argument tuple and keyword dict, which may be null).
bool bind(const Signature &sig, PyObject *args, PyObject *kwargs, PyObject **out);

// Replaces a pending TypeError by TypeError("argument '<param>': <message>") that keeps the
// first one's __cause__; any other pending exception is left as it is.
void rewrap_type_error(const char *param);

// Sets the TypeError "'int' object is not an instance of 'Spin'" (or "'None' is not ..."),
// without the parameter prefix: callers add it with rewrap_type_error.
void set_not_instance(PyObject *arg, const char *class_name);

// A 32-bit signed integer (j_doubled, sign): accepts anything with __index__. Out of the 32-bit
// range: OverflowError without the parameter prefix.
std::optional<std::int32_t> int32_arg(PyObject *arg, const char *param);

// A list of non-negative integers (axes, permutation) from any sequence but a str.
std::optional<std::vector<std::uint64_t>> index_list_arg(PyObject *arg, const char *param);

// A list of Edge values from any sequence of Edge instances but a str.
std::optional<std::vector<Edge>> edge_list_arg(PyObject *arg, const char *param);

} // namespace morvex::py
