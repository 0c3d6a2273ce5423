#!/usr/bin/env python3
"""Start-up and shutdown of velmora, each beside its reference measured in the same run.

    startup.py --build BUILD [--runs 20]

Start-up: from exec to the log line "web mirror listening on" on standard error, against
the floor of starting any process: exec of /bin/sh until it has written one line to standard
error. Shutdown: from creating the quit file to the process's exit, against its floor: the
quit file is polled every second, so up to 1 s passes before it is seen; then the closing page
runs the sender four times, measured here by running the sender stand-in four times in a row.
Targets: start-up under 50 ms; shutdown under 1.5 s plus the closing page's sender runs.
Exits 1 when a median misses its target.
"""
import argparse
import os
import random
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
from fake_manager import FakeManager  # noqa: E402

READY = b"web mirror listening on"


def free_port():
    with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
        s.bind(("::", 0))
        return s.getsockname()[1]


def time_to_line(argv, cwd, env, needle):
    """Seconds from exec to the first line of standard error that holds the needle, and the process."""
    start = time.perf_counter()
    proc = subprocess.Popen(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)
    for line in proc.stderr:
        if needle in line:
            elapsed = time.perf_counter() - start
            # Keep draining, so that a full pipe never blocks the process.
            threading.Thread(target=lambda: proc.stderr.read(), daemon=True).start()
            return elapsed, proc
    proc.wait()
    raise RuntimeError(f"{argv[0]} ended without printing {needle!r}")


def sender_runs(sender, workdir, env, count=4):
    start = time.perf_counter()
    for var in range(1, count + 1):
        subprocess.run([sender, "127.0.0.1:9", str(var), ""], cwd=workdir, env=env, check=True,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start


def ms(seconds):
    return f"{seconds * 1000:.1f} ms"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--runs", type=int, default=20)
    parser.add_argument("--check", action="store_true", help="only check that both measurements work")
    args = parser.parse_args()
    build = Path(args.build).resolve()
    velmora = build / "src" / "velmora"
    sender = build / "tests" / "support" / "sender_standin"

    starts, floors, stops, stop_floors = [], [], [], []
    with FakeManager() as manager, tempfile.TemporaryDirectory(prefix="velmora-startup.") as tmp:
        manager.set_greeting_event({"queue": [{"id": "1", "plate": "1AB 2345", "state": "ready"}]})
        for run in range(args.runs):
            workdir = Path(tmp) / f"run{run}"
            workdir.mkdir()
            env = dict(os.environ, SENDER_STANDIN_DIR=str(workdir))
            env.pop("VELMORA_LOG", None)

            floor, proc = time_to_line(["/bin/sh", "-c", "echo 'web mirror listening on' >&2"], workdir, env, READY)
            proc.wait()
            floors.append(floor)

            argv = [str(velmora), "--manager-url", manager.url, "--zentavo", str(sender), "--panel-host",
                    "127.0.0.1:9", "--port", str(free_port()), "--log-path", str(workdir / "velmora.log")]
            elapsed, proc = time_to_line(argv, workdir, env, READY)
            starts.append(elapsed)

            # Connected and the first page pushed; then anywhere in the quit file's poll period.
            time.sleep(0.3 + random.random())
            quit_at = time.perf_counter()
            (workdir / "quit").touch()
            code = proc.wait(timeout=15)
            stops.append(time.perf_counter() - quit_at)
            if code != 0:
                raise RuntimeError(f"velmora exited with {code}")
            stop_floors.append(1.0 + sender_runs(str(sender), workdir, env))

    start_median, floor_median = statistics.median(starts), statistics.median(floors)
    stop_median, stop_floor = statistics.median(stops), statistics.median(stop_floors)
    print(f"start-up, exec to \"web mirror listening on\", {args.runs} runs")
    print(f"  velmora median {ms(start_median)} (min {ms(min(starts))}, max {ms(max(starts))})   "
          f"reference: exec of a shell to its first line {ms(floor_median)}   ratio {start_median / floor_median:.1f}x   "
          f"target < 50 ms: {'ok' if start_median < 0.050 else 'MISSED'}")
    limit = 1.5 + (stop_floor - 1.0)
    print("shutdown, quit file to exit (the closing page included)")
    print(f"  velmora median {ms(stop_median)} (min {ms(min(stops))}, max {ms(max(stops))})   "
          f"reference: 1 s poll + 4 sender runs {ms(stop_floor)}   ratio {stop_median / stop_floor:.2f}x   "
          f"target < {ms(limit)}: {'ok' if stop_median < limit else 'MISSED'}")
    if args.check:
        return 0
    return 0 if start_median < 0.050 and stop_median < limit else 1


if __name__ == "__main__":
    sys.exit(main())
