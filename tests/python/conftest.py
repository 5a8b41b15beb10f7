"""Shared test setup for the Python surface of morvex.

Every test gets a cache directory of its own, so that no test sees bases another test stored
and nothing is written under the working directory. The test files import the helpers below
(``from conftest import spec``): `spec` writes CGSpecs, the others run code in a fresh
interpreter that imports the same morvex as the tests do.
"""
import os
import signal
import subprocess
import sys
import textwrap

import pytest

import morvex
from morvex import CGSpec, Edge, Spin

MODULE_DIR = os.path.dirname(os.path.abspath(morvex.__file__))


def spec(*edges):
    """spec((1, 'i'), (2, 'o')) -> CGSpec of doubled spins with directions."""
    return CGSpec.from_edges([Edge.incoming(Spin(t)) if d == "i" else Edge.outgoing(Spin(t)) for t, d in edges])


def child_env(**extra):
    """The environment of a child interpreter: this one's, with `extra`, finding this morvex."""
    env = dict(os.environ, **extra)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (MODULE_DIR, env.get("PYTHONPATH")) if p)
    return env


def default_sigint():
    # A suite started in the background by a non-interactive shell inherits SIGINT ignored, and an
    # interpreter that starts with SIGINT ignored never raises KeyboardInterrupt: the children
    # that test Ctrl-C need the default disposition, whoever started the tests.
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def start_python(code, **env):
    return subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)], env=child_env(**env),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, preexec_fn=default_sigint)


def run_child(code, timeout=300, **env):
    """Runs code in a child interpreter; (returncode, stdout, stderr)."""
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=child_env(**env),
                          capture_output=True, text=True, timeout=timeout, preexec_fn=default_sigint)
    return done.returncode, done.stdout, done.stderr


def run_python(code, timeout=300, **env):
    """Runs code in a child interpreter that must succeed; its stdout."""
    returncode, out, err = run_child(code, timeout, **env)
    assert returncode == 0, err
    return out


def sanitized():
    """True when AddressSanitizer is loaded: it reserves terabytes of address space and keeps freed
    memory in quarantine, so address-space limits and RSS figures mean nothing under it."""
    with open("/proc/self/maps") as maps:
        return "libasan" in maps.read()


@pytest.fixture(autouse=True)
def cache_dir(tmp_path, monkeypatch):
    path = tmp_path / "morvex-cache"
    monkeypatch.setenv("MORVEX_CACHE_PATH", str(path))
    return path
