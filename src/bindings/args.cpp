// Argument binding and conversion. A call is checked in the order CPython checks a call of a
// Python function (positional count, then each keyword, then what is missing), so the first
// error reported is the one Python users expect; conversion stops at the first failing argument.
#include "bindings/args.hpp"
#include "bindings/module_state.hpp"

#include <algorithm>
#include <climits>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "bindings/instance.hpp"
#include "core/interrupt.hpp"
#include "core/memory.hpp"
#include "core/tensor.hpp"
#include "error/error.hpp"

namespace morvex::py {

namespace {

bool type_error(const std::string &text) {
    PyErr_SetString(PyExc_TypeError, text.c_str());
    return false;
}

// 'a'; 'a' and 'b'; 'a', 'b', and 'c' — as CPython lists missing arguments.
std::string quoted_names(const std::vector<const char *> &names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        out += str_cat("'", names[i], "'");
    }
    return out;
}

// Binds keyword i (name_at(i), value_at(i)) for each of the n keywords, then checks for missing
// parameters; out[0..nargs) already holds the positional arguments.
template <class NameAt, class ValueAt>
bool bind_keywords(const Signature &sig, Py_ssize_t nkw, NameAt name_at, ValueAt value_at, PyObject **out) {
    const std::size_t n = sig.params.size();
    for (Py_ssize_t i = 0; i < nkw; ++i) {
        PyObject *key = name_at(i);
        if (!PyUnicode_Check(key)) return type_error(str_cat(sig.callable, " keywords must be strings"));
        Py_ssize_t len = 0;
        const char *utf8 = PyUnicode_AsUTF8AndSize(key, &len);
        if (!utf8) return false;
        const std::string_view keyword(utf8, static_cast<std::size_t>(len));
        std::size_t p = 0;
        while (p < n && keyword != sig.params[p]) ++p;
        if (p == n)
            return type_error(
                str_cat(sig.callable, " got an unexpected keyword argument '", std::string(keyword), "'"));
        if (out[p]) return type_error(str_cat(sig.callable, " got multiple values for argument '", sig.params[p], "'"));
        out[p] = value_at(i);
    }
    std::vector<const char *> missing;
    for (std::size_t p = 0; p < n; ++p)
        if (!out[p]) missing.push_back(sig.params[p]);
    if (!missing.empty())
        return type_error(str_cat(sig.callable, " missing ", missing.size(), " required positional ",
                                  missing.size() == 1 ? "argument" : "arguments", ": ", quoted_names(missing)));
    return true;
}

bool check_positional_count(const Signature &sig, Py_ssize_t nargs) {
    if (static_cast<std::size_t>(nargs) <= sig.params.size()) return true;
    return type_error(str_cat(sig.callable, " takes ", sig.params.size(), " positional arguments but ", nargs,
                              nargs == 1 ? " was" : " were", " given"));
}

// The __qualname__ of the argument's class ("int", "Spin").
std::string type_qualname(PyObject *arg) {
    Ref name = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject *>(Py_TYPE(arg)), "__qualname__"));
    if (name && PyUnicode_Check(name.get())) {
        Py_ssize_t len = 0;
        if (const char *utf8 = PyUnicode_AsUTF8AndSize(name.get(), &len))
            return std::string(utf8, static_cast<std::size_t>(len));
    }
    PyErr_Clear();
    return "object";
}

// collections.abc.Sequence, fetched on first need and kept for the life of the process.
PyObject *sequence_abc() {
    if (MODULE_STATE.sequence_abc) return MODULE_STATE.sequence_abc;
    // The import may let another thread run, which may get here as well; no lock of ours is held
    // meanwhile, and whichever thread finishes first stores the class.
    Ref module = Ref::steal(PyImport_ImportModule("collections.abc"));
    if (!module) return nullptr;
    Ref seq = Ref::steal(PyObject_GetAttrString(module.get(), "Sequence"));
    if (!seq) return nullptr;
    if (!MODULE_STATE.sequence_abc) MODULE_STATE.sequence_abc = seq.release();
    return MODULE_STATE.sequence_abc;
}

// The container check shared by list arguments; `what` names the element kind for the str text.
bool check_sequence(PyObject *arg, const char *param, const char *what) {
    if (PyUnicode_Check(arg)) {
        type_error(str_cat("a str is not accepted as a list of ", what));
    } else if (PySequence_Check(arg)) {
        return true;
    } else {
        PyObject *abc = sequence_abc();
        if (!abc) return false;
        const int r = PyObject_IsInstance(arg, abc);
        if (r == 1) return true;
        if (r == 0) set_not_instance(arg, "Sequence");
    }
    rewrap_type_error(param);
    return false;
}

// At most this many elements are reserved on the word of a sequence's length.
constexpr std::size_t RESERVED_ON_TRUST = std::size_t{1} << 16;
// A sequence that states no length, or goes on past the one it states, is read this far beyond
// it and no further: each element costs a call into the interpreter, and a sequence that never
// raises IndexError would otherwise be read, for tens of seconds, until its list passed the
// memory budget.
constexpr std::size_t BEYOND_STATED_LENGTH = std::size_t{1} << 20;
// Converting one element through the interpreter (next item, index conversion, append) costs
// some tens of elementary steps.
constexpr std::uint64_t ELEMENT_WORK = 32;

// Refuses (MemoryError) a list of `count` elements of `size` bytes held `copies` times over that
// would not fit the memory budget.
void check_list_peak(const char *param, std::size_t count, std::size_t size, std::size_t copies) {
    const std::size_t bytes = Peak().items(count, saturating_mul(size, copies)).total();
    if (!is_small_peak(bytes)) check_peak(str_cat("argument '", param, "' of ", count, " elements"), bytes);
}

// Iterates a checked sequence, calling convert(item) for each element (which returns false with
// an exception set to stop). The length, where the sequence states one, is a capacity hint, and a
// length whose list would not fit in memory is refused before anything is converted (a range can
// state any length for free); a sequence that goes on beyond its stated length is refused as its
// list grows past the budget, or once it runs BEYOND_STATED_LENGTH elements past that length.
// The loop polls for interrupts.
template <class T, class Convert>
std::optional<std::vector<T>> convert_sequence(PyObject *arg, const char *param, Convert convert) {
    std::vector<T> out;
    const Py_ssize_t hint = PyObject_Size(arg);
    std::size_t stated = 0;
    if (hint < 0) {
        // A length that does not fit Py_ssize_t is a length far beyond any budget, not a missing
        // one: iterating such a sequence would only find that out gigabytes later.
        if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
            PyErr_Clear();
            refuse_peak(str_cat("argument '", param, "' of more than ", PY_SSIZE_T_MAX, " elements"), "more than 2^64");
        }
        PyErr_Clear();
    } else {
        stated = static_cast<std::size_t>(hint);
        check_list_peak(param, stated, sizeof(T), 1);
        // Capped: a __len__ that lies must not make the reservation itself fail.
        out.reserve(std::min(stated, RESERVED_ON_TRUST));
    }
    const std::size_t read_at_most = stated + BEYOND_STATED_LENGTH;

    Ref iter = Ref::steal(PyObject_GetIter(arg));
    if (!iter) {
        rewrap_type_error(param);
        return std::nullopt;
    }
    while (Ref item = Ref::steal(PyIter_Next(iter.get()))) {
        // Growing keeps the old elements while it copies them into twice the room.
        if (out.size() == out.capacity()) check_list_peak(param, out.size(), sizeof(T), 3);
        if (out.size() == read_at_most) {
            PyErr_SetString(PyExc_ValueError, str_cat("argument '", param, "': the sequence goes on past ",
                                                      BEYOND_STATED_LENGTH, " elements beyond the length it states (",
                                                      hint < 0 ? std::string("none") : std::to_string(hint), ")")
                                                  .c_str());
            return std::nullopt;
        }
        poll_interrupt(ELEMENT_WORK);
        if (!convert(item.get(), out)) {
            rewrap_type_error(param);
            return std::nullopt;
        }
    }
    if (PyErr_Occurred()) {
        rewrap_type_error(param);
        return std::nullopt;
    }
    return out;
}

} // namespace

bool bind(const Signature &sig, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, PyObject **out) {
    std::fill_n(out, sig.params.size(), nullptr);
    if (!check_positional_count(sig, nargs)) return false;
    std::copy_n(args, nargs, out);
    const Py_ssize_t nkw = kwnames ? PyTuple_Size(kwnames) : 0;
    if (nkw < 0) return false;
    return bind_keywords(
        sig, nkw, [&](Py_ssize_t i) { return PyTuple_GetItem(kwnames, i); },
        [&](Py_ssize_t i) { return args[nargs + i]; }, out);
}

bool bind(const Signature &sig, PyObject *args, PyObject *kwargs, PyObject **out) {
    std::fill_n(out, sig.params.size(), nullptr);
    const Py_ssize_t nargs = PyTuple_Size(args);
    if (nargs < 0) return false;
    if (!check_positional_count(sig, nargs)) return false;
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = PyTuple_GetItem(args, i);

    std::vector<std::pair<PyObject *, PyObject *>> keywords;
    if (kwargs) {
        Py_ssize_t pos = 0;
        PyObject *key = nullptr, *value = nullptr;
        while (PyDict_Next(kwargs, &pos, &key, &value)) keywords.emplace_back(key, value);
    }
    return bind_keywords(
        sig, static_cast<Py_ssize_t>(keywords.size()), [&](Py_ssize_t i) { return keywords[i].first; },
        [&](Py_ssize_t i) { return keywords[i].second; }, out);
}

void set_not_instance(PyObject *arg, const char *class_name) {
    const std::string text =
        arg == Py_None ? str_cat("'None' is not an instance of '", class_name, "'")
                       : str_cat("'", type_qualname(arg), "' object is not an instance of '", class_name, "'");
    PyErr_SetString(PyExc_TypeError, text.c_str());
}

void rewrap_type_error(const char *param) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
    PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
    PyErr_Fetch(&type, &value, &trace);
    PyErr_NormalizeException(&type, &value, &trace);
    Ref first_type = Ref::steal(type), first = Ref::steal(value), first_trace = Ref::steal(trace);

    Ref text = Ref::steal(PyObject_Str(first.get()));
    if (!text) return;
    Ref message = Ref::steal(PyUnicode_FromFormat("argument '%s': %U", param, text.get()));
    if (!message) return;
    Ref replacement = Ref::steal(PyObject_CallFunctionObjArgs(PyExc_TypeError, message.get(), nullptr));
    if (!replacement) return;
    if (Ref cause = Ref::steal(PyException_GetCause(first.get())))
        PyException_SetCause(replacement.get(), cause.release());
    PyErr_SetObject(PyExc_TypeError, replacement.get());
}

std::optional<std::int32_t> int32_arg(PyObject *arg, const char *param) {
    const long v = PyLong_AsLong(arg);
    if (v == -1 && PyErr_Occurred()) {
        rewrap_type_error(param);
        return std::nullopt;
    }
    if (v < INT32_MIN || v > INT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
        return std::nullopt;
    }
    return static_cast<std::int32_t>(v);
}

std::optional<std::vector<std::uint64_t>> index_list_arg(PyObject *arg, const char *param) {
    if (!check_sequence(arg, param, "integers")) return std::nullopt;
    return convert_sequence<std::uint64_t>(arg, param, [](PyObject *item, std::vector<std::uint64_t> &out) {
        Ref index;
        if (!PyLong_Check(item)) {
            index = Ref::steal(PyNumber_Index(item));
            if (!index) return false;
            item = index.get();
        }
        const unsigned long long v = PyLong_AsUnsignedLongLong(item);
        if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
        out.push_back(static_cast<std::uint64_t>(v));
        return true;
    });
}

std::optional<std::vector<Edge>> edge_list_arg(PyObject *arg, const char *param) {
    if (!check_sequence(arg, param, "Edge")) return std::nullopt;
    PyTypeObject *edge_type = Class<Edge>::type();
    if (!edge_type) return std::nullopt;
    return convert_sequence<Edge>(arg, param, [&](PyObject *item, std::vector<Edge> &out) {
        if (Py_TYPE(item) != edge_type) {
            set_not_instance(item, "Edge");
            return false;
        }
        out.push_back(value_of<Edge>(item));
        return true;
    });
}

} // namespace morvex::py
