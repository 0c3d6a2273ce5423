"""The short soak run (about a minute) as a test, for the normal test run."""

import os
import subprocess
import sys
from pathlib import Path

SOAK = Path(__file__).resolve().parent / "soak.py"


def test_short_soak_run_holds_every_check():
    args = [sys.executable, str(SOAK), "--short"]
    if os.environ.get("VELMORA_BUILD_DIR"):
        args += ["--build-dir", os.environ["VELMORA_BUILD_DIR"]]
    run = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=300)
    assert run.returncode == 0, run.stdout
