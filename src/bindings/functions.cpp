// The five module functions and the two recoupled symbol functions: each binds its arguments, runs
// one core operation and converts the result (floats, new CGSpec instances, NumPy arrays, 2-tuples)
// or the core's error.
#include "bindings/functions.hpp"

#include "bases/canonical_basis.hpp"
#include "bindings/args.hpp"
#include "bindings/errors.hpp"
#include "bindings/instance.hpp"
#include "bindings/ndarray.hpp"
#include "symbols/dualize.hpp"
#include "symbols/rsymbol.hpp"
#include "symbols/xsymbol.hpp"

namespace morvex::py {

namespace {

// X- and R-symbols by the path the caller names: the automatic one for compute_*, the recoupling
// engine for recoupled_*. Both bind and convert their arguments alike.
template <SymbolPath Path>
PyObject *py_xsymbol(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) noexcept {
    // guard turns any C++ exception thrown in the body into a Python exception and hands CPython
    // the released Ref, so every early return of an empty Ref below reaches the caller as nullptr
    // with whatever exception the failing step left set.
    return guard([&]() -> Ref {
        // bind fills a[] in this order, so a[0], a[1] and a[2] are spec_a, spec_b and contraction.
        // The same names reappear as the param argument of each unwrap, which rewraps a TypeError
        // so that it names the parameter.
        static constexpr const char *params[] = {"spec_a", "spec_b", "contraction"};
        // Chosen at compile time from Path, so each of the two instantiations reports the Python
        // name it is registered under in the tables below.
        static constexpr const char *name =
            Path == SymbolPath::Recoupling ? "recoupled_xsymbol()" : "compute_xsymbol()";
        PyObject *a[3];
        // A false bind ends the call at once with an empty Ref; none of the a[] slots are read in
        // that case.
        if (!bind({name, params}, args, nargs, kwnames, a)) return {};
        // unwrap accepts only objects whose type is exactly the CGSpec class, so an instance of a
        // Python subclass is refused. The pointer refers to storage inside the argument object,
        // which the caller keeps alive for the whole call.
        const CGSpec *spec_a = unwrap<CGSpec>(a[0], "spec_a");
        if (!spec_a) return {};
        const CGSpec *spec_b = unwrap<CGSpec>(a[1], "spec_b");
        if (!spec_b) return {};
        const Contraction *contraction = unwrap<Contraction>(a[2], "contraction");
        if (!contraction) return {};
        // Path is passed straight through, so compute_xsymbol and recoupled_xsymbol share all
        // binding and conversion code and differ only in this argument.
        auto result = compute_xsymbol(*spec_a, *spec_b, *contraction, Path);
        // raise picks ValueError or RuntimeError from the core error's own classification and sets
        // its text, then returns the empty Ref that ends the call.
        if (!result) return raise(result.error());
        // The array is converted before the output spec is wrapped; if the conversion fails, the
        // call returns here and the spec is never turned into an instance.
        Ref x = to_ndarray(std::move(result->first));
        if (!x) return {};
        // Both Refs are moved into new_pair, so ownership of the array and of the new CGSpec
        // instance passes to it and nothing is released by hand here.
        return new_pair(std::move(x), wrap(std::move(result->second)));
    });
}

// Same shape as py_xsymbol with two parameters. The permutation arrives as a Python object and is
// converted by index_list_arg rather than unwrap, because it is a list rather than one of the
// wrapped classes.
template <SymbolPath Path>
PyObject *py_rsymbol(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) noexcept {
    return guard([&]() -> Ref {
        static constexpr const char *params[] = {"spec", "permutation"};
        static constexpr const char *name =
            Path == SymbolPath::Recoupling ? "recoupled_rsymbol()" : "compute_rsymbol()";
        PyObject *a[2];
        if (!bind({name, params}, args, nargs, kwnames, a)) return {};
        const CGSpec *spec = unwrap<CGSpec>(a[0], "spec");
        if (!spec) return {};
        // A falsy result ends the call like a failed unwrap; the dereference on the next line
        // relies on this check.
        const auto permutation = index_list_arg(a[1], "permutation");
        if (!permutation) return {};
        // The permutation is checked against the spec inside the core. For example, [1, 0, 2, 3]
        // on a four-edge spec is accepted by the core, and any complaint comes back through
        // result.error().
        auto result = compute_rsymbol(*spec, *permutation, Path);
        if (!result) return raise(result.error());
        // As in py_xsymbol, the array is made first, and the permuted spec is wrapped only once it
        // exists.
        Ref r = to_ndarray(std::move(result->first));
        if (!r) return {};
        return new_pair(std::move(r), wrap(std::move(result->second)));
    });
}

// Unlike the symbol functions, this one has a single result: the basis array is returned directly,
// not inside a pair.
PyObject *py_canonical_basis(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) noexcept {
    return guard([&]() -> Ref {
        static constexpr const char *params[] = {"spec"};
        PyObject *a[1];
        if (!bind({"canonical_basis()", params}, args, nargs, kwnames, a)) return {};
        const CGSpec *spec = unwrap<CGSpec>(a[0], "spec");
        if (!spec) return {};
        // The core result carries either the basis data or an error. The docstring's
        // fewer-than-two-edges case is one of those errors and surfaces through raise.
        auto basis = build_canonical_basis_data(*spec);
        if (!basis) return raise(basis.error());
        // The Ref from to_ndarray goes back as is; if it is empty, the conversion has failed and
        // guard returns nullptr.
        return to_ndarray(std::move(*basis));
    });
}

// The one function here whose core call has no error result: fs_phase_for_spin returns a plain
// number. The only failure left after binding and unwrapping is the float allocation.
PyObject *py_fs_phase_for_spin(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) noexcept {
    return guard([&]() -> Ref {
        static constexpr const char *params[] = {"spin"};
        PyObject *a[1];
        if (!bind({"fs_phase_for_spin()", params}, args, nargs, kwnames, a)) return {};
        const Spin *spin = unwrap<Spin>(a[0], "spin");
        if (!spin) return {};
        // If PyFloat_FromDouble fails it returns null, which steal keeps as an empty Ref, so guard
        // still returns nullptr. Per the docstring, Spin(1) gives -1.0 and Spin(2) gives 1.0.
        return Ref::steal(PyFloat_FromDouble(fs_phase_for_spin(*spin)));
    });
}

// The pair here is ordered (phase, spec), the reverse of the symbol functions' (array, spec).
// Callers unpack it in this order.
PyObject *py_compute_conjugate(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) noexcept {
    return guard([&]() -> Ref {
        static constexpr const char *params[] = {"spec"};
        PyObject *a[1];
        if (!bind({"compute_conjugate()", params}, args, nargs, kwnames, a)) return {};
        const CGSpec *spec = unwrap<CGSpec>(a[0], "spec");
        if (!spec) return {};
        auto result = compute_conjugate(*spec);
        if (!result) return raise(result.error());
        // The phase float is created before the conjugate spec is wrapped. A failed float
        // allocation returns here and skips the wrap.
        Ref phase = Ref::steal(PyFloat_FromDouble(result->first));
        if (!phase) return {};
        return new_pair(std::move(phase), wrap(std::move(result->second)));
    });
}

// METH_FASTCALL | METH_KEYWORDS is the calling convention that matches the (self, args, nargs,
// kwnames) signature of every function above, which is why each table entry goes through
// as_method's cast.
constexpr int FAST_KEYWORDS = METH_FASTCALL | METH_KEYWORDS;

} // namespace

// The entry with a null name ends the table. Each docstring opens with the signature followed by
// "--" and a blank line, the form CPython reads as the function's text signature, and the rest of
// the text is what help() shows.
PyMethodDef module_functions[] = {
    {"compute_xsymbol", as_method(py_xsymbol<SymbolPath::Automatic>), FAST_KEYWORDS,
     "compute_xsymbol(spec_a, spec_b, contraction)\n--\n\n"
     "Compute X-symbol for tensor network contraction.\n\n"
     "The X-symbol represents the coupling coefficients for contracting two\n"
     "Clebsch-Gordan (CG) tensors with specified edges.\n\n"
     "Parameters\n----------\n"
     "spec_a : CGSpec\n    First CGSpec to contract.\n"
     "spec_b : CGSpec\n    Second CGSpec to contract.\n"
     "contraction : Contraction\n    Specification of which edges to contract.\n\n"
     "Returns\n-------\n"
     "tuple[numpy.ndarray, CGSpec]\n"
     "    The X-symbol array of shape [om_a, om_b, om_c], where om_a, om_b and om_c are\n"
     "    the outer multiplicity dimensions of A, B and C, and the output CGSpec C\n"
     "    representing the contracted tensor structure.\n\n"
     "Raises\n------\n"
     "ValueError\n    If the remaining edges do not form a valid CGSpec.\n"
     "RuntimeError\n    If a contracted axis is out of range, the contracted edges have\n"
     "    different spins, computation fails or a cache error occurs.\n\n"
     "Examples\n--------\n"
     ">>> spec_a = CGSpec.from_edges([Edge.incoming(Spin(1)), Edge.incoming(Spin(1)), Edge.outgoing(Spin(2))])\n"
     ">>> spec_b = CGSpec.from_edges([Edge.incoming(Spin(2)), Edge.outgoing(Spin(1)), Edge.outgoing(Spin(1))])\n"
     ">>> contraction = Contraction([2], [0])\n"
     ">>> x_array, spec_c = compute_xsymbol(spec_a, spec_b, contraction)\n"
     ">>> print(x_array.shape)\n"
     "(1, 1, 2)\n"},
    {"compute_rsymbol", as_method(py_rsymbol<SymbolPath::Automatic>), FAST_KEYWORDS,
     "compute_rsymbol(spec, permutation)\n--\n\n"
     "Compute R-symbol for tensor edge permutation.\n\n"
     "The R-symbol represents how outer multiplicity indices transform under\n"
     "permutation of tensor edges.\n\n"
     "Parameters\n----------\n"
     "spec : CGSpec\n    The CGSpec to permute.\n"
     "permutation : list[int]\n"
     "    Permutation of the external edge indices: each index from 0 to\n"
     "    num_external-1 appears exactly once.\n\n"
     "Returns\n-------\n"
     "tuple[numpy.ndarray, CGSpec]\n"
     "    The R-symbol array of shape [om_original, om_permuted], and the permuted\n"
     "    CGSpec with its edges reordered according to the permutation.\n\n"
     "Raises\n------\n"
     "ValueError\n    If the permutation is invalid.\n"
     "RuntimeError\n    If computation fails or cache error occurs.\n\n"
     "Examples\n--------\n"
     ">>> spec = CGSpec.from_edges([Edge.incoming(Spin(1))] * 4)\n"
     ">>> r_array, spec_permuted = compute_rsymbol(spec, [1, 0, 2, 3])  # Swap first two edges\n"
     ">>> print(r_array.shape)\n"
     "(2, 2)\n"},
    {"canonical_basis", as_method(py_canonical_basis), FAST_KEYWORDS,
     "canonical_basis(spec)\n--\n\n"
     "Compute canonical basis data for a coupled gauge tree.\n\n"
     "Computes the transformation matrix from the magnetic quantum number basis to the\n"
     "outer multiplicity (OM) basis for the given CGSpec. The basis is cached for\n"
     "efficiency in an SQLite database.\n\n"
     "The canonical basis is only defined for CGSpecs with at least 2 external edges.\n\n"
     "Parameters\n----------\n"
     "spec : CGSpec\n    The CG specification.\n\n"
     "Returns\n-------\n"
     "numpy.ndarray\n"
     "    Array of shape [d_1, d_2, ..., d_n, om_dim] with d_i = 2*j_i + 1.\n\n"
     "Raises\n------\n"
     "ValueError\n    If the CGSpec has fewer than 2 external edges.\n"
     "RuntimeError\n    If computation fails or cache error occurs.\n\n"
     "Examples\n--------\n"
     ">>> spec = CGSpec.from_edges([Edge.incoming(Spin(1)), Edge.incoming(Spin(1)), Edge.outgoing(Spin(2))])\n"
     ">>> basis = canonical_basis(spec)\n"
     ">>> print(basis.shape)\n"
     "(2, 2, 3, 1)\n"},
    {"fs_phase_for_spin", as_method(py_fs_phase_for_spin), FAST_KEYWORDS,
     "fs_phase_for_spin(spin)\n--\n\n"
     "Return the Frobenius-Schur phase ``(-1)^{2j}`` for a single spin.\n\n"
     "Parameters\n----------\n"
     "spin : Spin\n    The spin quantum number.\n\n"
     "Returns\n-------\n"
     "float\n    +1.0 for integer spins, -1.0 for half-integer spins.\n\n"
     "Examples\n--------\n"
     ">>> fs_phase_for_spin(Spin(1))  # j=1/2, half-integer\n"
     "-1.0\n"
     ">>> fs_phase_for_spin(Spin(2))  # j=1, integer\n"
     "1.0\n"},
    {"compute_conjugate", as_method(py_compute_conjugate), FAST_KEYWORDS,
     "compute_conjugate(spec)\n--\n\n"
     "Compute the conjugate CGSpec and the cumulated Frobenius-Schur phase.\n\n"
     "The conjugated spec has all edge directions reversed. The cumulated FS phase\n"
     "corrects for the edges of the conjugated spec that differ from the canonical\n"
     "conjugate pattern (first n-1 edges Outgoing, last edge Incoming); each such\n"
     "differing edge contributes a factor of (-1)^{2j}.\n\n"
     "Parameters\n----------\n"
     "spec : CGSpec\n    The CG specification to conjugate.\n\n"
     "Returns\n-------\n"
     "tuple[float, CGSpec]\n"
     "    A tuple (phase, conj_spec) where phase is +1.0 or -1.0 and conj_spec has the\n"
     "    same spins as spec with all directions flipped.\n\n"
     "Raises\n------\n"
     "ValueError\n    If the conjugated edge configuration is invalid.\n\n"
     "Examples\n--------\n"
     ">>> spec = CGSpec.from_edges([Edge.incoming(Spin(1)), Edge.incoming(Spin(1)), Edge.outgoing(Spin(2))])\n"
     ">>> phase, conj = compute_conjugate(spec)\n"
     ">>> phase\n"
     "1.0\n"},
    {nullptr, nullptr, 0, nullptr},
};

// Each entry instantiates the two templates with SymbolPath::Recoupling. These are therefore
// separate C functions from the Automatic ones in module_functions, while the binding code they
// share stays identical.
PyMethodDef recoupled_functions[] = {
    {"recoupled_xsymbol", as_method(py_xsymbol<SymbolPath::Recoupling>), FAST_KEYWORDS,
     "recoupled_xsymbol(spec_a, spec_b, contraction)\n--\n\n"
     "Compute X-symbol for tensor network contraction by recoupling.\n\n"
     "The same X-symbol as compute_xsymbol, always computed from the OM labels by\n"
     "fusion-tree moves (exchange phases, F-moves built on 6j symbols): no canonical\n"
     "basis is built and the cache is never opened. The cost follows the OM dimensions\n"
     "rather than the magnetic ones, and the bits depend on the arguments alone, not\n"
     "on the memory free at the moment of the call.\n\n"
     "Parameters\n----------\n"
     "spec_a : CGSpec\n    First CGSpec to contract.\n"
     "spec_b : CGSpec\n    Second CGSpec to contract.\n"
     "contraction : Contraction\n"
     "    The pairs of edges to contract. Every pair must join an incoming\n"
     "    edge with an outgoing one.\n\n"
     "Returns\n-------\n"
     "tuple[numpy.ndarray, CGSpec]\n"
     "    The X-symbol array of shape [om_a, om_b, om_c] and the output CGSpec C, as\n"
     "    compute_xsymbol returns them.\n\n"
     "Raises\n------\n"
     "ValueError\n"
     "    If the remaining edges do not form a valid CGSpec, or a pair joins two edges\n"
     "    of the same direction.\n"
     "RuntimeError\n    If a contracted axis is out of range or the contracted edges have\n"
     "    different spins.\n"
     "MemoryError\n    If the engine's own peak exceeds the memory budget.\n\n"
     "Examples\n--------\n"
     ">>> spec_a = CGSpec.from_edges([Edge.incoming(Spin(1)), Edge.incoming(Spin(1)), Edge.outgoing(Spin(2))])\n"
     ">>> spec_b = CGSpec.from_edges([Edge.incoming(Spin(2)), Edge.outgoing(Spin(1)), Edge.outgoing(Spin(1))])\n"
     ">>> x_array, spec_c = recoupled_xsymbol(spec_a, spec_b, Contraction([2], [0]))\n"
     ">>> print(x_array.shape)\n"
     "(1, 1, 2)\n"},
    {"recoupled_rsymbol", as_method(py_rsymbol<SymbolPath::Recoupling>), FAST_KEYWORDS,
     "recoupled_rsymbol(spec, permutation)\n--\n\n"
     "Compute R-symbol for tensor edge permutation by recoupling.\n\n"
     "The same R-symbol as compute_rsymbol, always computed from the OM labels as a\n"
     "chain of neighbour exchanges (exchange phases and F-moves): no canonical basis\n"
     "is built and the cache is never opened. The bits depend on the arguments alone.\n\n"
     "Parameters\n----------\n"
     "spec : CGSpec\n    The CGSpec to permute.\n"
     "permutation : list[int]\n"
     "    Permutation of the external edge indices: each index from 0 to\n"
     "    num_external-1 appears exactly once.\n\n"
     "Returns\n-------\n"
     "tuple[numpy.ndarray, CGSpec]\n"
     "    The R-symbol array of shape [om_original, om_permuted] and the permuted\n"
     "    CGSpec, as compute_rsymbol returns them.\n\n"
     "Raises\n------\n"
     "ValueError\n    If the permutation is invalid.\n"
     "MemoryError\n    If the engine's own peak exceeds the memory budget.\n\n"
     "Examples\n--------\n"
     ">>> spec = CGSpec.from_edges([Edge.incoming(Spin(1))] * 4)\n"
     ">>> r_array, spec_permuted = recoupled_rsymbol(spec, [1, 0, 2, 3])  # Swap first two edges\n"
     ">>> print(r_array.shape)\n"
     "(2, 2)\n"},
    {nullptr, nullptr, 0, nullptr},
};

} // namespace morvex::py
