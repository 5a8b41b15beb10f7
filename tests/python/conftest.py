"""Shared test setup for the Python surface of morvex.

Every test gets a cache directory of its own, so that no test sees bases another test stored
and nothing is written under the working directory. `spec` is the shorthand the test files
import (``from conftest import spec``) to write specifications.
"""
import pytest

from morvex import CGSpec, Edge, Spin


def spec(*edges):
    """spec((1, 'i'), (2, 'o')) -> CGSpec of doubled spins with directions."""
    return CGSpec.from_edges([Edge.incoming(Spin(t)) if d == "i" else Edge.outgoing(Spin(t)) for t, d in edges])


@pytest.fixture(autouse=True)
def cache_dir(tmp_path, monkeypatch):
    path = tmp_path / "morvex-cache"
    monkeypatch.setenv("MORVEX_CACHE_PATH", str(path))
    return path
