"""Runs every script under examples/ and the README's quickstart as a user would: a fresh
interpreter, a cache directory of its own, and the lines each one promises on standard output.
"""
import os
import pathlib
import re
import subprocess
import sys

import pytest

from morvex import canonical_basis

from common import spec

ROOT = pathlib.Path(__file__).resolve().parents[2]
EXAMPLES = ROOT / "examples"

# script -> lines (or fragments) its output must contain; "{cache}" is the run's cache directory.
EXPECTED = {
    "quickstart.py": [
        "canonical basis shape: (2, 2, 2, 2, 2)",
        "columns orthonormal: True",
        "X-symbol shape: (1, 1, 2) values: [0.         0.57735027]",
        "directions [1, 1, -1, -1]",
        "[[-1.  0.]\n [ 0.  1.]]",
        "cache: {cache}/cgbasis.db",
    ],
    "xsymbol_contraction.py": [
        "X-symbol, shape (1, 1, 2) : [0.0, 0.57735]",
        "X-symbol, shape (1, 1, 3) : [0.0, 0.57735, 0.0]",
        "spins (2j): [2, 2, 2, 2] directions: [1, 1, -1, -1]",
    ],
    "rsymbol_swap.py": [
        "[1, 1, 1, 1]: J=0: -1, J=1: +1",
        "[2, 2, 2, 2]: J=0: +1, J=1: -1, J=2: +1",
        "[[ 0.5       0.        0.866025  0.        0.      ]",
        "all exchange phases are (-1)^(j1 + j2 - J)",
    ],
    "heisenberg_two_site.py": [
        "j = 1/2: 2 OM coefficients [-0.75, 0.433013]",
        "eigenvalues [-0.75, 0.25]",
        "eigenvalues [-2.0, -1.0, 1.0]",
        "S1.S2 from canonical bases equals the dense matrix",
    ],
    "plot_rsymbol.py": ["R-symbol 5x5 written to {png}"],
    "xsymbol_table_pool.py": [
        "X-symbol table: 286 sector combinations (doubled spins up to 4) from 2 worker processes",
        "X-symbol sizes from 1 to 5 entries",
        "41 entries recomputed here, largest difference 0.0e+00",
        "shared cache {cache}/cgbasis.db: 191 canonical bases",
    ],
    "xsymbol_table_dask.py": [
        "This run keeps 191 canonical bases, 447.7 kB, in {cache}/; while it runs each node's cache holds up to "
        "as much again: 895.4 kB of disk at the peak here.",
        "  2 workers started without Dask's MALLOC_TRIM_THRESHOLD_",
        "X-symbol table: 286 sector combinations (doubled spins up to 4) from 2 Dask workers in ",
        # The two workers share their node's cache: each basis is built and sent once.
        "  node caches: 191 records from 1 node; merged into {cache}/cgbasis.db: 191 records",
        "41 entries recomputed here, largest difference 0.0e+00",
    ],
    "sixj_from_xsymbol.py": [
        "689 6j symbols from 370 X-symbols (doubled spins up to 4)",
        "  j12 = 0: +0.333333 +0.333333\n  j12 = 1: +0.288675 +0.288675\n  j12 = 2: -0.372678 -0.372678",
        "every X-symbol equals its 6j symbol with the phase and factor derived above",
    ],
    "ttn_step.py": [
        "Theta = W1 W2: 81 sectors (a, b, d, e), bond spins 2j = 26..30, 2193 OM blocks",
        "  |Theta|^2 = 174.000000 = sum over e of (2e+1) D_e = 174",
        "Split by SVD in 31 sectors c': 66 of 1012 singular values kept (dense bond dimension 400)",
        "  norm identity: |gated|^2 = 1.000000 = kept ",
        "every identity holds to 1e-12",
    ],
    "heisenberg_ring.py": [
        " 4         2  -2.0000000  -2.0000000    1.0000000",
        " 6         5  -2.8027756  -2.8027756    0.6847416",
        "12       132  -5.3873909  -5.3873909    0.3558475",
        "every sector's spectrum for N <= 8 equals the dense 2^N x 2^N spectrum",
    ],
}
NEEDS = {"plot_rsymbol.py": "matplotlib"}
# Through the recoupled symbols only: no basis is built and no cache is opened.
NO_CACHE = {"ttn_step.py"}


def run(args, tmp_path, cache_path=True):
    """Runs a script in tmp_path with a temporary directory of its own, which must be empty
    afterwards; MORVEX_CACHE_PATH names tmp_path/cache unless cache_path is False."""
    cache, scratch = tmp_path / "cache", tmp_path / "tmp"
    scratch.mkdir()
    env = dict(os.environ, TMPDIR=str(scratch))
    env.pop("MORVEX_CACHE_PATH", None)
    if cache_path:
        env["MORVEX_CACHE_PATH"] = str(cache)
    done = subprocess.run([sys.executable, *map(str, args)], cwd=tmp_path, env=env, capture_output=True,
                          text=True, timeout=300)
    assert done.returncode == 0, f"exit {done.returncode}\n{done.stdout}\n{done.stderr}"
    assert list(scratch.iterdir()) == [], "left behind in the temporary directory"
    scratch.rmdir()
    return done.stdout, cache


def test_every_example_is_run_here():
    assert {p.name for p in EXAMPLES.glob("*.py")} == set(EXPECTED)


@pytest.mark.parametrize("script", sorted(EXPECTED))
def test_example_runs_and_prints_its_results(script, tmp_path):
    if script in NEEDS:
        pytest.importorskip(NEEDS[script])
    png = tmp_path / "figure.png"
    args = [EXAMPLES / script] + ([png] if script == "plot_rsymbol.py" else [])
    out, cache = run(args, tmp_path)
    for line in EXPECTED[script]:
        assert line.format(cache=cache, png=png) in out
    # Bases go to the directory MORVEX_CACHE_PATH names, nowhere else; nothing else is written.
    assert (cache / "cgbasis.db").is_file() != (script in NO_CACHE)
    made = {"cache"} - ({"cache"} if script in NO_CACHE else set())
    assert {p.name for p in tmp_path.iterdir()} == made | ({png.name} if png.exists() else set())
    if script == "plot_rsymbol.py":
        header = png.read_bytes()[:24]
        assert header[:8] == b"\x89PNG\r\n\x1a\n"
        width, height = int.from_bytes(header[16:20], "big"), int.from_bytes(header[20:24], "big")
        assert width >= 400 and height >= 300


@pytest.mark.parametrize("script, module, extra", [
    ("plot_rsymbol.py", "matplotlib", "plot"),
    ("xsymbol_table_dask.py", "distributed", "dask"),
])
def test_example_without_its_extra_names_the_extra_to_install(script, module, extra, tmp_path):
    code = (f"import runpy, sys; sys.modules[{module!r}] = None; "  # as if it were not installed
            f"runpy.run_path({str(EXAMPLES / script)!r}, run_name='__main__')")
    done = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True, text=True)
    assert done.returncode == 1
    assert done.stderr == (f'{script} needs {module}, which morvex\'s "{extra}" extra installs: '
                           f'pip install "morvex[{extra}]" (or pip install {module})\n')
    assert list(tmp_path.iterdir()) == []
    # The extra the message names exists and installs the module.
    pyproject = (ROOT / "pyproject.toml").read_text(encoding="utf-8")
    assert re.search(rf'^{extra} = \["{module}>=[0-9.]+"\]$', pyproject, re.M)


def test_dask_example_fills_node_caches_from_a_prebuilt_cache(tmp_path, monkeypatch):
    """--prebuilt merges a cache into every node's cache before the work: its record comes back
    with the table's 191 in the merged cache."""
    prebuilt = tmp_path / "prebuilt"
    monkeypatch.setenv("MORVEX_CACHE_PATH", str(prebuilt))
    canonical_basis(spec((5, "i"), (5, "i"), (2, "o")))
    out, cache = run([EXAMPLES / "xsymbol_table_dask.py", "--prebuilt", prebuilt], tmp_path)
    assert f"  node caches: 192 records from 1 node; merged into {cache}/cgbasis.db: 192 records" in out


def test_dask_example_on_slurm_without_dask_jobqueue_says_what_to_install(tmp_path):
    code = ("import runpy, sys; sys.modules['dask_jobqueue'] = None; "
            f"sys.argv = ['xsymbol_table_dask.py', '--slurm', '--job-script']; "
            f"runpy.run_path({str(EXAMPLES / 'xsymbol_table_dask.py')!r}, run_name='__main__')")
    done = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True, text=True)
    assert done.returncode == 1
    assert done.stderr == "--slurm needs dask-jobqueue: pip install dask-jobqueue\n"


def test_dask_example_on_slurm_shows_its_job_script(tmp_path):
    """The batch system itself is not run here: the script the SLURMCluster would submit."""
    pytest.importorskip("dask_jobqueue")
    out, cache = run([EXAMPLES / "xsymbol_table_dask.py", "4", "8", "--slurm", "--job-script", "--queue", "short"],
                     tmp_path)
    assert "#SBATCH -p short\n" in out and "#SBATCH --cpus-per-task=8\n" in out
    assert " --nthreads 1 " in out and " --nworkers 8 " in out and " --local-directory $TMPDIR" in out
    assert not cache.exists()


def test_readme_quickstart_prints_what_the_readme_shows(tmp_path):
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    section = readme.split("## Quickstart", 1)[1].split("\n## ", 1)[0]
    code, shown = re.findall(r"```(?:python|text)\n(.*?)```", section, re.S)[:2]
    assert len(code.strip().splitlines()) == 5
    script = tmp_path / "readme_quickstart.py"
    script.write_text(code, encoding="utf-8")
    out, _ = run([script], tmp_path)
    assert out == shown


@pytest.mark.parametrize("script", sorted(set(EXPECTED) - set(NEEDS)))
def test_example_without_cache_path_writes_only_the_default_cache(script, tmp_path):
    """Unset, MORVEX_CACHE_PATH means .morvex/ in the working directory; the quickstart instead
    uses a fresh scratch cache that it removes."""
    out, _ = run([EXAMPLES / script], tmp_path, cache_path=False)
    left = {p.name for p in tmp_path.iterdir()}
    if script == "quickstart.py":
        assert left == set() and "(a scratch directory, removed at exit)" in out
    elif script in NO_CACHE:
        assert left == set()
    else:
        assert left == {".morvex"} and (tmp_path / ".morvex" / "cgbasis.db").is_file()
