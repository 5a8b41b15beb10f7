"""Hypothesis fuzzing of morvex's Python surface: every constructor, static method, method, getter,
operator and function is called with random arguments of random types (huge and negative ints,
floats, None, strings, bytes, mixed containers, iterators, objects whose __index__ or __len__
raise, the module's own instances) by position and by keyword. Any exception is an answer; the
interpreter dying by a signal is the fault looked for, and so is a fatal internal error that no
argument should be able to cause.

Run it in a child process (the test suite does): a crash kills the process, and the log file then
names the last call made. Usage: surface_fuzz.py [--examples N] [--seed S] [--log FILE] [--stderr FILE]
"""
import argparse
import operator
import os
import pickle
import sys
import tempfile

from hypothesis import HealthCheck, given, seed, settings
from hypothesis.configuration import set_hypothesis_home_dir
from hypothesis import strategies as st

import morvex
from morvex import CGSpec, Contraction, Direction, Edge, Spin

# Fatal errors some arguments cause by design: a contraction of unequal lengths, a basis of more
# than 32 axes. Any other one is a broken invariant and fails the run.
EXPECTED_FATAL = ("Contraction axes must have same length", "cannot be handed to NumPy")

# Spins that reach real computations stay small, or huge enough (2^20 and more) that every tensor
# they would need is refused at once with MemoryError; at most two huge ones per edge list, so the
# OM enumeration stays short too.
SMALL_SPIN = st.integers(0, 4)
HUGE_SPIN = st.integers(1 << 20, 2**31 - 1)
EDGE_MAX = 6

WEIRD_INTS = [0, 1, -1, 2, 3, 2**31 - 1, 2**31, -2**31, -2**31 - 1, 2**32, 2**63 - 1, 2**63, -2**63 - 1, 2**64,
              10**30, -10**30]


class Index:
    """An object with __index__, as NumPy integers have; it may return anything or raise."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        if isinstance(self.value, BaseException):
            raise self.value
        return self.value

    def __repr__(self):
        return f"Index({self.value!r})"


class BadSequence:
    """A sequence whose length and items misbehave."""

    def __init__(self, length, items):
        self.length, self.items = length, items

    def __len__(self):
        if isinstance(self.length, BaseException):
            raise self.length
        return self.length

    def __getitem__(self, i):
        if i >= len(self.items):
            raise IndexError(i)
        item = self.items[i]
        if isinstance(item, BaseException):
            raise item
        return item

    def __repr__(self):
        return f"BadSequence({self.length!r}, {self.items!r})"


ints = st.one_of(st.integers(-3, 40), st.sampled_from(WEIRD_INTS), st.integers())
errors = st.sampled_from([ValueError("v"), TypeError("t"), OverflowError("o"), RuntimeError("r")])


@st.composite
def edges(draw):
    n = draw(st.integers(0, EDGE_MAX))
    huge = draw(st.sets(st.integers(0, max(n - 1, 0)), max_size=2)) if n else set()
    out = []
    for k in range(n):
        j = draw(HUGE_SPIN if k in huge else SMALL_SPIN)
        out.append(Edge.incoming(Spin(j)) if draw(st.booleans()) else Edge.outgoing(Spin(j)))
    return out


@st.composite
def specs(draw):
    """A CGSpec small enough for every computation: at most four edges of spin up to 1 (and up to
    two huge ones), so that even the contracted spec of an X-symbol stays a few megabytes."""
    n = draw(st.integers(0, 4))
    huge = draw(st.sets(st.integers(0, max(n - 1, 0)), max_size=2)) if n else set()
    es = []
    for k in range(n):
        j = draw(HUGE_SPIN if k in huge else st.integers(0, 2))
        es.append(Edge.incoming(Spin(j)) if draw(st.booleans()) else Edge.outgoing(Spin(j)))
    try:
        return CGSpec.from_edges(es)
    except ValueError:
        return CGSpec.from_edges(es[:2])


instances = st.one_of(
    st.builds(Spin, st.one_of(SMALL_SPIN, HUGE_SPIN)),
    st.sampled_from([Direction.incoming(), Direction.outgoing()]),
    st.builds(Edge.incoming, st.builds(Spin, SMALL_SPIN)),
    st.builds(Edge.outgoing, st.builds(Spin, SMALL_SPIN)),
    specs(),
    st.builds(lambda n, a, b: Contraction(a[:n], b[:n]), st.integers(0, 4),
              st.lists(st.integers(0, 6), min_size=4, max_size=4), st.lists(st.integers(0, 6), min_size=4, max_size=4)),
)

scalars = st.one_of(
    ints, st.floats(), st.none(), st.booleans(), st.text(max_size=4), st.binary(max_size=4), st.complex_numbers(),
    st.just(NotImplemented), st.just(Ellipsis), st.builds(Index, st.one_of(ints, errors, st.floats(), st.none())),
    st.sampled_from([Spin, Edge, CGSpec, morvex, morvex.InternalError, object()]),
    instances,
)


def _containers(children):
    return st.one_of(
        st.lists(children, max_size=6),
        st.tuples(children, children),
        st.lists(children, max_size=4).map(iter),
        st.lists(children, max_size=4).map(lambda xs: (x for x in xs)),
        st.dictionaries(st.text(max_size=3), children, max_size=3),
        st.frozensets(st.integers(-2, 8), max_size=4),
        st.builds(range, st.integers(-2, 6), st.integers(-2, 8)),
        st.builds(BadSequence, st.one_of(st.integers(-1, 6), errors), st.lists(st.one_of(children, errors), max_size=4)),
    )


anything = st.recursive(scalars, _containers, max_leaves=8)

# Arguments that reach the core: an edge list, an axis list, a permutation.
axis_lists = st.lists(st.one_of(st.integers(0, 8), ints, st.builds(Index, st.integers(-1, 8))), max_size=6)


@st.composite
def permutations(draw):
    n = draw(st.integers(0, 5))
    perm = draw(st.permutations(list(range(n))))
    if draw(st.booleans()):
        perm = draw(st.lists(st.one_of(st.integers(-1, 6), ints), max_size=6))
    return perm


# Each callable with, per parameter, the strategy of the arguments that mean something to it.
CALLABLES = {
    "Spin": (Spin, {"j_doubled": ints}),
    "Direction.incoming": (Direction.incoming, {}),
    "Direction.outgoing": (Direction.outgoing, {}),
    "Direction.from_sign": (Direction.from_sign, {"sign": ints}),
    "Edge.incoming": (Edge.incoming, {"spin": st.builds(Spin, st.one_of(SMALL_SPIN, HUGE_SPIN))}),
    "Edge.outgoing": (Edge.outgoing, {"spin": st.builds(Spin, st.one_of(SMALL_SPIN, HUGE_SPIN))}),
    "CGSpec.from_edges": (CGSpec.from_edges, {"edges": edges()}),
    "Contraction": (Contraction, {"axes_a": axis_lists, "axes_b": axis_lists}),
    "compute_xsymbol": (morvex.compute_xsymbol, {"spec_a": specs(), "spec_b": specs(),
                                                 "contraction": instances.filter(lambda x: isinstance(x, Contraction))}),
    "compute_rsymbol": (morvex.compute_rsymbol, {"spec": specs(), "permutation": permutations()}),
    "canonical_basis": (morvex.canonical_basis, {"spec": specs()}),
    "fs_phase_for_spin": (morvex.fs_phase_for_spin, {"spin": st.builds(Spin, ints.filter(lambda j: 0 <= j < 2**31))}),
    "compute_conjugate": (morvex.compute_conjugate, {"spec": specs()}),
}

OPERATORS = [operator.eq, operator.ne, operator.lt, operator.le, operator.gt, operator.ge]

LOG = None
FAILURES = []


def log(text):
    LOG.write(text[:2000] + "\n")
    LOG.flush()


def attempt(label, call, *args, **kwargs):
    log(f"{label} args={args!r} kwargs={kwargs!r}")
    try:
        call(*args, **kwargs)
    except morvex.InternalError as e:
        if not str(e).startswith(EXPECTED_FATAL):
            FAILURES.append(f"{label}: unexpected fatal error {e!r} for args={args!r} kwargs={kwargs!r}")
    except Exception:  # noqa: BLE001 - every exception is an acceptable answer here
        pass


@st.composite
def call_arguments(draw, params):
    """Positional and keyword arguments: mostly the right number, meaningful or arbitrary values;
    sometimes too many, too few, or keywords the callable does not know."""
    names = list(params)
    values = [draw(st.one_of(params[n], anything) if draw(st.booleans()) else params[n]) for n in names]
    shape = draw(st.sampled_from(["positional", "keywords", "mixed", "extra", "missing", "unknown keyword"]))
    if shape == "positional":
        return values, {}
    if shape == "keywords":
        return [], dict(zip(names, values))
    if shape == "mixed":
        k = draw(st.integers(0, len(names)))
        return values[:k], dict(zip(names[k:], values[k:]))
    if shape == "extra":
        return values + draw(st.lists(anything, min_size=1, max_size=2)), {}
    if shape == "missing":
        return values[:-1], {}
    extra = {draw(st.sampled_from(names + ["x", "spec", "j"])): draw(anything)}
    return values, extra


def hypothesis_run(examples, fixed_seed):
    """The settings every run shares: no deadline, no example database, no health checks (the
    strategies are slow on purpose), and the seed when one is given."""
    def decorate(test):
        test = settings(max_examples=examples, deadline=None, database=None,
                        suppress_health_check=list(HealthCheck))(test)
        return seed(fixed_seed)(test) if fixed_seed is not None else test
    return decorate


def fuzz_callables(examples, fixed_seed):
    @hypothesis_run(examples, fixed_seed)
    @given(st.data())
    def run(data):
        name = data.draw(st.sampled_from(sorted(CALLABLES)))
        func, params = CALLABLES[name]
        args, kwargs = data.draw(call_arguments(params))
        attempt(name, func, *args, **kwargs)

    run()


def fuzz_instances(examples, fixed_seed):
    @hypothesis_run(examples, fixed_seed)
    @given(instances, st.data())
    def run(obj, data):
        cls = type(obj)
        names = sorted(n for n in dir(cls) if not n.startswith("__")) + ["__reduce__", "__repr__", "__str__",
                                                                           "__hash__", "__init_subclass__"]
        name = data.draw(st.sampled_from(names))
        member = getattr(cls, name)
        if isinstance(member, property):
            attempt(f"{cls.__name__}.{name} (get)", getattr, obj, name)
            attempt(f"{cls.__name__}.{name} (set)", setattr, obj, name, data.draw(anything))
            attempt(f"{cls.__name__}.{name} (del)", delattr, obj, name)
            return
        bound = getattr(obj, name)
        extra = data.draw(st.lists(st.one_of(anything, axis_lists), max_size=2))
        attempt(f"{cls.__name__}.{name}", bound, *extra)
        attempt(f"{cls.__name__}.{name} (keywords)", bound, **data.draw(st.dictionaries(
            st.sampled_from(["axes", "x", "self", "j_doubled"]), st.one_of(anything, axis_lists), max_size=2)))
        other = data.draw(st.one_of(anything, instances))
        for op in OPERATORS:
            attempt(f"{op.__name__}({cls.__name__}, ...)", op, obj, other)
        attempt("hash", hash, obj)
        attempt("pickle", lambda o: pickle.loads(pickle.dumps(o)), obj)
        attempt("new attribute", setattr, obj, data.draw(st.text(max_size=3)), 1)
        attempt("subclass", type, "Sub", (cls,), {})

    run()


def main():
    global LOG
    parser = argparse.ArgumentParser()
    parser.add_argument("--examples", type=int, default=300)
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--log", default=os.devnull)
    parser.add_argument("--stderr", default=os.devnull, help="where standard error goes while fuzzing")
    args = parser.parse_args()
    LOG = open(args.log, "w", buffering=1)
    # Hypothesis keeps its own files (its Unicode tables) under .hypothesis/ in the working
    # directory, and the cache needs a home unless the caller named one: both go to a scratch
    # directory that goes away with the run.
    with tempfile.TemporaryDirectory(prefix="morvex-surface-fuzz-") as scratch:
        set_hypothesis_home_dir(os.path.join(scratch, "hypothesis"))
        if "MORVEX_CACHE_PATH" not in os.environ:
            os.environ["MORVEX_CACHE_PATH"] = os.path.join(scratch, "cache")
        return fuzz(args)


def fuzz(args):
    # The fatal-error reports of expected fatal errors are not news and would flood the output; a
    # sanitizer's report, should one come, is kept in the --stderr file.
    sys.stderr.flush()
    target = os.open(args.stderr, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    saved_stderr = os.dup(2)
    os.dup2(target, 2)
    try:
        for run in (fuzz_callables, fuzz_instances):
            run(args.examples, args.seed)
    finally:
        os.dup2(saved_stderr, 2)
    for failure in FAILURES[:20]:
        print(failure, file=sys.stderr)
    print(f"surface fuzz: {2 * args.examples} examples, {len(FAILURES)} failures")
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
