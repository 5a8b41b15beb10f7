// The Python classes CGSpec and Contraction: immutable wrappers of a Clebsch-Gordan tensor's
// edge list (with its OM configurations) and of a contraction's paired axis lists.
#include <string>

#include "bindings/args.hpp"
#include "bindings/errors.hpp"
#include "bindings/hash.hpp"
#include "bindings/instance.hpp"
#include "bindings/module_state.hpp"
#include "core/interrupt.hpp"
#include "core/tensor.hpp"

namespace morvex::py {

namespace {

// ---------------------------------------------------------------------------------------------
// CGSpec

PyObject *cgspec_from_edges(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) noexcept {
    // Each entry point runs inside guard, which turns the lambda's Ref result into the returned
    // PyObject pointer.
    return guard([&]() -> Ref {
        // The names array is static so the span in Signature stays valid, and the one-slot array
        // matches its single parameter.
        static constexpr const char *params[] = {"edges"};
        PyObject *a[1];
        // bind fills a[0] with a borrowed reference, taken by position or as edges=, and reports
        // count, keyword and missing errors with the "CGSpec.from_edges()" prefix.
        if (!bind({"CGSpec.from_edges()", params}, args, nargs, kwnames, a)) return {};
        // edge_list_arg compares the exact type, so only Edge instances pass; a subclass instance
        // is refused with "argument 'edges': ...".
        auto edges = edge_list_arg(a[0], "edges");
        if (!edges) return {};
        // The core validates the edges and enumerates the OM configurations; an invalid
        // configuration comes back as an error value and is raised.
        auto spec = CGSpec::from_edges(std::move(*edges));
        if (!spec) return raise(spec.error());
        return wrap(std::move(*spec));
    });
}

PyObject *cgspec_num_external(PyObject *self, PyObject *) noexcept {
    return guard([&] { return Ref::steal(PyLong_FromUnsignedLongLong(value_of<CGSpec>(self).num_external())); });
}

PyObject *cgspec_om_dimension(PyObject *self, PyObject *) noexcept {
    return guard([&] { return Ref::steal(PyLong_FromUnsignedLongLong(value_of<CGSpec>(self).om_dimension())); });
}

// One new Python Edge per core edge, in edge order; if any wrap fails, the partly filled list is
// dropped through its Ref and an empty Ref is returned.
Ref edge_list(const std::vector<Edge> &edges) {
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(edges.size())));
    if (!list) return {};
    for (std::size_t i = 0; i < edges.size(); ++i) {
        Ref edge = wrap(edges[i]);
        if (!edge) return {};
        // PyList_SetItem steals the reference, so the Ref releases it rather than dropping it.
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), edge.release());
    }
    return list;
}

// Each read of the edges attribute builds a fresh list, so changing that list never changes the
// spec.
PyObject *cgspec_edges(PyObject *self, void *) noexcept {
    return guard([&] { return edge_list(value_of<CGSpec>(self).edges()); });
}

PyObject *cgspec_get_spins(PyObject *self, PyObject *) noexcept {
    return guard([&] {
        std::vector<std::int32_t> spins;
        // twice() gives the doubled spin 2j, keeping half-integer spins exact as ints: a spin of
        // one half gives 1.
        for (const Edge &e : value_of<CGSpec>(self).edges()) spins.push_back(e.j.twice());
        return new_int_list(spins);
    });
}

PyObject *cgspec_get_directions(PyObject *self, PyObject *) noexcept {
    return guard([&] {
        std::vector<std::int32_t> signs;
        // Each direction is reported as the integer from sign(), +1 or -1 per the docstring.
        for (const Edge &e : value_of<CGSpec>(self).edges()) signs.push_back(sign(e.dir));
        return new_int_list(signs);
    });
}

// What the Python objects of om_configurations() hold, counted from above: per list its object
// with the GC header (56 bytes, 64 as the allocator rounds) and its item array (8 bytes a slot,
// up to 16 more in rounding); per spin an int object (28 bytes, 32 rounded). CPython shares the
// small ints instead, but the bound must hold for any spins.
constexpr std::size_t LIST_BYTES = 64 + 16, SLOT_BYTES = 8, INT_BYTES = 32;

// One new list of doubled intermediate spins per OM configuration, in om index order. Millions
// of configurations make gigabytes of Python objects, so the whole result is weighed against the
// memory budget before the first list is made.
PyObject *cgspec_om_configurations(PyObject *self, PyObject *) noexcept {
    return guard([&]() -> Ref {
        const auto &configs = value_of<CGSpec>(self).om_configs();
        // Every configuration has the same length, so the first one sizes them all; with no
        // configurations, per_config is 0 and only the outer list is weighed.
        const std::size_t per_config = configs.empty() ? 0 : configs[0].size(); // the same for all
        // Worked bound: 1,000,000 configurations of 2 spins weigh 80 + 8·1,000,000 + 1,000,000·(80
        // + 2·40) = 168,000,080 bytes, and a total over the budget is refused before any list
        // exists.
        check_peak(str_cat("om_configurations() of ", configs.size(), " configurations").c_str(),
                   LIST_BYTES + SLOT_BYTES * configs.size() +
                       configs.size() * (LIST_BYTES + per_config * (SLOT_BYTES + INT_BYTES)));
        // The outer list starts with empty slots, and each is filled exactly once in om index
        // order below.
        Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(configs.size())));
        if (!list) return {};
        for (std::size_t i = 0; i < configs.size(); ++i) {
            // A spec can hold millions of configurations; building their lists is worth a poll.
            poll_interrupt(configs[i].size() + 1);
            std::vector<std::int32_t> spins;
            spins.reserve(configs[i].size());
            for (Spin s : configs[i]) spins.push_back(s.twice());
            Ref item = new_int_list(spins);
            if (!item) return {};
            // The slot takes over the new list's reference, so ownership moves from the Ref to the
            // outer list.
            PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item.release());
        }
        return list;
    });
}

PyObject *cgspec_with_inverted_axes(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                                    PyObject *kwnames) noexcept {
    return guard([&]() -> Ref {
        static constexpr const char *params[] = {"axes"};
        PyObject *a[1];
        if (!bind({"CGSpec.with_inverted_axes()", params}, args, nargs, kwnames, a)) return {};
        // Axes pass through PyLong_AsUnsignedLongLong, so a negative axis raises OverflowError
        // here, while an axis past the last edge is reported by the core below.
        const auto axes = index_list_arg(a[0], "axes");
        if (!axes) return {};
        // The core returns a new spec and leaves this one unchanged, which keeps instances
        // immutable as the type flags require.
        auto spec = value_of<CGSpec>(self).with_inverted_axes(*axes);
        if (!spec) return raise(spec.error());
        return wrap(std::move(*spec));
    });
}

// Rebuilt through from_edges, which derives the OM configurations from the edges again.
PyObject *cgspec_reduce(PyObject *self, PyObject *) noexcept {
    return guard([&]() -> Ref {
        // from_edges is looked up on the object's own type, so pickling stores a call to the
        // static method with the edge list as its only argument.
        Ref from_edges = class_attribute(Py_TYPE(self), "from_edges");
        if (!from_edges) return {};
        Ref edges = edge_list(value_of<CGSpec>(self).edges());
        if (!edges) return {};
        // Unpickling therefore reruns from_edges and its validation rather than restoring the OM
        // configurations directly.
        return new_pair(std::move(from_edges), Ref::steal(PyTuple_Pack(1, edges.get())));
    });
}

PyObject *cgspec_repr(PyObject *self) noexcept {
    return guard([&] {
        const CGSpec &spec = value_of<CGSpec>(self);
        // For example, three edges with one OM configuration give "CGSpec(num_external=3,
        // om_dim=1)".
        return new_text(str_cat("CGSpec(num_external=", spec.num_external(), ", om_dim=", spec.om_dimension(), ")"));
    });
}

// Covers the edges only: they determine the OM configurations, so equal specs hash alike.
Py_hash_t cgspec_hash(PyObject *self) noexcept {
    return guard([&]() -> Py_hash_t {
        const CGSpec &spec = value_of<CGSpec>(self);
        StableHash h(0x434753706563); // "CGSpec"
        h.add(spec.num_external());
        for (const Edge &e : spec.edges()) {
            // Spins and signs are widened to 64 bits before mixing, so a sign of -1 enters as 2^64
            // - 1; the count of edges is mixed first.
            h.add(static_cast<std::uint64_t>(e.j.twice()));
            h.add(static_cast<std::uint64_t>(sign(e.dir)));
        }
        return h.finish();
    });
}

// from_edges is METH_STATIC, so it is called as CGSpec.from_edges(...) with no instance bound.
PyMethodDef cgspec_methods[] = {
    {"from_edges", as_method(cgspec_from_edges), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "from_edges(edges)\n--\n\n"
     "Create a CGSpec from a list of edges.\n\n"
     "Parameters\n----------\nedges : list[Edge]\n    The edges defining the tensor structure.\n\n"
     "Returns\n-------\nCGSpec\n    A new CGSpec with automatically enumerated OM configurations.\n\n"
     "Raises\n------\nValueError\n    If the edge configuration is invalid."},
    {"num_external", cgspec_num_external, METH_NOARGS,
     "num_external($self)\n--\n\n"
     "Get the number of external edges.\n\n"
     "Returns\n-------\nint\n    Number of external edges."},
    {"om_dimension", cgspec_om_dimension, METH_NOARGS,
     "om_dimension($self)\n--\n\n"
     "Get the outer multiplicity dimension.\n\n"
     "Returns\n-------\nint\n    Number of distinct OM configurations."},
    {"get_spins", cgspec_get_spins, METH_NOARGS,
     "get_spins($self)\n--\n\n"
     "Get the spin values (doubled) for all edges.\n\n"
     "Returns\n-------\nlist[int]\n    List of doubled spin values (2j) for each edge."},
    {"get_directions", cgspec_get_directions, METH_NOARGS,
     "get_directions($self)\n--\n\n"
     "Get the directions for all edges.\n\n"
     "Returns\n-------\nlist[int]\n    List of directions: +1 for incoming, -1 for outgoing."},
    {"om_configurations", cgspec_om_configurations, METH_NOARGS,
     "om_configurations($self)\n--\n\n"
     "Get the OM configurations, the labels of the outer multiplicity index.\n\n"
     "Entry k belongs to OM index k: the doubled intermediate spins [alpha_0, ...,\n"
     "alpha_{n-3}] of the left-associative fusion tree, in ascending lexicographic order.\n"
     "Specs of two edges have one empty configuration.\n\n"
     "Returns\n-------\nlist[list[int]]\n    A new list with one list of doubled spins (2j) per OM index.\n\n"
     "Examples\n--------\n"
     ">>> spec = CGSpec.from_edges([Edge.incoming(Spin(1))] * 3 + [Edge.outgoing(Spin(1))])\n"
     ">>> spec.om_configurations()\n"
     "[[0, 1], [2, 1]]\n"},
    {"with_inverted_axes", as_method(cgspec_with_inverted_axes), METH_FASTCALL | METH_KEYWORDS,
     "with_inverted_axes($self, axes)\n--\n\n"
     "Return a new CGSpec with the edge directions at the given axes flipped.\n\n"
     "The OM configurations are reused unchanged: they depend only on the spin values,\n"
     "not on the directions.\n\n"
     "Parameters\n----------\naxes : list[int]\n    Indices of edges whose direction should be flipped.\n\n"
     "Returns\n-------\nCGSpec\n    A new CGSpec with the directions at the given axes flipped.\n\n"
     "Raises\n------\nRuntimeError\n    If any axis index is out of bounds.\n"
     "OverflowError\n    If any axis index is negative.\n\n"
     "Examples\n--------\n"
     ">>> edges = [Edge.incoming(Spin(2)), Edge.incoming(Spin(2)), Edge.outgoing(Spin(2))]\n"
     ">>> spec = CGSpec.from_edges(edges)\n"
     ">>> flipped = spec.with_inverted_axes([0, 1])\n"
     ">>> [e.dir for e in flipped.edges]\n"
     "[Direction.outgoing, Direction.outgoing, Direction.outgoing]\n"},
    {"__reduce__", cgspec_reduce, METH_NOARGS, REDUCE_DOC},
    {nullptr, nullptr, 0, nullptr},
};

// The null setter makes edges read-only, so assigning to it raises AttributeError.
PyGetSetDef cgspec_getset[] = {
    {"edges", cgspec_edges, nullptr, "Get the edges of this CGSpec.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// With no Py_tp_new and Py_TPFLAGS_DISALLOW_INSTANTIATION, CGSpec(...) raises TypeError; within
// this file, new specs come only from from_edges and with_inverted_axes.
PyType_Slot cgspec_slots[] = {
    {Py_tp_doc,
     const_cast<char *>("Python wrapper for CGSpec (Clebsch-Gordan Specification)\n\n"
                        "Represents a Clebsch-Gordan tensor with external edges and outer multiplicity "
                        "configurations.\n\n"
                        "Examples\n--------\n"
                        ">>> edges = [Edge.incoming(Spin(1)), Edge.incoming(Spin(1)), Edge.outgoing(Spin(2))]\n"
                        ">>> spec = CGSpec.from_edges(edges)\n"
                        ">>> print(spec.num_external())\n"
                        "3\n"
                        ">>> print(spec.om_dimension())\n"
                        "1\n")},
    {Py_tp_dealloc, reinterpret_cast<void *>(dealloc<CGSpec>)},
    {Py_tp_repr, reinterpret_cast<void *>(cgspec_repr)},
    {Py_tp_hash, reinterpret_cast<void *>(cgspec_hash)},
    {Py_tp_richcompare, reinterpret_cast<void *>(equality_only_richcompare<CGSpec>)},
    {Py_tp_methods, cgspec_methods},
    {Py_tp_getset, cgspec_getset},
    {0, nullptr},
};

// Py_TPFLAGS_IMMUTABLETYPE stops attribute assignment on the class itself, and each instance
// stores a CGSpec value inline in Instance<CGSpec>.
PyType_Spec cgspec_spec = {"morvex.CGSpec", sizeof(Instance<CGSpec>), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                           cgspec_slots};

// ---------------------------------------------------------------------------------------------
// Contraction

PyObject *contraction_new(PyTypeObject *, PyObject *args, PyObject *kwargs) noexcept {
    return guard([&]() -> Ref {
        static constexpr const char *params[] = {"axes_a", "axes_b"};
        PyObject *a[2];
        // This bind overload reads the argument tuple and keyword dict of a tp_new call, so
        // Contraction([2], [0]) and Contraction(axes_a=[2], axes_b=[0]) bind alike.
        if (!bind({"Contraction.__new__()", params}, args, kwargs, a)) return {};
        // axes_a is converted before axes_b, so when both are wrong the error names axes_a.
        auto axes_a = index_list_arg(a[0], "axes_a");
        if (!axes_a) return {};
        auto axes_b = index_list_arg(a[1], "axes_b");
        if (!axes_b) return {};
        // Unequal lengths are a broken precondition of the core: it throws FatalError.
        return wrap(Contraction::make(std::move(*axes_a), std::move(*axes_b)));
    });
}

PyObject *contraction_axes_a(PyObject *self, void *) noexcept {
    // The getters build a new list of ints on every access, leaving the stored axes untouched.
    return guard([&] { return new_int_list(value_of<Contraction>(self).axes_a()); });
}

PyObject *contraction_axes_b(PyObject *self, void *) noexcept {
    return guard([&] { return new_int_list(value_of<Contraction>(self).axes_b()); });
}

PyObject *contraction_reduce(PyObject *self, PyObject *) noexcept {
    return guard([&]() -> Ref {
        const Contraction &c = value_of<Contraction>(self);
        Ref a = new_int_list(c.axes_a());
        if (!a) return {};
        Ref b = new_int_list(c.axes_b());
        if (!b) return {};
        // The (type, (axes_a, axes_b)) pair makes unpickling call the class again, through
        // contraction_new; borrow adds a reference because the pair keeps the type.
        return new_pair(Ref::borrow(reinterpret_cast<PyObject *>(Py_TYPE(self))),
                        Ref::steal(PyTuple_Pack(2, a.get(), b.get())));
    });
}

std::string axes_text(const std::vector<std::uint64_t> &axes) {
    std::string s = "[";
    // Axes are joined with ", " after the first: [2, 0] gives "[2, 0]", and an empty list gives
    // "[]".
    for (std::size_t i = 0; i < axes.size(); ++i) s += str_cat(i ? ", " : "", axes[i]);
    return s + "]";
}

PyObject *contraction_repr(PyObject *self) noexcept {
    return guard([&] {
        const Contraction &c = value_of<Contraction>(self);
        return new_text(str_cat("Contraction(axes_a=", axes_text(c.axes_a()), ", axes_b=", axes_text(c.axes_b()), ")"));
    });
}

// Lengths are mixed in too, so ([1], [2, 3]) and ([1, 2], [3]) hash apart.
Py_hash_t contraction_hash(PyObject *self) noexcept {
    return guard([&]() -> Py_hash_t {
        const Contraction &c = value_of<Contraction>(self);
        StableHash h(0x436f6e7472); // "Contr"
        // axes_a is mixed before axes_b, each as its length followed by its entries.
        for (const auto *axes : {&c.axes_a(), &c.axes_b()}) {
            h.add(axes->size());
            for (std::uint64_t a : *axes) h.add(a);
        }
        return h.finish();
    });
}

// __reduce__ is the only method; the axes are reached through the getset table.
PyMethodDef contraction_methods[] = {
    {"__reduce__", contraction_reduce, METH_NOARGS, REDUCE_DOC},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef contraction_getset[] = {
    {"axes_a", contraction_axes_a, nullptr,
     "Get the axes from the first tensor.\n\n"
     "Returns\n-------\nlist[int]\n    Indices of edges to contract from the first CGSpec.",
     nullptr},
    {"axes_b", contraction_axes_b, nullptr,
     "Get the axes from the second tensor.\n\n"
     "Returns\n-------\nlist[int]\n    Indices of edges to contract from the second CGSpec.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Unlike CGSpec, this type has a tp_new, so Python code can build a Contraction directly.
PyType_Slot contraction_slots[] = {
    {Py_tp_doc, const_cast<char *>("Contraction(axes_a, axes_b)\n--\n\n"
                                   "Python wrapper for Contraction specification\n\n"
                                   "Specifies which edges to contract between two CGSpecs.\n\n"
                                   "Examples\n--------\n"
                                   ">>> # Contract edge 2 from A with edge 0 from B\n"
                                   ">>> contraction = Contraction([2], [0])\n")},
    {Py_tp_new, reinterpret_cast<void *>(contraction_new)},
    {Py_tp_dealloc, reinterpret_cast<void *>(dealloc<Contraction>)},
    {Py_tp_repr, reinterpret_cast<void *>(contraction_repr)},
    {Py_tp_hash, reinterpret_cast<void *>(contraction_hash)},
    {Py_tp_richcompare, reinterpret_cast<void *>(equality_only_richcompare<Contraction>)},
    {Py_tp_methods, contraction_methods},
    {Py_tp_getset, contraction_getset},
    {0, nullptr},
};

PyType_Spec contraction_spec = {"morvex.Contraction", sizeof(Instance<Contraction>), 0,
                                Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, contraction_slots};

} // namespace

// Both lookups go through type_from_spec with a module-state slot and the spec defined above; a
// null result means the type could not be had, which callers such as edge_list_arg check.
PyTypeObject *Class<CGSpec>::type() noexcept { return type_from_spec(MODULE_STATE.cgspec_type, cgspec_spec); }
PyTypeObject *Class<Contraction>::type() noexcept {
    return type_from_spec(MODULE_STATE.contraction_type, contraction_spec);
}

} // namespace morvex::py
