// The module's private functions for the cache tool (morvex_cache.py): the cache file's format,
// the making of a new cache file and the judgement of a hot journal, each the library's own, so
// that the tool never writes the format down a second time. Not in __all__ and not in the stub.
#include "bindings/cache_tool.hpp"

#include <optional>
#include <string>
#include <string_view>

#include "bindings/errors.hpp"
#include "bindings/instance.hpp"
#include "bindings/results.hpp"
#include "storage/cache_file.hpp"

namespace morvex::py {

namespace {

// The one argument of a path function, a str or os.PathLike, as the file system's bytes; empty
// optional with an exception set otherwise.
std::optional<std::string> path_arg(PyObject *const *args, Py_ssize_t nargs, const char *function) {
    // The function is registered as METH_FASTCALL without keywords, so the one path must come by
    // position; zero or two arguments raise TypeError with the count given, formatted with %zd
    // because nargs is a Py_ssize_t.
    if (nargs != 1) {
        PyErr_Format(PyExc_TypeError, "%s takes exactly one argument (%zd given)", function, nargs);
        return std::nullopt;
    }
    // PyOS_FSPath accepts a str, bytes or os.PathLike and yields a str or bytes; any other object
    // leaves its TypeError pending, and the empty optional passes it on.
    Ref fs_path = Ref::steal(PyOS_FSPath(args[0]));
    if (!fs_path) return std::nullopt;
    // Bytes are taken as they are, while a str is encoded with the file system's encoding, so both
    // kinds reach the storage layer as the same raw bytes.
    Ref bytes =
        PyBytes_Check(fs_path.get()) ? std::move(fs_path) : Ref::steal(PyUnicode_EncodeFSDefault(fs_path.get()));
    if (!bytes) return std::nullopt;
    char *data = nullptr;
    Py_ssize_t size = 0;
    // data points into the buffer owned by `bytes`, so it stays valid only while that Ref lives.
    if (PyBytes_AsStringAndSize(bytes.get(), &data, &size) < 0) return std::nullopt;
    // A std::string could carry a NUL, but a C path would end at it and name a different file, so
    // such a path is refused here.
    if (std::string_view(data, static_cast<std::size_t>(size)).find('\0') != std::string_view::npos) {
        PyErr_SetString(PyExc_ValueError, "embedded null byte in path");
        return std::nullopt;
    }
    // The copy is taken before `bytes` is released on return, since `data` borrows its buffer.
    return std::string(data, static_cast<std::size_t>(size));
}

PyObject *py_cache_format(PyObject *, PyObject *) noexcept {
    return guard([&]() -> Ref {
        const CacheFormat &f = cache_format();
        Ref pragmas = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(f.connection_pragmas.size())));
        if (!pragmas) return {};
        for (std::size_t i = 0; i < f.connection_pragmas.size(); ++i) {
            PyObject *text = PyUnicode_FromString(f.connection_pragmas[i]);
            // PyTuple_SetItem steals `text` even when it fails, so nothing leaks on either branch;
            // a null text returns empty with the conversion's exception pending.
            if (!text || PyTuple_SetItem(pragmas.get(), static_cast<Py_ssize_t>(i), text) < 0) return {};
        }
        Ref versions = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(f.npy_versions.size())));
        if (!versions) return {};
        for (std::size_t i = 0; i < f.npy_versions.size(); ++i) {
            // Each accepted version becomes a (major, minor) tuple of two ints, kept in the order
            // of f.npy_versions.
            PyObject *v = Py_BuildValue("(ii)", f.npy_versions[i][0], f.npy_versions[i][1]);
            if (!v || PyTuple_SetItem(versions.get(), static_cast<Py_ssize_t>(i), v) < 0) return {};
        }
        // The "O" units add their own references to the two tuples, so the Refs still drop theirs
        // afterwards; key_byteorder is always "little" rather than a field of CacheFormat.
        return Ref::steal(Py_BuildValue("{s:s,s:s,s:s,s:i,s:i,s:O,s:i,s:s,s:O,s:i}", "file_name", f.file_name, "table",
                                        f.table, "create_table", f.create_table, "page_size", f.page_size,
                                        "auto_vacuum", f.auto_vacuum, "connection_pragmas", pragmas.get(),
                                        "key_spin_bytes", f.key_spin_bytes, "key_byteorder", "little", "npy_versions",
                                        versions.get(), "busy_timeout_ms", f.busy_timeout_ms));
    });
}

PyObject *py_create_cache(PyObject *, PyObject *const *args, Py_ssize_t nargs) noexcept {
    return guard([&]() -> Ref {
        auto path = path_arg(args, nargs, "_create_cache()");
        if (!path) return {};
        // A failure from the storage layer becomes a Python exception through raise(); otherwise
        // the bool says whether this call made the file.
        auto made = create_cache_file(*path);
        if (!made) return raise(made.error());
        return new_bool(*made);
    });
}

PyObject *py_judge_journal(PyObject *, PyObject *const *args, Py_ssize_t nargs) noexcept {
    return guard([&]() -> Ref {
        auto path = path_arg(args, nargs, "_judge_journal()");
        if (!path) return {};
        auto outcome = settle_journal(*path);
        if (!outcome) return raise(outcome.error());
        // The three-way choice maps the storage outcome onto the strings the docstring lists; any
        // outcome besides the two named ones reads "none".
        const char *text = *outcome == JournalOutcome::rolled_back       ? "rolled back"
                           : *outcome == JournalOutcome::not_rolled_back ? "not rolled back"
                                                                         : "none";
        return Ref::steal(PyUnicode_FromString(text));
    });
}

} // namespace

// The fast-call entries go through as_method to fit PyMethodDef's function pointer type; the table
// must end with the null entry, since CPython stops reading at the first null name.
PyMethodDef private_functions[] = {
    {"_cache_format", py_cache_format, METH_NOARGS,
     "_cache_format()\n--\n\n"
     "The cache file's format as the library writes and reads it: a dict with file_name, table,\n"
     "create_table, page_size, auto_vacuum, connection_pragmas, key_spin_bytes and key_byteorder\n"
     "(each doubled spin of a record key), npy_versions (accepted (major, minor) pairs) and\n"
     "busy_timeout_ms. For the morvex-cache tool; not part of the public interface."},
    {"_create_cache", as_method(py_create_cache), METH_FASTCALL,
     "_create_cache(path)\n--\n\n"
     "Make a complete cache file (table, settings, identity) at path, in an existing directory,\n"
     "unless a non-empty file is there. True when this call made it. For the morvex-cache tool."},
    {"_judge_journal", as_method(py_judge_journal), METH_FASTCALL,
     "_judge_journal(path)\n--\n\n"
     "Judge the rollback journal beside the cache file at path as the library does before it\n"
     "opens the file: 'none' (no hot journal), 'rolled back' (the file's own, played back in\n"
     "place) or 'not rolled back' (the file's own, but the file or its directory is read-only).\n"
     "A journal of another database raises the library's Cache error. For the morvex-cache tool."},
    {nullptr, nullptr, 0, nullptr},
};

} // namespace morvex::py
