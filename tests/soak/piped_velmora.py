"""velmora with its standard error read through a pipe, so that the lines it emits can be counted
and compared with the lines its log writer got into the file."""

import subprocess
import threading

from harness import ANSI, LOG_LINE, Velmora


class PipedVelmora(Velmora):
    """As the e2e harness's Velmora, but standard error is drained by a thread into the same
    stderr.txt while every log line is counted."""

    def start(self):
        self._emitted = 0
        self._lock = threading.Lock()
        super().start(stderr=subprocess.PIPE)
        self._drain = threading.Thread(target=self._drain_stderr, name="stderr-drain", daemon=True)
        self._drain.start()
        return self

    def _drain_stderr(self) -> None:
        with self.stderr_path.open("wb") as copy:
            for raw in self.proc.stderr:
                copy.write(raw)
                copy.flush()
                if LOG_LINE.match(ANSI.sub("", raw.decode("utf-8", "replace")).rstrip("\r\n")):
                    with self._lock:
                        self._emitted += 1

    def emitted_lines(self, timeout: float = 10.0) -> int:
        """Log lines seen on standard error; after exit, waits for the pipe to be read to its end."""
        if self.proc.poll() is not None:
            self._drain.join(timeout)
        with self._lock:
            return self._emitted
