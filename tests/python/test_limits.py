"""Inputs at the edges of what the library can hold: specs of very many edges, intermediate spins
beyond 32 bits, calls and argument lists whose memory exceeds the budget, and records larger than
the cache accepts. Everything that could kill the interpreter or needs a limit of its own runs in
a child process."""
import collections.abc
import re
import sqlite3
import time

import pytest

import morvex
from morvex import CGSpec, Edge, Spin

from common import record_count, run_child, run_python, sanitized


# --- deep specs ----------------------------------------------------------------------------------

DEEP = """
    import threading, morvex
    from morvex import CGSpec, Edge, Spin, compute_conjugate
    def deep(n):
        s = CGSpec.from_edges([Edge.incoming(Spin(0))] * n)
        phase, conj = compute_conjugate(s)
        flipped = s.with_inverted_axes(range(0, n, 2))
        return s.om_dimension(), conj.om_dimension(), flipped.om_dimension(), phase
    print(*deep(100_000))
    # A thread's stack is small: a walk that recursed once per edge would overflow it.
    threading.stack_size(512 * 1024)
    out = []
    t = threading.Thread(target=lambda: out.append(deep(20_000)))
    t.start(); t.join()
    print(*out[0])
"""


def test_specs_of_very_many_edges_need_no_deep_stack():
    rc, out, err = run_child(DEEP)
    assert rc == 0, err
    assert out.splitlines() == ["1 1 1 1.0", "1 1 1 1.0"]


def test_a_long_chain_of_half_spins_keeps_its_configurations():
    # 2001 edges: a spin-1/2 chain closed by spin 1/2 and padded with spin 0 on the left keeps the
    # configurations of the short chain, shifted to the right.
    short = CGSpec.from_edges([Edge.incoming(Spin(1))] * 6)
    long = CGSpec.from_edges([Edge.incoming(Spin(0))] * 1995 + [Edge.incoming(Spin(1))] * 6)
    assert long.om_dimension() == short.om_dimension() == 5


# --- intermediate spins beyond 32 bits -----------------------------------------------------------

BIG = 2**31 - 1


@pytest.mark.parametrize("spins, message", [
    ([BIG, 2, BIG, 2],
     'Invalid CGSpec: Edge spins ["j=2147483647/2", "j=1", "j=2147483647/2", "j=1"] couple to intermediate '
     "spins up to j=2147483649/2, beyond the largest spin representable, j=2147483647/2"),
    ([BIG, 1, 0, BIG, 1, 2],
     'Invalid CGSpec: Edge spins ["j=2147483647/2", "j=1/2", "j=0", "j=2147483647/2", "j=1/2", "j=1"] couple '
     "to intermediate spins up to j=1073741824, beyond the largest spin representable, j=2147483647/2"),
])
def test_intermediate_spins_beyond_32_bits_are_invalid_input(spins, message, capfd):
    with pytest.raises(ValueError) as info:
        CGSpec.from_edges([Edge.incoming(Spin(t)) for t in spins])
    assert info.value.args == (message,)
    assert capfd.readouterr().err == ""


def test_largest_spins_that_stay_within_32_bits_are_accepted():
    s = CGSpec.from_edges([Edge.incoming(Spin(t)) for t in (BIG, 2, BIG - 2, 0)])
    assert s.om_dimension() == 1
    s = CGSpec.from_edges([Edge.incoming(Spin(t)) for t in (BIG - 1, 1, BIG, 0)])
    assert s.om_dimension() == 1


# --- the memory budget ---------------------------------------------------------------------------

# Runs `call` in a child under an address-space or data limit `headroom` bytes above what the
# process has when the limit is set; prints the error's text and the resident memory (kB) before
# and after the call.
LIMITED = """
    import resource, morvex
    from morvex import CGSpec, Edge, Spin
    def status(key):
        for line in open("/proc/self/status"):
            if line.startswith(key):
                return int(line.split()[1])
    spins = {spins}
    edges = [Edge.incoming(Spin(t)) for t in spins[:-1]] + [Edge.outgoing(Spin(spins[-1]))]
    spec = CGSpec.from_edges(edges) if {make_spec} else None
    before = status("VmRSS")
    used = status({used!r}) * 1024
    resource.setrlimit({resource}, ({headroom} + used, resource.RLIM_INFINITY))
    try:
        {call}
        text = "no error"
    except MemoryError as e:
        text = str(e)
    resource.setrlimit({resource}, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    print(text)
    print(used, before, status("VmRSS"))
"""


def run_limited(spins, basis, resource, headroom, tmp_path):
    used = "VmSize:" if resource == "resource.RLIMIT_AS" else "VmData:"
    call = {True: "morvex.canonical_basis(spec)", False: "CGSpec.from_edges(edges)",
            "configurations": "spec.om_configurations()"}[basis]
    rc, out, err = run_child(LIMITED.format(spins=spins, make_spec=basis is not False, call=call, resource=resource,
                                             headroom=headroom, used=used), MORVEX_CACHE_PATH=str(tmp_path))
    assert rc == 0, err
    text, numbers = out.splitlines()
    used, before, after = map(int, numbers.split())
    return text, before, after


@pytest.mark.parametrize("resource", ["resource.RLIMIT_AS", "resource.RLIMIT_DATA"])
@pytest.mark.parametrize("spins, basis, message", [
    # 750 MB of basis against 300 MB of headroom: refused before anything is built.
    ([1] * 16, True,
     r"building the canonical basis of shape \(2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 1430\) needs "
     r"(\d+) bytes, more than the memory budget of (\d+) bytes"),
    # 1.7 million configurations of 16 spins, 110 MB.
    ([2] * 18, False, r"OM enumeration of 18 spins needs (\d+) bytes, more than the memory budget of (\d+) bytes"),
    # 4 million configurations (a 65 MB table) become about a gigabyte of Python lists and ints.
    ([200] * 6, "configurations",
     r"om_configurations\(\) of 4060401 configurations needs (\d+) bytes, more than the memory budget of (\d+) bytes"),
])
def test_limits_of_the_process_set_the_budget(spins, basis, message, resource, tmp_path):
    if sanitized():
        pytest.skip("address-space limits do not work under AddressSanitizer")
    headroom = 100 << 20
    text, before, after = run_limited(spins, basis, resource, headroom, tmp_path)
    match = re.fullmatch(message, text)
    assert match, text
    need, budget = map(int, match.groups())
    # The budget is the headroom left under the limit, less what the interpreter took meanwhile.
    assert headroom - (16 << 20) < budget <= headroom
    assert need > budget
    assert after - before < 4 * 1024


@pytest.mark.parametrize("spins, basis, message", [
    # Below the size at which calls consult the budget: the allocation itself fails.
    ([20, 20, 20, 20], True, r"canonical basis of shape \(21, 21, 21, 21, 21\) ran out of memory \(memory budget \d+ bytes\)"),
    ([2] * 17, False, r"OM enumeration ran out of memory \(memory budget \d+ bytes\)"),
])
def test_failed_allocations_are_named_and_give_their_memory_back(spins, basis, message, tmp_path):
    if sanitized():
        pytest.skip("address-space limits do not work under AddressSanitizer")
    text, before, after = run_limited(spins, basis, "resource.RLIMIT_AS", 8 << 20, tmp_path)
    assert re.fullmatch(message, text), text
    assert after - before < 4 * 1024


def test_specs_of_the_same_spins_share_their_configurations():
    # 1.7 million configurations of 16 spins: 110 MB that flipped and conjugate specs do not copy.
    code = """
        from morvex import CGSpec, Edge, Spin, compute_conjugate
        def rss():
            for line in open("/proc/self/status"):
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        spec = CGSpec.from_edges([Edge.incoming(Spin(2))] * 18)
        before = rss()
        kept = [spec.with_inverted_axes([k]) for k in range(5)] + [compute_conjugate(spec)[1] for _ in range(5)]
        print(rss() - before, all(s.om_dimension() == spec.om_dimension() for s in kept))
    """
    rc, out, err = run_child(code)
    assert rc == 0, err
    growth, same = out.split()
    assert int(growth) < 10 * 1024 and same == "True"


@pytest.mark.parametrize("call, message", [
    ("morvex.CGSpec.from_edges([morvex.Edge.incoming(morvex.Spin(2))] * 24)",
     r"OM enumeration of 24 spins needs \d+ bytes, more than the memory budget of \d+ bytes"),
    # 3.7 GB: the allocation itself could succeed (pages are only counted when written), and the
    # build be killed while filling it.
    ("morvex.canonical_basis(morvex.CGSpec.from_edges([morvex.Edge.incoming(morvex.Spin(3))] * 8 "
     "+ [morvex.Edge.outgoing(morvex.Spin(4))]))",
     r"building the canonical basis of shape \(4, 4, 4, 4, 4, 4, 4, 4, 5, 1400\) needs \d+ bytes, more than the "
     r"memory budget of \d+ bytes"),
], ids=["om enumeration", "canonical basis"])
def test_request_beyond_memory_raises_memory_error_promptly(call, message):
    if sanitized():
        pytest.skip("address-space limits do not work under AddressSanitizer")
    # The limit stands for a small machine of 2 GiB.
    out = run_python(f"""
        import resource, time, morvex
        resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))
        start = time.monotonic()
        try:
            {call}
        except MemoryError as e:
            print(time.monotonic() - start)
            print(e)
        print(morvex.CGSpec.from_edges([morvex.Edge.incoming(morvex.Spin(2))] * 8).om_dimension())
    """)
    seconds, text, after = out.splitlines()
    assert re.fullmatch(message, text), text
    assert float(seconds) < 30
    assert after == "91"


def test_six_j_symbols_of_spins_near_the_32_bit_limit_are_ordinary_numbers():
    # The middle edges of (2j = 10^9, 10^9, 2, 2) swapped: 6j symbols whose factorials reach half
    # a billion. Their exact values come from the few factors that do not cancel; once that
    # meant factorials of half a billion in GMP, minutes of work and an abort when its
    # allocation failed, so the call runs in a child, under a limit of 2 GiB.
    limit = "" if sanitized() else "resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))"
    out = run_python(f"""
        import resource, time
        import numpy as np, morvex
        from morvex import CGSpec, Edge, Spin
        {limit}
        s = CGSpec.from_edges([Edge.incoming(Spin(10 ** 9))] * 2 + [Edge.incoming(Spin(2)), Edge.outgoing(Spin(2))])
        start = time.monotonic()
        r, p = morvex.compute_rsymbol(s, [0, 2, 1, 3])
        print(time.monotonic() - start, r.shape, np.abs(r @ r.T - np.eye(3)).max() < 1e-14, p.get_spins())
    """, timeout=120)
    seconds, shape = out.split(" (", 1)
    assert float(seconds) < 10
    assert shape.strip() == "3, 3) True [1000000000, 2, 1000000000, 2]"


# Argument lists: a length the budget cannot hold is refused before a single element is converted.

class StatedLength:
    """A sequence that states a length far beyond what it holds."""

    def __init__(self, n):
        self.n = n

    def __len__(self):
        return self.n

    def __getitem__(self, i):
        if i >= 3:
            raise IndexError(i)
        return i


@pytest.mark.parametrize("make, param, count", [
    (lambda: range(10 ** 12), "permutation", 10 ** 12),
    (lambda: range(2 ** 62), "permutation", 2 ** 62),
    (lambda: StatedLength(10 ** 15), "permutation", 10 ** 15),
])
def test_lazy_sequence_beyond_the_memory_budget_is_refused_at_once(make, param, count):
    s = morvex.CGSpec.from_edges([morvex.Edge.incoming(morvex.Spin(2))] * 3)
    start = time.monotonic()
    with pytest.raises(MemoryError, match=rf"^argument '{param}' of {count} elements needs \d+ bytes, more than "
                                          r"the memory budget of \d+ bytes$"):
        morvex.compute_rsymbol(s, make())
    assert time.monotonic() - start < 5
    for call in (lambda a: morvex.Contraction(a, [0]), lambda a: s.with_inverted_axes(a),
                 lambda a: morvex.CGSpec.from_edges(a)):
        with pytest.raises(MemoryError):
            call(make())
    # A length within the budget is converted as before, and fails on the length as before.
    with pytest.raises(ValueError, match="Permutation length 100000 does not match"):
        morvex.compute_rsymbol(s, range(100000))
    assert morvex.compute_rsymbol(s, range(2, -1, -1))[0].shape == (1, 1)


@pytest.mark.parametrize("make", [lambda: range(10 ** 19), lambda: StatedLength(2 ** 70)], ids=["range", "__len__"])
def test_length_beyond_ssize_t_is_refused_before_iterating(make):
    # len() raises OverflowError for these: a length, only too long to state, not a missing one.
    s = morvex.CGSpec.from_edges([morvex.Edge.incoming(morvex.Spin(2))] * 3)
    message = (r"^argument '%s' of more than 9223372036854775807 elements needs more than 2\^64 bytes, more than the "
               r"memory budget of \d+ bytes$")
    with pytest.raises(MemoryError, match=message % "permutation"):
        morvex.compute_rsymbol(s, make())
    with pytest.raises(MemoryError, match=message % "axes"):
        s.with_inverted_axes(make())


class Endless(collections.abc.Sequence):
    """A sequence that never raises IndexError, with a length that is refused (-1) or lies (3)."""

    def __init__(self, n):
        self.n = n

    def __len__(self):
        return self.n

    def __getitem__(self, i):
        return 0


@pytest.mark.parametrize("stated, shown", [(-1, "none"), (3, "3")], ids=["len-refused", "len-lies"])
def test_sequence_that_never_ends_is_refused_a_bounded_way_past_its_length(stated, shown):
    s = morvex.CGSpec.from_edges([morvex.Edge.incoming(morvex.Spin(2))] * 3)
    message = (rf"^argument '%s': the sequence goes on past 1048576 elements beyond the length it states "
               rf"\({shown}\)$")
    with pytest.raises(ValueError, match=message % "permutation"):
        morvex.compute_rsymbol(s, Endless(stated))
    with pytest.raises(ValueError, match=message % "axes"):
        s.with_inverted_axes(Endless(stated))


# --- symbols whose array alone is beyond the budget ------------------------------------------------

# Spin-1/2 chains of 26 edges have 742900 configurations, a table of 71 MB per CGSpec. Each symbol
# below needs terabytes for its array alone, and is refused before a table more is made.
HALF = "[Edge.incoming(Spin(1))] * {n} + [Edge.outgoing(Spin(1))]"


@pytest.mark.parametrize("setup, call, message", [
    (f"a = CGSpec.from_edges({HALF.format(n=25)})", "compute_rsymbol(a, [1, 0] + list(range(2, 26)))",
     r"R-symbol needs 4415203280000 bytes, more than the memory budget of \d+ bytes"),
    (f"a = CGSpec.from_edges({HALF.format(n=25)}); b = a.with_inverted_axes(range(26))",
     "compute_xsymbol(a, b, Contraction(range(25), range(25)))",
     r"X-symbol needs 4415203280000 bytes, more than the memory budget of \d+ bytes"),
    # Here C, of 26 edges, is the large one: counted, not listed.
    (f"a = CGSpec.from_edges({HALF.format(n=13)})", "compute_xsymbol(a, a, Contraction([13], [0]))",
     r"X-symbol needs 1093792471200 bytes, more than the memory budget of \d+ bytes"),
], ids=["R", "X-of-large-specs", "X-of-large-C"])
def test_symbol_beyond_memory_is_refused_before_any_table_is_built(setup, call, message):
    out = run_python(f"""
        from morvex import CGSpec, Contraction, Edge, Spin, compute_rsymbol, compute_xsymbol
        def peak_kb():
            for line in open("/proc/self/status"):
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
        {setup}
        before = peak_kb()
        try:
            {call}
        except MemoryError as e:
            print(e)
        print(peak_kb() - before)
    """)
    text, grown_kb = out.splitlines()
    assert re.fullmatch(message, text), text
    assert int(grown_kb) < 16 * 1024


def test_every_memory_error_under_little_headroom_has_the_library_text(tmp_path):
    # With a few hundred KiB left, allocations fail anywhere in a call, also where no operation
    # names them: each MemoryError still says what ran out, in one of the library's two texts.
    if sanitized():
        pytest.skip("address-space limits do not work under AddressSanitizer")
    out = run_python("""
        import resource, numpy, morvex
        from morvex import CGSpec, Contraction, Edge, Spin, compute_conjugate, compute_rsymbol, compute_xsymbol
        def vm():
            for line in open("/proc/self/status"):
                if line.startswith("VmSize:"):
                    return int(line.split()[1]) * 1024
        s = CGSpec.from_edges([Edge.incoming(Spin(1))] * 17 + [Edge.outgoing(Spin(1))])
        t = s.with_inverted_axes(range(18))
        calls = [lambda: CGSpec.from_edges([Edge.incoming(Spin(1))] * 18), lambda: compute_conjugate(s),
                 lambda: compute_rsymbol(s, [1, 0] + list(range(2, 18))),
                 lambda: compute_xsymbol(s, t, Contraction([0], [0])),
                 lambda: compute_xsymbol(s, t, Contraction(range(17), range(17))),
                 lambda: compute_xsymbol(s, t, Contraction(range(9), range(9)))]
        for headroom in range(0, 1 << 20, 32 << 10):
            for call in calls:
                resource.setrlimit(resource.RLIMIT_AS, (vm() + headroom, resource.RLIM_INFINITY))
                try:
                    call()
                except MemoryError as e:
                    print(e)
                finally:
                    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    """, MORVEX_CACHE_PATH=str(tmp_path))
    texts = out.splitlines()
    assert texts
    for text in texts:
        assert re.fullmatch(r".+ (needs \d+ bytes, more than the memory budget of|ran out of memory \(memory budget) "
                            r"\d+ bytes\)?", text), text


# --- records larger than the cache takes ---------------------------------------------------------

def sqlite_length_limit():
    with sqlite3.connect(":memory:") as con:
        return con.getlimit(sqlite3.SQLITE_LIMIT_LENGTH)


@pytest.mark.parametrize("spins, shape, record", [
    # The row SQLite stores: the NPY image, the key (4 bytes an edge) and the row's header.
    ([4] * 7 + [2], "(5, 5, 5, 5, 5, 5, 5, 3, 735)", 1378125128 + 32 + 7),
    ([1] * 18, "(2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 4862)", 10196353152 + 72 + 8),
])
def test_basis_larger_than_a_record_is_refused_before_it_is_built(spins, shape, record, tmp_path):
    if not hasattr(sqlite3.Connection, "getlimit") or record <= sqlite_length_limit():
        pytest.skip("needs SQLite's default record limit")
    code = f"""
        import morvex
        from morvex import CGSpec, Edge, Spin
        spins = {spins}
        spec = CGSpec.from_edges([Edge.incoming(Spin(t)) for t in spins[:-1]] + [Edge.outgoing(Spin(spins[-1]))])
        try:
            morvex.canonical_basis(spec)
        except RuntimeError as e:
            print(e)
        for line in open("/proc/self/status"):
            if line.startswith("VmHWM:"):
                print(int(line.split()[1]))
    """
    rc, out, err = run_child(code, MORVEX_CACHE_PATH=str(tmp_path))
    assert rc == 0, err
    text, peak_kb = out.splitlines()
    assert text == (f"Cache error: Failed to insert data: the record of basis shape {shape} needs {record} bytes, "
                    f"more than the cache's limit of {sqlite_length_limit()} bytes per record")
    assert int(peak_kb) < 200 * 1024  # nothing was built
    assert record_count(tmp_path) == 0


@pytest.mark.parametrize("spins", [[0, 5000, 5000, 0], [1] * 14, [30, 30, 30, 30]])
def test_cold_basis_builds_under_a_limit_of_twice_its_size(spins, tmp_path):
    # A build that held tables over all indices, or the dense three-edge tensors, beside its
    # result would not fit.
    if sanitized():
        pytest.skip("address-space limits do not work under AddressSanitizer")
    code = f"""
        import math, resource, numpy, morvex
        from morvex import CGSpec, Edge, Spin
        spins = {spins}
        spec = CGSpec.from_edges([Edge.incoming(Spin(t)) for t in spins[:-1]] + [Edge.outgoing(Spin(spins[-1]))])
        size = math.prod(t + 1 for t in spins) * spec.om_dimension() * 8
        for line in open("/proc/self/status"):
            if line.startswith("VmSize:"):
                used = int(line.split()[1]) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (used + 2 * size + (32 << 20), resource.RLIM_INFINITY))
        basis = morvex.canonical_basis(spec)
        columns = basis.reshape(-1, basis.shape[-1])
        print(basis.nbytes == size, float(numpy.einsum("ij,ij->j", columns, columns).min()))
    """
    rc, out, err = run_child(code, MORVEX_CACHE_PATH=str(tmp_path))
    assert rc == 0, err
    same_size, norm = out.split()
    assert same_size == "True" and abs(float(norm) - 1.0) < 1e-12


@pytest.mark.parametrize("convert", ["numpy.asfortranarray(basis)", "basis.astype('>f8')",
                                     "numpy.asfortranarray(basis.astype('>f8'))"],
                         ids=["fortran order", "big-endian", "both"])
def test_record_of_another_layout_reads_under_a_limit_of_little_more_than_its_size(convert, tmp_path):
    # A record written by numpy.save in another order or byte order is converted as it is read;
    # a reader that fetched it whole before converting would need twice its size.
    if sanitized():
        pytest.skip("address-space limits do not work under AddressSanitizer")
    code = f"""
        import hashlib, io, os, resource, sqlite3, numpy, morvex
        from morvex import CGSpec, Edge, Spin
        spec = CGSpec.from_edges([Edge.incoming(Spin(1))] * 13 + [Edge.outgoing(Spin(1))])
        basis = morvex.canonical_basis(spec)
        digest, size = hashlib.sha256(basis).hexdigest(), basis.nbytes
        image = io.BytesIO()
        numpy.save(image, {convert})
        with sqlite3.connect(os.path.join(os.environ["MORVEX_CACHE_PATH"], "cgbasis.db")) as con:
            con.execute("UPDATE cgbasis SET data = ?", (image.getvalue(),))
        con.close()
        del basis, image
        for line in open("/proc/self/status"):
            if line.startswith("VmSize:"):
                used = int(line.split()[1]) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (used + size + (24 << 20), resource.RLIM_INFINITY))
        read = morvex.canonical_basis(spec)
        print(size, read.flags.c_contiguous and hashlib.sha256(read).hexdigest() == digest)
    """
    rc, out, err = run_child(code, MORVEX_CACHE_PATH=str(tmp_path))
    assert rc == 0, err
    assert out.split() == [str(2 ** 14 * 429 * 8), "True"]
