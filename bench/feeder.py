#!/usr/bin/env python3
"""Plays the manager for the service benchmarks: a Server-Sent Events stream on loopback that
carries a board event of --orders visible orders --rate times a second (0: connected but
silent). Prints the stream's URL on the first line of standard output, then serves until
standard input closes or a signal ends it.

    feeder.py [--orders 30] [--rate 10] [--port 0]

Built on the end-to-end tests' fake manager (tests/e2e/fake_manager.py).
"""
import argparse
import signal
import sys
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
from fake_manager import FakeManager  # noqa: E402

PLATES = ["1AB 2345", "5T9 8812", "2ZD 0071", "8SC 4410", "3AK 7766", "4RI 1203", "7BC 0550", "6E2 9911"]
STATES = ["production", "ready", "production", "loading"]


def board(n, tick):
    queue = []
    for i in range(n):
        queue.append({
            "id": str(240000 + i * 7),
            "plate": PLATES[i % len(PLATES)],
            "state": STATES[i % len(STATES)],
            "until_finished_s": float(60 + (i * 37 + tick) % 900),
        })
    return {"queue": queue, "plant": {"running": True}}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--orders", type=int, default=30)
    parser.add_argument("--rate", type=float, default=10.0)
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()

    stop = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: stop.set())
    threading.Thread(target=lambda: (sys.stdin.read(), stop.set()), daemon=True).start()

    with FakeManager(port=args.port) as manager:
        # A client that connects gets the current queue at once, as from the real manager.
        manager.set_greeting_event(board(args.orders, 0))
        print(manager.url, flush=True)
        tick = 0
        next_at = time.monotonic()
        while not stop.is_set():
            if args.rate <= 0:
                stop.wait(1.0)
                continue
            next_at += 1.0 / args.rate
            tick += 1
            manager.push_event(board(args.orders, tick))
            stop.wait(max(0.0, next_at - time.monotonic()))
    return 0


if __name__ == "__main__":
    sys.exit(main())
