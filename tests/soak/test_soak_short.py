"""The soak's short runs as tests, for the normal test run: the fault rounds for about a minute,
and one simulated day of the week mode (about two and a half minutes, whatever the machine:
the simulated clock runs on real time divided by the factor)."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

SOAK = Path(__file__).resolve().parent / "soak.py"


@pytest.mark.parametrize("mode, timeout", [
    (["--short"], 300),
    # A small bound, so that one day rotates the log several times.
    (["--week", "--days", "1", "--log-bound", "4096"], 600),
], ids=["short", "one simulated day"])
def test_soak_run_holds_every_check(mode, timeout):
    args = [sys.executable, str(SOAK), *mode]
    if os.environ.get("VELMORA_BUILD_DIR"):
        args += ["--build-dir", os.environ["VELMORA_BUILD_DIR"]]
    run = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=timeout)
    assert run.returncode == 0, run.stdout
