"""The Python surface under random arguments of random types (tests/fuzz/surface_fuzz.py, driven by
hypothesis) in a child interpreter: whatever it is called with, the process must end normally,
never by a signal, and no argument may cause a fatal internal error that is not one by design."""
import signal
import subprocess
import sys
from pathlib import Path

from common import child_env

SCRIPT = Path(__file__).resolve().parents[1] / "fuzz" / "surface_fuzz.py"


def test_random_arguments_never_kill_the_interpreter(tmp_path):
    log, stderr = tmp_path / "calls.log", tmp_path / "stderr.txt"
    env = child_env(MORVEX_CACHE_PATH=str(tmp_path / "cache"))
    done = subprocess.run([sys.executable, str(SCRIPT), "--examples", "200", "--log", str(log), "--stderr", str(stderr)],
                          env=env, capture_output=True, text=True, timeout=600)
    if done.returncode < 0:
        last_calls = log.read_text().splitlines()[-5:] if log.exists() else []
        report = stderr.read_text()[-4000:] if stderr.exists() else ""
        raise AssertionError(f"killed by {signal.Signals(-done.returncode).name}; last calls:\n" + "\n".join(last_calls)
                             + "\n" + report)
    assert done.returncode == 0, done.stderr[-4000:]
    assert "0 failures" in done.stdout
