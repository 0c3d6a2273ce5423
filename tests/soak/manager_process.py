"""The soak's handle on the manager driver (manager_driver.py) running as a child process: start
it, kill it with SIGKILL, send it commands, and learn when velmora's stream requests arrive."""

import json
import queue
import subprocess
import sys
import threading
from pathlib import Path
from typing import List, Optional

DRIVER = Path(__file__).resolve().parent / "manager_driver.py"
COMMAND_TIMEOUT = 10.0


class ManagerProcess:
    def __init__(self, port: int, stderr_path: Path):
        self.port = port
        self.url = f"http://127.0.0.1:{port}/stream"
        self._stderr_path = stderr_path
        self._proc: Optional[subprocess.Popen] = None
        self._acks: "queue.Queue[dict]" = queue.Queue()
        self._seen = threading.Condition()
        self._stream_times: List[float] = []
        self.listening_at: Optional[float] = None
        self.starts = 0

    # Lifecycle ---------------------------------------------------------------------------

    def start(self, greeting=None, timeout: float = 10.0) -> float:
        """Starts a new driver on the port; gives the time its listener was up."""
        args = [sys.executable, str(DRIVER), "--port", str(self.port)]
        if greeting is not None:
            args += ["--greeting", json.dumps(greeting)]
        with self._seen:
            self.listening_at = None
        self._acks = queue.Queue()
        with self._stderr_path.open("ab") as err:
            self._proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=err,
                                          start_new_session=True)
        threading.Thread(target=self._read_reports, args=(self._proc, self._acks), daemon=True).start()
        with self._seen:
            if not self._seen.wait_for(lambda: self.listening_at is not None, timeout):
                raise RuntimeError(f"manager driver not listening within {timeout} s")
            self.starts += 1
            return self.listening_at

    def kill(self) -> None:
        """A real crash: SIGKILL, no goodbye to the open streams."""
        if self._proc is None:
            return
        self._proc.kill()
        self._proc.wait(timeout=10)
        self._proc.stdin.close()
        self._proc = None

    def stop(self) -> None:
        if self._proc is None:
            return
        self._proc.stdin.close()
        try:
            self._proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self._proc.kill()
            self._proc.wait(timeout=10)
        self._proc = None

    # Commands ----------------------------------------------------------------------------

    def command(self, op: str, **fields) -> dict:
        self._proc.stdin.write((json.dumps({"op": op, **fields}) + "\n").encode())
        self._proc.stdin.flush()
        try:
            return self._acks.get(timeout=COMMAND_TIMEOUT)
        except queue.Empty:
            raise RuntimeError(f"manager driver did not answer {op!r} within {COMMAND_TIMEOUT} s") from None

    def send_feed(self, feed) -> int:
        return self.command("event", feed=feed)["reached"]

    def set_greeting(self, feed) -> None:
        self.command("greet", feed=feed)

    def send_raw(self, data: bytes) -> int:
        return self.command("raw", hex=data.hex())["reached"]

    def send_pieces(self, pieces, gap: float) -> int:
        return self.command("pieces", hex=[p.hex() for p in pieces], gap=gap)["reached"]

    def close_streams(self, clean: bool) -> None:
        self.command("close", clean=clean)

    def open_streams(self) -> int:
        return self.command("streams")["streams"]

    # Observation -------------------------------------------------------------------------

    @property
    def stream_requests(self) -> int:
        with self._seen:
            return len(self._stream_times)

    def wait_stream_request(self, after: float, timeout: float) -> Optional[float]:
        """The time of the first stream request at or after `after`, or None."""
        def first():
            return next((t for t in self._stream_times if t >= after), None)

        with self._seen:
            self._seen.wait_for(lambda: first() is not None, timeout)
            return first()

    def _read_reports(self, proc: subprocess.Popen, acks: "queue.Queue[dict]") -> None:
        counted = 0  # this driver's requests recorded so far; one report may cover several
        for line in proc.stdout:
            try:
                report = json.loads(line)
            except json.JSONDecodeError:
                continue
            if "ack" in report:
                acks.put(report)
                continue
            with self._seen:
                if "listening" in report:
                    self.listening_at = report["listening"]
                elif "stream" in report:
                    self._stream_times += [report["stream"]] * (report["count"] - counted)
                    counted = report["count"]
                self._seen.notify_all()
