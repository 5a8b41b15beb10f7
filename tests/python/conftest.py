"""Fixtures of the Python tests; the helpers they share are in common.py (``from common import spec``).

Every test gets a cache directory of its own, so that no test sees bases another test stored
and nothing is written under the working directory.
"""
import pytest


@pytest.fixture(autouse=True)
def cache_dir(tmp_path, monkeypatch):
    path = tmp_path / "morvex-cache"
    monkeypatch.setenv("MORVEX_CACHE_PATH", str(path))
    return path
