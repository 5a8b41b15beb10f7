// The Python classes Spin, Direction and Edge: immutable wrappers of the core quantum-number
// values, with their text forms, hashes, comparisons and pickling support.
#include <string>

#include "bindings/args.hpp"
#include "bindings/errors.hpp"
#include "bindings/hash.hpp"
#include "bindings/instance.hpp"
#include "bindings/module_state.hpp"

namespace morvex::py {

namespace {

// Gives the lowercase direction word. edge_reduce uses it as the name of the Edge factory to look
// up, so it must match the "incoming" and "outgoing" entries in edge_methods. The reprs of
// Direction and Edge use it too.
const char *direction_name(Direction d) noexcept { return is_incoming(d) ? "incoming" : "outgoing"; }

// ---------------------------------------------------------------------------------------------
// Spin

PyObject *spin_new(PyTypeObject *, PyObject *args, PyObject *kwargs) noexcept {
    // Spin(k) is validated in two steps. First bind and int32_arg reject a missing argument or a
    // value that is not a 32-bit int; each returns an empty result with the exception already set.
    // Then Spin::make applies the core's own rules, and its error becomes the Python exception
    // through raise.
    return guard([&]() -> Ref {
        // This is the one keyword name accepted, so Spin(j_doubled=2) works. The name's position
        // here matches its slot in a[].
        static constexpr const char *params[] = {"j_doubled"};
        PyObject *a[1];
        if (!bind({"Spin.__new__()", params}, args, kwargs, a)) return {};
        const auto j = int32_arg(a[0], "j_doubled");
        if (!j) return {};
        auto spin = Spin::make(*j);
        if (!spin) return raise(spin.error());
        return wrap(*spin);
    });
}

PyObject *spin_value(PyObject *self, PyObject *) noexcept {
    return guard([&] { return Ref::steal(PyFloat_FromDouble(value_of<Spin>(self).value())); });
}

PyObject *spin_twice(PyObject *self, PyObject *) noexcept {
    // The doubled value is stored as an int32, so it converts to a Python int through long without
    // loss.
    return guard([&] { return Ref::steal(PyLong_FromLong(value_of<Spin>(self).twice())); });
}

PyObject *spin_dimension(PyObject *self, PyObject *) noexcept {
    // The dimension is converted as unsigned long long, since the core returns it unsigned.
    return guard([&] { return Ref::steal(PyLong_FromUnsignedLongLong(value_of<Spin>(self).dimension())); });
}

PyObject *spin_is_integer(PyObject *self, PyObject *) noexcept {
    return guard([&] { return new_bool(value_of<Spin>(self).is_integer()); });
}

PyObject *spin_is_half_integer(PyObject *self, PyObject *) noexcept {
    return guard([&] { return new_bool(value_of<Spin>(self).is_half_integer()); });
}

PyObject *spin_reduce(PyObject *self, PyObject *) noexcept {
    // Pickles as (Spin, (k,)). Unpickling calls the class again, so it passes the same checks in
    // spin_new. For example, Spin(3) reduces to (Spin, (3,)).
    return guard([&]() -> Ref {
        Ref j = Ref::steal(PyLong_FromLong(value_of<Spin>(self).twice()));
        if (!j) return {};
        Ref args = Ref::steal(PyTuple_Pack(1, j.get()));
        // The class is taken from the instance rather than looked up by name. Borrowing adds the
        // reference that the pair holds.
        return new_pair(Ref::borrow(reinterpret_cast<PyObject *>(Py_TYPE(self))), std::move(args));
    });
}

PyObject *spin_str(PyObject *self) noexcept {
    return guard([&] { return new_text(value_of<Spin>(self).display()); });
}

PyObject *spin_repr(PyObject *self) noexcept {
    // The repr wraps the core's display text, which need not be the j_doubled argument, so
    // eval(repr(s)) is not assumed.
    return guard([&] { return new_text("Spin(" + value_of<Spin>(self).display() + ")"); });
}

// The doubled spin itself, so that hash(Spin(k)) == hash(k); never negative, hence never -1.
Py_hash_t spin_hash(PyObject *self) noexcept {
    return guard([&]() -> Py_hash_t { return value_of<Spin>(self).twice(); });
}

// Only == and < are defined: > works through Python's reflection to <, while <= and >= stay
// unsupported on both sides.
PyObject *spin_richcompare(PyObject *self, PyObject *other, int op) noexcept {
    // != is derived from == for any operand. Only an exact-type match is compared. No class sets
    // Py_TPFLAGS_BASETYPE, so no subclass instance can appear. Any other operand gets
    // NotImplemented, which lets Python try the reflected method.
    return guard([&]() -> Ref {
        if (op == Py_NE) return negated_equality(self, other);
        // Worked example: Spin(1) < Spin(2) compares 1 < 2 and gives True. For Spin(2) > Spin(1),
        // the forward call returns NotImplemented, and Python then runs Spin(1) < Spin(2), which
        // is also True.
        if ((op == Py_EQ || op == Py_LT) && Py_TYPE(other) == Py_TYPE(self)) {
            const std::int32_t a = value_of<Spin>(self).twice(), b = value_of<Spin>(other).twice();
            return new_bool(op == Py_EQ ? a == b : a < b);
        }
        return not_implemented();
    });
}

// Each docstring starts with "name($self)\n--\n\n". CPython splits that off into
// __text_signature__, so inspect.signature works on these C methods.
PyMethodDef spin_methods[] = {
    {"value", spin_value, METH_NOARGS,
     "value($self)\n--\n\n"
     "Get the floating-point value of the spin (j).\n\n"
     "Returns\n-------\nfloat\n    The spin value j = j_doubled / 2."},
    {"twice", spin_twice, METH_NOARGS,
     "twice($self)\n--\n\n"
     "Get the doubled integer value (2j).\n\n"
     "Returns\n-------\nint\n    The doubled spin 2j."},
    {"dimension", spin_dimension, METH_NOARGS,
     "dimension($self)\n--\n\n"
     "Get the dimension of this spin representation (2j + 1).\n\n"
     "Returns\n-------\nint\n    The number of magnetic states, 2j + 1."},
    {"is_integer", spin_is_integer, METH_NOARGS,
     "is_integer($self)\n--\n\n"
     "Check if this is an integer spin.\n\n"
     "Returns\n-------\nbool\n    True if j is an integer, False if half-integer."},
    {"is_half_integer", spin_is_half_integer, METH_NOARGS,
     "is_half_integer($self)\n--\n\n"
     "Check if this is a half-integer spin.\n\n"
     "Returns\n-------\nbool\n    True if j is a half-integer, False if integer."},
    {"__reduce__", spin_reduce, METH_NOARGS, REDUCE_DOC},
    {nullptr, nullptr, 0, nullptr},
};

// Spin is the only one of the three classes with tp_new. Direction and Edge are built only through
// their static factories.
PyType_Slot spin_slots[] = {
    {Py_tp_doc, const_cast<char *>("Spin(j_doubled)\n--\n\n"
                                   "Python wrapper for Spin quantum number\n\n"
                                   "Represents a spin quantum number stored as a doubled integer (2j).\n\n"
                                   "Examples\n--------\n"
                                   ">>> s = Spin(1)  # j = 1/2\n"
                                   ">>> print(s.value())\n"
                                   "0.5\n"
                                   ">>> s = Spin(2)  # j = 1\n"
                                   ">>> print(s.dimension())\n"
                                   "3\n")},
    {Py_tp_new, reinterpret_cast<void *>(spin_new)},
    {Py_tp_dealloc, reinterpret_cast<void *>(dealloc<Spin>)},
    {Py_tp_repr, reinterpret_cast<void *>(spin_repr)},
    {Py_tp_str, reinterpret_cast<void *>(spin_str)},
    {Py_tp_hash, reinterpret_cast<void *>(spin_hash)},
    {Py_tp_richcompare, reinterpret_cast<void *>(spin_richcompare)},
    {Py_tp_methods, spin_methods},
    {0, nullptr},
};

// The dotted name gives the class __module__ "morvex"; __name__ and __qualname__ stay "Spin".
PyType_Spec spin_spec = {"morvex.Spin", sizeof(Instance<Spin>), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
                         spin_slots};

// ---------------------------------------------------------------------------------------------
// Direction

PyObject *direction_incoming(PyObject *, PyObject *) noexcept {
    // The static factories ignore their first argument. Each call allocates a new instance, so two
    // incoming() results are equal but not the same object.
    return guard([&] { return wrap(Direction::Incoming); });
}

PyObject *direction_outgoing(PyObject *, PyObject *) noexcept {
    return guard([&] { return wrap(Direction::Outgoing); });
}

PyObject *py_direction_from_sign(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) noexcept {
    // Any int32 passes bind and int32_arg. The core's direction_from_sign decides which signs are
    // valid, and its error is raised as is.
    return guard([&]() -> Ref {
        static constexpr const char *params[] = {"sign"};
        PyObject *a[1];
        if (!bind({"Direction.from_sign()", params}, args, nargs, kwnames, a)) return {};
        const auto s = int32_arg(a[0], "sign");
        if (!s) return {};
        const auto d = morvex::direction_from_sign(*s);
        if (!d) return raise(d.error());
        return wrap(*d);
    });
}

PyObject *direction_sign(PyObject *self, PyObject *) noexcept {
    // Returns the core's sign as a Python int. The docstrings give +1 for incoming and -1 for
    // outgoing.
    return guard([&] { return Ref::steal(PyLong_FromLong(sign(value_of<Direction>(self)))); });
}

PyObject *direction_flip(PyObject *self, PyObject *) noexcept {
    return guard([&] { return wrap(flip(value_of<Direction>(self))); });
}

PyObject *direction_is_incoming(PyObject *self, PyObject *) noexcept {
    return guard([&] { return new_bool(is_incoming(value_of<Direction>(self))); });
}

PyObject *direction_is_outgoing(PyObject *self, PyObject *) noexcept {
    return guard([&] { return new_bool(is_outgoing(value_of<Direction>(self))); });
}

PyObject *direction_reduce(PyObject *self, PyObject *) noexcept {
    // Direction cannot be called, so pickling goes through the static from_sign method, fetched
    // from the class itself. For example, an outgoing direction reduces to (Direction.from_sign,
    // (-1,)).
    return guard([&]() -> Ref {
        Ref from_sign = class_attribute(Py_TYPE(self), "from_sign");
        if (!from_sign) return {};
        Ref s = Ref::steal(PyLong_FromLong(sign(value_of<Direction>(self))));
        if (!s) return {};
        return new_pair(std::move(from_sign), Ref::steal(PyTuple_Pack(1, s.get())));
    });
}

PyObject *direction_repr(PyObject *self) noexcept {
    // The same function fills both tp_repr and tp_str, so str and repr both give
    // "Direction.incoming" or "Direction.outgoing".
    return guard([&] { return new_text(str_cat("Direction.", direction_name(value_of<Direction>(self)))); });
}

// The sign, with -1 replaced by -2 because CPython reserves -1: equals hash(d.sign()).
Py_hash_t direction_hash(PyObject *self) noexcept {
    return guard([&]() -> Py_hash_t { return is_incoming(value_of<Direction>(self)) ? 1 : -2; });
}

PyMethodDef direction_methods[] = {
    {"incoming", direction_incoming, METH_NOARGS | METH_STATIC,
     "incoming()\n--\n\n"
     "Create an incoming Direction.\n\n"
     "Returns\n-------\nDirection\n    An incoming direction (sign = +1)."},
    {"outgoing", direction_outgoing, METH_NOARGS | METH_STATIC,
     "outgoing()\n--\n\n"
     "Create an outgoing Direction.\n\n"
     "Returns\n-------\nDirection\n    An outgoing direction (sign = -1)."},
    {"from_sign", as_method(py_direction_from_sign), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "from_sign(sign)\n--\n\n"
     "Create a Direction from its sign value (+1 or -1).\n\n"
     "Parameters\n----------\nsign : int\n    +1 for incoming, -1 for outgoing.\n\n"
     "Returns\n-------\nDirection\n    The direction with that sign.\n\n"
     "Raises\n------\nValueError\n    If sign is not +1 or -1."},
    {"sign", direction_sign, METH_NOARGS,
     "sign($self)\n--\n\n"
     "Get the numerical sign of this direction.\n\n"
     "Returns\n-------\nint\n    +1 for incoming, -1 for outgoing."},
    {"flip", direction_flip, METH_NOARGS,
     "flip($self)\n--\n\n"
     "Return the flipped Direction.\n\n"
     "Returns\n-------\nDirection\n    The opposite direction."},
    {"is_incoming", direction_is_incoming, METH_NOARGS,
     "is_incoming($self)\n--\n\n"
     "Check if this direction is incoming.\n\n"
     "Returns\n-------\nbool\n    True for an incoming direction."},
    {"is_outgoing", direction_is_outgoing, METH_NOARGS,
     "is_outgoing($self)\n--\n\n"
     "Check if this direction is outgoing.\n\n"
     "Returns\n-------\nbool\n    True for an outgoing direction."},
    {"__reduce__", direction_reduce, METH_NOARGS, REDUCE_DOC},
    {nullptr, nullptr, 0, nullptr},
};

// With no tp_new and with Py_TPFLAGS_DISALLOW_INSTANTIATION, Direction() raises TypeError.
// Instances come only from the static methods, flip and Edge.dir.
PyType_Slot direction_slots[] = {
    {Py_tp_doc, const_cast<char *>("Python wrapper for Direction (edge orientation)\n\n"
                                   "Represents the orientation of a tensor edge: incoming (+1) or outgoing (-1).\n\n"
                                   "Examples\n--------\n"
                                   ">>> d = Direction.incoming()\n"
                                   ">>> print(d.sign())\n"
                                   "1\n"
                                   ">>> print(d.flip())\n"
                                   "Direction.outgoing\n")},
    {Py_tp_dealloc, reinterpret_cast<void *>(dealloc<Direction>)},
    {Py_tp_repr, reinterpret_cast<void *>(direction_repr)},
    {Py_tp_str, reinterpret_cast<void *>(direction_repr)},
    {Py_tp_hash, reinterpret_cast<void *>(direction_hash)},
    {Py_tp_richcompare, reinterpret_cast<void *>(equality_only_richcompare<Direction>)},
    {Py_tp_methods, direction_methods},
    {0, nullptr},
};

PyType_Spec direction_spec = {"morvex.Direction", sizeof(Instance<Direction>), 0,
                              Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                              direction_slots};

// ---------------------------------------------------------------------------------------------
// Edge

// Edge.incoming(spin) and Edge.outgoing(spin) differ only in the direction and the name.
PyObject *make_edge(const char *callable, Direction dir, PyObject *const *args, Py_ssize_t nargs,
                    PyObject *kwnames) noexcept {
    // The callable's name is passed to bind so that argument errors name the factory that was
    // called. unwrap accepts only an exact Spin instance; on failure it sets a TypeError that
    // names the "spin" parameter.
    return guard([&]() -> Ref {
        static constexpr const char *params[] = {"spin"};
        PyObject *a[1];
        if (!bind({callable, params}, args, nargs, kwnames, a)) return {};
        const Spin *spin = unwrap<Spin>(a[0], "spin");
        if (!spin) return {};
        // The Edge stores its own copy of the Spin value, not a reference to the Python object
        // that was passed in.
        return wrap(Edge{*spin, dir});
    });
}

PyObject *edge_incoming(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) noexcept {
    return make_edge("Edge.incoming()", Direction::Incoming, args, nargs, kwnames);
}

PyObject *edge_outgoing(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) noexcept {
    return make_edge("Edge.outgoing()", Direction::Outgoing, args, nargs, kwnames);
}

PyObject *edge_j(PyObject *self, void *) noexcept {
    // Each access to .j or .dir wraps a new object. So e.j == e.j holds, but e.j is e.j does not.
    return guard([&] { return wrap(value_of<Edge>(self).j); });
}

PyObject *edge_dir(PyObject *self, void *) noexcept {
    return guard([&] { return wrap(value_of<Edge>(self).dir); });
}

PyObject *edge_is_incoming(PyObject *self, PyObject *) noexcept {
    return guard([&] { return new_bool(value_of<Edge>(self).is_incoming()); });
}

PyObject *edge_is_outgoing(PyObject *self, PyObject *) noexcept {
    return guard([&] { return new_bool(value_of<Edge>(self).is_outgoing()); });
}

PyObject *edge_reduce(PyObject *self, PyObject *) noexcept {
    // Reduces to (Edge.incoming or Edge.outgoing, (Spin,)), with the factory chosen by direction.
    // For example, Edge.outgoing(Spin(1)) becomes (Edge.outgoing, (Spin(1),)). The nested Spin is
    // then pickled through spin_reduce.
    return guard([&]() -> Ref {
        const Edge &e = value_of<Edge>(self);
        Ref maker = class_attribute(Py_TYPE(self), direction_name(e.dir));
        if (!maker) return {};
        Ref spin = wrap(e.j);
        if (!spin) return {};
        return new_pair(std::move(maker), Ref::steal(PyTuple_Pack(1, spin.get())));
    });
}

PyObject *edge_repr(PyObject *self) noexcept {
    // The repr has the form of the factory call, e.g. "Edge.incoming(Spin(" + display + "))".
    return guard([&] {
        const Edge &e = value_of<Edge>(self);
        return new_text(str_cat("Edge.", direction_name(e.dir), "(Spin(", e.j.display(), "))"));
    });
}

Py_hash_t edge_hash(PyObject *self) noexcept {
    // Both fields feed the hash in a fixed order: the doubled spin first, then the sign. The seed
    // keeps an Edge hash apart from a hash of the same numbers made for another class.
    return guard([&]() -> Py_hash_t {
        const Edge &e = value_of<Edge>(self);
        StableHash h(0x45646765); // "Edge"
        h.add(static_cast<std::uint64_t>(e.j.twice()));
        // The cast maps sign -1 to 2^64-1 and +1 to 1. The two directions therefore add different
        // values.
        h.add(static_cast<std::uint64_t>(sign(e.dir)));
        return h.finish();
    });
}

// The factories use METH_FASTCALL, whose signature differs from PyCFunction, so they are cast
// through as_method.
PyMethodDef edge_methods[] = {
    {"incoming", as_method(edge_incoming), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "incoming(spin)\n--\n\n"
     "Create an incoming edge with the given spin.\n\n"
     "Parameters\n----------\nspin : Spin\n    The spin quantum number of the edge.\n\n"
     "Returns\n-------\nEdge\n    An incoming edge carrying that spin."},
    {"outgoing", as_method(edge_outgoing), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "outgoing(spin)\n--\n\n"
     "Create an outgoing edge with the given spin.\n\n"
     "Parameters\n----------\nspin : Spin\n    The spin quantum number of the edge.\n\n"
     "Returns\n-------\nEdge\n    An outgoing edge carrying that spin."},
    {"is_incoming", edge_is_incoming, METH_NOARGS,
     "is_incoming($self)\n--\n\n"
     "Check if this edge is incoming.\n\n"
     "Returns\n-------\nbool\n    True for an incoming edge."},
    {"is_outgoing", edge_is_outgoing, METH_NOARGS,
     "is_outgoing($self)\n--\n\n"
     "Check if this edge is outgoing.\n\n"
     "Returns\n-------\nbool\n    True for an outgoing edge."},
    {"__reduce__", edge_reduce, METH_NOARGS, REDUCE_DOC},
    {nullptr, nullptr, 0, nullptr},
};

// Neither entry has a setter, so assigning e.j or e.dir raises AttributeError. This keeps the
// hashed value fixed.
PyGetSetDef edge_getset[] = {
    {"j", edge_j, nullptr, "Get the spin of this edge.", nullptr},
    {"dir", edge_dir, nullptr, "Get the direction of this edge.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Edge has no tp_str, so str(edge) falls back to the repr.
PyType_Slot edge_slots[] = {
    {Py_tp_doc, const_cast<char *>("Python wrapper for Edge (tensor index)\n\n"
                                   "Represents a tensor edge with a spin quantum number and direction.\n\n"
                                   "Examples\n--------\n"
                                   ">>> e_in = Edge.incoming(Spin(1))   # incoming spin-1/2 edge\n"
                                   ">>> e_out = Edge.outgoing(Spin(1))  # outgoing spin-1/2 edge\n")},
    {Py_tp_dealloc, reinterpret_cast<void *>(dealloc<Edge>)},
    {Py_tp_repr, reinterpret_cast<void *>(edge_repr)},
    {Py_tp_hash, reinterpret_cast<void *>(edge_hash)},
    {Py_tp_richcompare, reinterpret_cast<void *>(equality_only_richcompare<Edge>)},
    {Py_tp_methods, edge_methods},
    {Py_tp_getset, edge_getset},
    {0, nullptr},
};

PyType_Spec edge_spec = {"morvex.Edge", sizeof(Instance<Edge>), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION, edge_slots};

} // namespace

// The first call builds the class from its spec and caches it in MODULE_STATE. exec_module, wrap
// and unwrap all reach the class this way. On failure the slot stays null and the exception is
// set, so a later call tries again.
PyTypeObject *Class<Spin>::type() noexcept { return type_from_spec(MODULE_STATE.spin_type, spin_spec); }
PyTypeObject *Class<Direction>::type() noexcept { return type_from_spec(MODULE_STATE.direction_type, direction_spec); }
PyTypeObject *Class<Edge>::type() noexcept { return type_from_spec(MODULE_STATE.edge_type, edge_spec); }

} // namespace morvex::py
