"""The files that describe the project agree with each other and with the module: one version in
pyproject.toml, CITATION.cff, the changelog's newest entry and morvex.__version__; the license
that pyproject.toml declares is the one LICENSE holds."""
import pathlib
import re

import morvex

ROOT = pathlib.Path(__file__).resolve().parents[2]


def read(name):
    return (ROOT / name).read_text(encoding="utf-8")


def test_one_version_everywhere():
    version = re.search(r'^version = "([^"]+)"$', read("pyproject.toml"), re.M).group(1)
    assert re.search(r'^version: "([^"]+)"$', read("CITATION.cff"), re.M).group(1) == version
    newest = re.search(r"^## (\S+)", read("CHANGELOG.md"), re.M).group(1)
    assert newest == version
    assert morvex.__version__ == version
    # The release date is the same in the changelog and the citation.
    date = re.search(r'^date-released: "([0-9-]+)"$', read("CITATION.cff"), re.M).group(1)
    assert re.search(rf"^## {re.escape(version)} — {date}$", read("CHANGELOG.md"), re.M)


def test_license_file_is_the_declared_license():
    assert re.search(r'^license = \{ text = "MIT" \}$', read("pyproject.toml"), re.M)
    assert read("LICENSE").startswith("MIT License\n")
    assert re.search(r"^license: MIT$", read("CITATION.cff"), re.M)
