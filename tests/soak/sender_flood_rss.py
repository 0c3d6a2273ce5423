#!/usr/bin/env python3
"""velmora's resident memory while its panel sender floods 200 MB, against its own figure with a
quiet sender measured in the same run.

    python3 tests/soak/sender_flood_rss.py [--build-dir DIR] [--seconds 15]

Three phases of the same velmora, each `--seconds` long (three pushes at 15 s), RSS sampled every
50 ms: a quiet sender; 200 MB on standard error and exit 1 at every push; 200 MB on standard
output and exit 0 on every line (800 MB a push). Prints the baseline (highest RSS of the quiet
phase), each flood phase's peak and its rise, the longest log line and the status page's size.
Exits 1 when a rise passes 4 MiB, or a log line or the page passes 16 KiB.
"""

import argparse
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import e2e_import  # noqa: E402,F401  (before anything from tests/e2e)
from harness import BUILD, Velmora, closed_manager_url, free_port  # noqa: E402
from http_client import fetch  # noqa: E402
from panel_calls import calls, set_control  # noqa: E402
from proc_probe import rss_kib  # noqa: E402

FLOOD = 200_000_000
RISE_LIMIT_KIB = 4096
SIZE_LIMIT = 16_384
SAMPLE_EVERY = 0.05

PHASES = [
    ("quiet sender", {}),
    ("200 MB on standard error, exit 1", {"exit_code": 1, "stderr": "flooding: ", "flood_stderr": FLOOD}),
    ("200 MB on standard output on every line, exit 0", {"flood_stdout": FLOOD}),
]


def peak_rss(pid: int, seconds: float) -> int:
    peak = 0
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        peak = max(peak, rss_kib(pid))
        time.sleep(SAMPLE_EVERY)
    return peak


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default=str(BUILD))
    parser.add_argument("--seconds", type=float, default=15.0)
    args = parser.parse_args(argv)
    build = Path(args.build_dir).resolve()
    folder = Path(tempfile.mkdtemp(prefix="velmora-flood-"))
    sender_dir = folder / "sender"
    workdir = folder / "work"
    sender_dir.mkdir()
    workdir.mkdir()
    port = free_port()
    standin = build / "tests" / "support" / "sender_standin"
    v = Velmora(workdir, ["--manager-url", closed_manager_url(), "--zentavo", str(standin), "--port", str(port),
                          "--log-path", "velmora.log"],
                env={"SENDER_STANDIN_DIR": str(sender_dir)}, binary=build / "src" / "velmora")
    failures = []
    try:
        v.start()
        v.wait_listening()
        v.wait_for(lambda: len(calls(sender_dir)) >= 4, 20, what="the first page")
        baseline = None
        print(f"binary: {v.binary}")
        for name, control in PHASES:
            set_control(sender_dir, **control)
            peak = peak_rss(v.proc.pid, args.seconds)
            if baseline is None:
                baseline = peak
                print(f"RSS, {name} (KiB): {peak}")
                continue
            rise = peak - baseline
            print(f"RSS peak, {name} (KiB): {peak} (rise {rise})")
            if rise > RISE_LIMIT_KIB:
                failures.append(f"{name}: RSS rose {rise} KiB (limit {RISE_LIMIT_KIB})")
        set_control(sender_dir)
        longest = max(len(line.encode()) for line in v.log_text().splitlines())
        page = len(fetch(port, "/").body)
        print(f"sender runs: {len(calls(sender_dir))}")
        print(f"longest log line (bytes): {longest}")
        print(f"status page (bytes): {page}")
        for what, size in (("log line", longest), ("page", page)):
            if size > SIZE_LIMIT:
                failures.append(f"{what} of {size} bytes (limit {SIZE_LIMIT})")
        v.quit()
        if v.wait(30) != 0:
            failures.append(f"exit status {v.proc.returncode}")
    finally:
        v.kill()
    for failure in failures:
        print(f"check failed: {failure}")
    print("result:", "FAIL" if failures else "PASS")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
