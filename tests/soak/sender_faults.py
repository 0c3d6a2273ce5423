"""The panel sender under the soak: a private copy of the stand-in that velmora runs, and a
thread that makes it fail, hang, vanish, flood its output or leave a helper holding its pipes
for a while, then puts it right again. While a flood is held, velmora's RSS is sampled often:
its peak is the figure that a flood must not raise."""

import os
import random
import shutil
import threading
import time
from collections import Counter
from pathlib import Path

from panel_calls import set_control

# exit codes and standard-error texts of a failing sender; \xff checks the lossy decoding
FAILURES = [
    (1, "soak: no route to panel\\n"),
    (2, "  soak: panel busy  "),
    (42, "soak: checksum mismatch \\xff\\xfe"),
    (255, ""),
]
FAULT_KINDS = ("fail", "hang", "vanish", "flood", "linger")
FLOOD_BYTES = 200_000_000
FLOOD_SAMPLE_EVERY = 0.1  # s; one 200 MB flood lasts a fraction of a second
LINGER_MS = (1000, 20000)  # the helper outlives the sender, often past the 5 s limit


class Sender:
    def __init__(self, folder: Path, standin: Path):
        bin_dir = folder / "bin"
        bin_dir.mkdir()
        self.path = bin_dir / "zentavo"
        self._away = bin_dir / "zentavo.away"
        shutil.copy2(standin, self.path)
        self.record_dir = folder / "sender"  # the stand-in's SENDER_STANDIN_DIR
        self.record_dir.mkdir()
        self.restore()

    def fail(self, exit_code: int, stderr: str, var=None) -> None:
        self._control(exit_code=exit_code, stderr=stderr, var=var)

    def hang(self, var=None) -> None:
        self._control(hang=1, var=var)

    def flood(self, stream: str, var=None) -> None:
        """200 MB on standard error with a failure, or on standard output with success."""
        if stream == "stderr":
            self._control(exit_code=1, stderr="soak: flooding ", flood_stderr=FLOOD_BYTES, var=var)
        else:
            self._control(flood_stdout=FLOOD_BYTES, var=var)

    def linger(self, ms: int, exit_code: int, var=None) -> None:
        self._control(linger_ms=ms, exit_code=exit_code, stderr="soak: helper left behind", var=var)

    def vanish(self) -> None:
        os.rename(self.path, self._away)

    def restore(self) -> None:
        if self._away.exists():
            os.rename(self._away, self.path)
        set_control(self.record_dir)

    def _control(self, var=None, **settings) -> None:
        if var is not None:
            settings["fail_var"] = var
        set_control(self.record_dir, **settings)


class SenderFaults:
    """Runs the fault kinds in shuffled rounds: a quiet spell, then one fault held for a while."""

    def __init__(self, sender: Sender, rng: random.Random, quiet=(3.0, 10.0), held=(7.0, 13.0), rss=None):
        self.sender = sender
        self.counts = Counter()
        self.flood_rss_peak_kib = None  # the highest RSS seen while a flood was held
        self._rss = rss  # callable: velmora's RSS in KiB
        self._rng = rng
        self._quiet = quiet
        self._held = held
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, name="sender-faults", daemon=True)

    def start(self) -> "SenderFaults":
        self._thread.start()
        return self

    def stop(self) -> None:
        self._stop.set()
        self._thread.join(timeout=30)
        self.sender.restore()

    def _run(self) -> None:
        deck = []
        while not self._stop.wait(self._rng.uniform(*self._quiet)):
            if not deck:
                deck = list(FAULT_KINDS)
                self._rng.shuffle(deck)
            kind = deck.pop()
            self._inject(kind)
            self.counts[kind] += 1
            held_until = time.monotonic() + self._rng.uniform(*self._held)
            if kind == "flood":
                self._sample_rss(held_until)
            self._stop.wait(max(0.0, held_until - time.monotonic()))
            self.sender.restore()

    def _sample_rss(self, until: float) -> None:
        while self._rss and time.monotonic() < until and not self._stop.wait(FLOOD_SAMPLE_EVERY):
            try:
                rss = self._rss()
            except OSError:
                return  # velmora is gone; the run says so
            self.flood_rss_peak_kib = max(rss, self.flood_rss_peak_kib or 0)

    def _inject(self, kind: str) -> None:
        # None: every line of a page; a number: that line only, after the ones before it went out
        var = self._rng.choice([None, "1", "2", "3", "4"])
        if kind == "fail":
            self.sender.fail(*self._rng.choice(FAILURES), var=var)
        elif kind == "hang":
            self.sender.hang(var=var)
        elif kind == "flood":
            self.sender.flood(self._rng.choice(["stderr", "stdout"]), var=var)
        elif kind == "linger":
            self.sender.linger(self._rng.randint(*LINGER_MS), self._rng.choice([0, 0, 3]), var=var)
        else:
            self.sender.vanish()
