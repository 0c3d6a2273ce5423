"""A slow disk for a log file: a FIFO whose reader takes the bytes at a bounded rate, with
pauses, so that the writer's write() blocks as it would on a disk that cannot keep up.

    with SlowFifoReader(workdir / "velmora.log", rate=512 * 1024) as disk:
        ... start the writer with the FIFO as its log path ...
        disk.wait_for_line(lambda line: b"listening" in line, timeout=15)
        disk.unthrottle()                  # the disk is fast again: what is pending drains
        disk.wait_quiet(1.0, timeout=30)   # nothing more came for a second
        ... stop the writer ...
        disk.wait_eof(timeout=10)
        disk.lines()                       # every complete line read, in order, as bytes

The FIFO is opened for reading without blocking before the writer starts, so that the writer's
open() finds a reader and does not wait. Standard library only.
"""

import os
import select
import threading
import time
from typing import Callable, List

_POLL_SECONDS = 0.05


class SlowFifoReader:
    def __init__(self, path, rate: int = 512 * 1024, chunk: int = 16 * 1024,
                 pause_every: float = 1.0, pause_for: float = 0.3):
        """rate: bytes per second while throttled; every pause_every seconds the reader also
        stops for pause_for seconds, as a disk busy with something else."""
        self.path = path
        self.rate = rate
        self.chunk = chunk
        self.pause_every = pause_every
        self.pause_for = pause_for
        os.mkfifo(path)
        self._fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
        self._cond = threading.Condition()
        self._lines: List[bytes] = []
        self._partial = b""
        self._bytes_read = 0
        self._last_data = time.monotonic()
        self._eof = False
        self._closing = False
        self._fast = threading.Event()  # set: unthrottled; also cuts a pacing sleep short
        self._thread = threading.Thread(target=self._run, name="slow-fifo-reader", daemon=True)
        self._thread.start()

    def __enter__(self) -> "SlowFifoReader":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    # Control ---------------------------------------------------------------------------------

    def unthrottle(self) -> None:
        self._fast.set()

    def close(self) -> None:
        with self._cond:
            self._closing = True
            self._cond.notify_all()
        self._fast.set()
        self._thread.join(timeout=5)
        os.close(self._fd)

    # Observation -----------------------------------------------------------------------------

    @property
    def bytes_read(self) -> int:
        with self._cond:
            return self._bytes_read

    @property
    def line_count(self) -> int:
        with self._cond:
            return len(self._lines)

    def lines(self) -> List[bytes]:
        with self._cond:
            return list(self._lines)

    def wait_for_line(self, predicate: Callable[[bytes], bool], timeout: float) -> bytes:
        """The first line read, from the start, for which the predicate holds."""
        checked = 0

        def found():
            nonlocal checked
            for line in self._lines[checked:]:
                if predicate(line):
                    return line
            checked = len(self._lines)
            return None

        return self._wait(found, timeout, "a matching line")

    def wait_quiet(self, quiet: float, timeout: float) -> None:
        """Until nothing has been read for `quiet` seconds (or the writer closed)."""
        self._wait(lambda: self._eof or time.monotonic() - self._last_data >= quiet, timeout,
                   f"{quiet} s without data")

    def wait_eof(self, timeout: float) -> None:
        """Until the writer has closed its end and everything before it was read."""
        self._wait(lambda: self._eof, timeout, "the writer to close")

    # Internals -------------------------------------------------------------------------------

    def _wait(self, condition, timeout: float, what: str):
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                value = condition()
                if value:
                    return value
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"slow FIFO reader: no {what} within {timeout} s "
                                       f"({self._bytes_read} bytes, {len(self._lines)} lines read)")
                # Woken by every read; the bound re-checks conditions that depend on the clock.
                self._cond.wait(min(left, _POLL_SECONDS))

    def _run(self) -> None:
        poller = select.poll()
        poller.register(self._fd, select.POLLIN)
        next_pause = time.monotonic() + self.pause_every
        while not self._closing:
            fast = self._fast.is_set()
            if not fast and time.monotonic() >= next_pause:
                self._fast.wait(self.pause_for)
                next_pause = time.monotonic() + self.pause_every
                continue
            if not poller.poll(_POLL_SECONDS * 1000):
                continue
            try:
                data = os.read(self._fd, 1 << 20 if fast else self.chunk)
            except BlockingIOError:
                continue
            if not data:
                # No writer: before the first byte it has not opened yet; after, it has closed.
                if self._bytes_read:
                    self._finish()
                    return
                time.sleep(_POLL_SECONDS)
                continue
            self._take(data)
            if not fast:
                self._fast.wait(len(data) / self.rate)

    def _take(self, data: bytes) -> None:
        pieces = (self._partial + data).split(b"\n")
        with self._cond:
            self._partial = pieces.pop()
            self._lines.extend(pieces)
            self._bytes_read += len(data)
            self._last_data = time.monotonic()
            self._cond.notify_all()

    def _finish(self) -> None:
        with self._cond:
            if self._partial:
                self._lines.append(self._partial)
                self._partial = b""
            self._eof = True
            self._cond.notify_all()
