// The entry point of the extension module `morvex`: its definition, docstring and execution step,
// which registers the five classes and five functions (each also listed in __all__), the two
// recoupled symbol functions and the fatal-error exception. PyInit_morvex is the library's only
// exported symbol.
#include "bindings/errors.hpp"
#include "bindings/functions.hpp"
#include "bindings/instance.hpp"

namespace morvex::py {

namespace {

constexpr const char *MODULE_DOC =
    "Morvex: SU(2) X-symbols for Tensor Networks\n"
    "\n"
    "This library computes SU(2) X-symbols (recoupling coefficients) for arbitrary\n"
    "tensor network contractions using left-associative fusion trees.\n"
    "\n"
    "Features\n"
    "--------\n"
    "- X-symbols for arbitrary contractions\n"
    "- R-symbols for edge permutations\n"
    "- Automatic caching of computed basis data using SQLite\n"
    "- Thread-safe database connection management\n"
    "- Real-valued Condon-Shortley convention for CG coefficients\n"
    "\n"
    "Configuration\n"
    "-------------\n"
    "The environment variable MORVEX_CACHE_PATH names the cache directory; the cache\n"
    "databases are stored there:\n"
    "- cgbasis.db: canonical basis cache\n"
    "The default directory is .morvex/ (under the working directory).\n"
    "\n"
    "Examples\n"
    "--------\n"
    ">>> import morvex\n"
    ">>> s_half = morvex.Spin(1)  # j = 1/2\n"
    ">>> s_one = morvex.Spin(2)   # j = 1\n"
    ">>> edges = [morvex.Edge.incoming(s_half), morvex.Edge.incoming(s_half),\n"
    "...          morvex.Edge.outgoing(s_one)]\n"
    ">>> spec_a = morvex.CGSpec.from_edges(edges)\n"
    ">>> spec_b = morvex.CGSpec.from_edges([morvex.Edge.incoming(s_one),\n"
    "...          morvex.Edge.outgoing(s_half), morvex.Edge.outgoing(s_half)])\n"
    ">>> contraction = morvex.Contraction([2], [0])\n"
    ">>> x_array, spec_c = morvex.compute_xsymbol(spec_a, spec_b, contraction)\n";

// Sets the module attribute and appends the name to __all__ (created empty on first use).
bool register_name(PyObject *module, const char *name, PyObject *value) {
    if (PyModule_AddObjectRef(module, name, value) < 0) return false;
    PyObject *dict = PyModule_GetDict(module); // borrowed
    if (!dict) return false;
    Ref all = Ref::borrow(PyDict_GetItemString(dict, "__all__"));
    if (!all) {
        all = Ref::steal(PyList_New(0));
        if (!all || PyDict_SetItemString(dict, "__all__", all.get()) < 0) return false;
    }
    Ref text = Ref::steal(PyUnicode_FromString(name));
    return text && PyList_Append(all.get(), text.get()) == 0;
}

int exec_module(PyObject *module) noexcept {
    return guard([&]() -> int {
        if (!PyModule_Check(module)) {
            PyErr_SetString(PyExc_TypeError, "morvex can only be initialised into a module object");
            return -1;
        }
        // The classes and the other objects the module keeps are made once per process and belong
        // to the main interpreter, whose ID is 0; another interpreter must not share them.
        if (PyInterpreterState_GetID(PyInterpreterState_Get()) != 0) {
            PyErr_SetString(PyExc_ImportError,
                            "morvex can only be imported by the main interpreter: its classes are shared by "
                            "the whole process, so subinterpreters are not supported");
            return -1;
        }
        install_interrupt_check();

        struct ClassEntry {
            const char *name;
            PyTypeObject *(*type)() noexcept;
        };
        const ClassEntry classes[] = {
            {Class<Direction>::name, &Class<Direction>::type},
            {Class<Spin>::name, &Class<Spin>::type},
            {Class<Edge>::name, &Class<Edge>::type},
            {Class<CGSpec>::name, &Class<CGSpec>::type},
            {Class<Contraction>::name, &Class<Contraction>::type},
        };
        for (const ClassEntry &c : classes) {
            PyTypeObject *type = c.type();
            if (!type || !register_name(module, c.name, reinterpret_cast<PyObject *>(type))) return -1;
        }

        Ref module_name = Ref::steal(PyModule_GetNameObject(module));
        if (!module_name) return -1;
        for (PyMethodDef *def = module_functions; def->ml_name; ++def) {
            Ref function = Ref::steal(PyCFunction_NewEx(def, module, module_name.get()));
            if (!function || !register_name(module, def->ml_name, function.get())) return -1;
        }

        for (PyMethodDef *def = recoupled_functions; def->ml_name; ++def) {
            Ref function = Ref::steal(PyCFunction_NewEx(def, module, module_name.get()));
            if (!function || PyModule_AddObjectRef(module, def->ml_name, function.get()) < 0) return -1;
        }

        // The installed distribution's version, fixed by the build; not part of __all__.
        if (PyModule_AddStringConstant(module, "__version__", MORVEX_VERSION) < 0) return -1;

        // Reachable as morvex.InternalError for handlers, but not part of __all__.
        PyObject *internal_error = internal_error_type();
        if (!internal_error || PyModule_AddObjectRef(module, "InternalError", internal_error) < 0) return -1;
        return 0;
    });
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void *>(exec_module)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "morvex",     // m_name
    MODULE_DOC,   // m_doc
    0,            // m_size: no per-module state; the classes are shared by every module object
    nullptr,      // m_methods: the functions are added by the execution step
    module_slots, // m_slots
    nullptr,      // m_traverse
    nullptr,      // m_clear
    nullptr,      // m_free
};

} // namespace

} // namespace morvex::py

PyMODINIT_FUNC PyInit_morvex(void) { return PyModuleDef_Init(&morvex::py::module_def); }
