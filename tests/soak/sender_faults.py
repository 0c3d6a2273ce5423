"""The panel sender under the soak: a private copy of the stand-in that velmora runs, and a
thread that makes it fail, hang or vanish for a while, then puts it right again."""

import os
import random
import shutil
import threading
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
FAULT_KINDS = ("fail", "hang", "vanish")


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

    def __init__(self, sender: Sender, rng: random.Random, quiet=(3.0, 10.0), held=(7.0, 13.0)):
        self.sender = sender
        self.counts = Counter()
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
            self._stop.wait(self._rng.uniform(*self._held))
            self.sender.restore()

    def _inject(self, kind: str) -> None:
        # None: every line of a page; a number: that line only, after the ones before it went out
        var = self._rng.choice([None, "1", "2", "3", "4"])
        if kind == "fail":
            self.sender.fail(*self._rng.choice(FAILURES), var=var)
        elif kind == "hang":
            self.sender.hang(var=var)
        else:
            self.sender.vanish()
