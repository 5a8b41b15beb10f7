"""The type stub morvex.pyi against the live module.

The stub is written by hand beside a compiled module, so nothing keeps the two in step but these
tests: the same names, the same parameters, and return annotations that real results satisfy.
"""
import ast
import inspect
import pathlib

import numpy as np
import pytest

import morvex
from morvex import CGSpec, Contraction, Direction, Edge, Spin

STUB_PATH = pathlib.Path(__file__).resolve().parents[2] / "morvex.pyi"
STUB = ast.parse(STUB_PATH.read_text(encoding="utf-8"))


def _decorators(node):
    return {d.id for d in node.decorator_list if isinstance(d, ast.Name)}


def _stub_all():
    for node in STUB.body:
        if isinstance(node, ast.Assign) and [t.id for t in node.targets] == ["__all__"]:
            return ast.literal_eval(node.value)
    raise AssertionError("the stub has no __all__")


CLASSES = {node.name: node for node in STUB.body if isinstance(node, ast.ClassDef)}
FUNCTIONS = {node.name: node for node in STUB.body if isinstance(node, ast.FunctionDef)}
MEMBERS = {
    f"{cls}.{node.name}": node
    for cls, cls_node in CLASSES.items()
    for node in cls_node.body
    if isinstance(node, ast.FunctionDef)
}
CALLABLES = {**FUNCTIONS, **MEMBERS}


def _live(qualname):
    obj = morvex
    for part in qualname.split("."):
        obj = getattr(obj, part)
    return obj


# --- names ---------------------------------------------------------------------------------------

def test_stub_names_are_the_module_names():
    assert _stub_all() == morvex.__all__
    public = {name for name in dir(morvex) if not name.startswith("_")}
    assert set(CLASSES) | set(FUNCTIONS) == public
    assert public == set(morvex.__all__) | {"InternalError", "recoupled_xsymbol", "recoupled_rsymbol"}


def test_stub_module_attributes_exist_with_their_types():
    annotated = {node.target.id: node.annotation for node in STUB.body
                 if isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name)}
    assert set(annotated) == {"__version__"}
    for name, annotation in annotated.items():
        assert _fits(getattr(morvex, name), annotation)


@pytest.mark.parametrize("name", sorted(CLASSES))
def test_stub_class_members_are_the_class_members(name):
    cls = getattr(morvex, name)
    stub_members = {n.split(".", 1)[1] for n in MEMBERS if n.startswith(name + ".")}
    live_public = {m for m in vars(cls) if not m.startswith("_")}
    assert {m for m in stub_members if not m.startswith("_")} == live_public
    # Dunders the stub promises must be the class's own, not inherited from object.
    for member in stub_members - live_public:
        assert member in vars(cls), f"{name}.{member} is in the stub but not defined by the class"
    bases = [ast.unparse(b) for b in CLASSES[name].bases]
    assert [b.__name__ for b in cls.__bases__] == (bases or ["object"])


def _stub_parameters(node):
    args = node.args
    params = [(a.arg, inspect.Parameter.POSITIONAL_ONLY) for a in args.posonlyargs]
    params += [(a.arg, inspect.Parameter.POSITIONAL_OR_KEYWORD) for a in args.args]
    if args.vararg:
        params.append((args.vararg.arg, inspect.Parameter.VAR_POSITIONAL))
    params += [(a.arg, inspect.Parameter.KEYWORD_ONLY) for a in args.kwonlyargs]
    if args.kwarg:
        params.append((args.kwarg.arg, inspect.Parameter.VAR_KEYWORD))
    assert not args.defaults and not any(args.kw_defaults), "no morvex parameter has a default"
    return params


# --- every callable ------------------------------------------------------------------------------

SPIN = Spin(1)
IN = Direction.incoming()
EDGE = Edge.outgoing(Spin(2))
SPEC = CGSpec.from_edges([Edge.incoming(SPIN), Edge.incoming(SPIN), Edge.outgoing(Spin(2))])
B_SPEC = CGSpec.from_edges([Edge.incoming(Spin(2)), Edge.outgoing(SPIN), Edge.outgoing(SPIN)])
CONTRACTION = Contraction([2], [0])

# One real call per callable of the stub; its result must fit the stub's return annotation.
SAMPLES = {
    "Direction.incoming": Direction.incoming,
    "Direction.outgoing": Direction.outgoing,
    "Direction.from_sign": lambda: Direction.from_sign(-1),
    "Direction.sign": IN.sign,
    "Direction.flip": IN.flip,
    "Direction.is_incoming": IN.is_incoming,
    "Direction.is_outgoing": IN.is_outgoing,
    "Direction.__eq__": lambda: IN == IN,
    "Direction.__ne__": lambda: IN != IN,
    "Direction.__hash__": lambda: hash(IN),
    "Direction.__reduce__": IN.__reduce__,
    "Spin.__new__": lambda: Spin(3),
    "Spin.value": SPIN.value,
    "Spin.twice": SPIN.twice,
    "Spin.dimension": SPIN.dimension,
    "Spin.is_integer": SPIN.is_integer,
    "Spin.is_half_integer": SPIN.is_half_integer,
    "Spin.__eq__": lambda: SPIN == Spin(1),
    "Spin.__ne__": lambda: SPIN != Spin(1),
    "Spin.__lt__": lambda: SPIN < Spin(2),
    "Spin.__hash__": lambda: hash(SPIN),
    "Spin.__reduce__": SPIN.__reduce__,
    "Edge.incoming": lambda: Edge.incoming(SPIN),
    "Edge.outgoing": lambda: Edge.outgoing(SPIN),
    "Edge.j": lambda: EDGE.j,
    "Edge.dir": lambda: EDGE.dir,
    "Edge.is_incoming": EDGE.is_incoming,
    "Edge.is_outgoing": EDGE.is_outgoing,
    "Edge.__eq__": lambda: EDGE == EDGE,
    "Edge.__ne__": lambda: EDGE != EDGE,
    "Edge.__hash__": lambda: hash(EDGE),
    "Edge.__reduce__": EDGE.__reduce__,
    "CGSpec.from_edges": lambda: CGSpec.from_edges((EDGE, EDGE)),
    "CGSpec.num_external": SPEC.num_external,
    "CGSpec.om_dimension": SPEC.om_dimension,
    "CGSpec.edges": lambda: SPEC.edges,
    "CGSpec.get_spins": SPEC.get_spins,
    "CGSpec.get_directions": SPEC.get_directions,
    "CGSpec.om_configurations": SPEC.om_configurations,
    "CGSpec.with_inverted_axes": lambda: SPEC.with_inverted_axes([0]),
    "CGSpec.__eq__": lambda: SPEC == SPEC,
    "CGSpec.__ne__": lambda: SPEC != SPEC,
    "CGSpec.__hash__": lambda: hash(SPEC),
    "CGSpec.__reduce__": SPEC.__reduce__,
    "Contraction.__new__": lambda: Contraction(range(2), (np.int64(1), 0)),
    "Contraction.axes_a": lambda: CONTRACTION.axes_a,
    "Contraction.axes_b": lambda: CONTRACTION.axes_b,
    "Contraction.__eq__": lambda: CONTRACTION == CONTRACTION,
    "Contraction.__ne__": lambda: CONTRACTION != CONTRACTION,
    "Contraction.__hash__": lambda: hash(CONTRACTION),
    "Contraction.__reduce__": CONTRACTION.__reduce__,
    "compute_xsymbol": lambda: morvex.compute_xsymbol(SPEC, B_SPEC, CONTRACTION),
    "compute_rsymbol": lambda: morvex.compute_rsymbol(SPEC, [1, 0, 2]),
    "recoupled_xsymbol": lambda: morvex.recoupled_xsymbol(SPEC, B_SPEC, CONTRACTION),
    "recoupled_rsymbol": lambda: morvex.recoupled_rsymbol(SPEC, [1, 0, 2]),
    "canonical_basis": lambda: morvex.canonical_basis(SPEC),
    "fs_phase_for_spin": lambda: morvex.fs_phase_for_spin(SPIN),
    "compute_conjugate": lambda: morvex.compute_conjugate(SPEC),
}


def _fits(value, annotation):
    """Whether value fits a stub annotation; the stub uses only the forms handled here."""
    if isinstance(annotation, ast.Name):
        name = annotation.id
        builtin = {"int": int, "float": float, "bool": bool, "str": str}
        if name in builtin:
            return type(value) is builtin[name]
        if name == "object":
            return True
        return type(value) is getattr(morvex, name)
    assert isinstance(annotation, ast.Subscript), ast.unparse(annotation)
    head = ast.unparse(annotation.value)
    args = annotation.slice.elts if isinstance(annotation.slice, ast.Tuple) else [annotation.slice]
    if head == "list":
        return type(value) is list and all(_fits(v, args[0]) for v in value)
    if head == "tuple":
        return type(value) is tuple and len(value) == len(args) and all(map(_fits, value, args))
    if head == "type":
        return value is getattr(morvex, ast.unparse(args[0]))
    if head == "Callable":
        return callable(value)
    if head == "npt.NDArray":
        return type(value) is np.ndarray and value.dtype == np.dtype(ast.unparse(args[0]).split(".")[-1])
    raise AssertionError(f"annotation form not handled: {ast.unparse(annotation)}")


@pytest.mark.parametrize("qualname", sorted(CALLABLES))
def test_stub_entry_matches_the_module(qualname):
    node = CALLABLES[qualname]
    decorators = _decorators(node)
    owner, _, member = qualname.rpartition(".")
    live = _live(owner) if member == "__new__" else _live(qualname)

    # Kind: static method, property or plain method, as the class really holds it.
    if owner and member != "__new__":
        raw = inspect.getattr_static(getattr(morvex, owner), member)
        assert isinstance(raw, staticmethod) == ("staticmethod" in decorators)
        assert (inspect.isdatadescriptor(raw) and not callable(raw)) == ("property" in decorators)

    # Parameters: names and kinds equal to the text signature CPython reads from the docstring.
    # Comparison and hash slots carry CPython's generic signatures; only their presence matters.
    stub = _stub_parameters(node)
    if "property" not in decorators and member not in ("__eq__", "__ne__", "__lt__", "__hash__"):
        live_params = [(p.name, p.kind) for p in inspect.signature(live).parameters.values()]
        # The receiver is positional-only at run time and never passed by name.
        if stub and stub[0][0] in ("self", "cls") and "staticmethod" not in decorators:
            stub = stub[1:]
            live_params = [p for p in live_params if p[0] != "self"]
        assert stub == live_params
    for arg in node.args.args:
        assert arg.annotation is not None or arg.arg in ("self", "cls"), f"{arg.arg} is not annotated"

    # Return type: a real call's result fits the annotation.
    assert qualname in SAMPLES, f"add a sample call for {qualname}"
    value = SAMPLES[qualname]()
    assert node.returns is not None and _fits(value, node.returns), f"returned {value!r}"

    # help(): a docstring, and for everything callable a signature recovered from it.
    if not member.startswith("__"):
        assert live.__doc__ and live.__doc__.strip()
        if "property" not in decorators:
            assert live.__text_signature__ is not None


def test_every_sample_names_a_stub_callable():
    assert set(SAMPLES) <= set(CALLABLES)


def test_installed_stubs_are_the_repository_stub():
    site = pathlib.Path(morvex.__file__).parent
    shipped = [site / "morvex.pyi", site / "morvex-stubs" / "__init__.pyi"]
    if not any(path.exists() for path in shipped):
        pytest.skip("morvex is not imported from an installed wheel")
    for path in shipped:
        assert path.read_bytes() == STUB_PATH.read_bytes(), path
