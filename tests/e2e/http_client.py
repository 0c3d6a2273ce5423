"""A small HTTP/1.x client over raw sockets, so that tests control every byte sent and see every
byte received (urllib hides keep-alive, HEAD framing and broken responses). Standard library only.

    with Connection(port) as c:                    # "::1" by default; host="127.0.0.1" for IPv4
        c.send_request("GET", "/")
        r = c.read_response()                      # .status, .version, .headers, .body
        assert c.closed_by_server(timeout=2)       # EOF (or a reset) within the timeout

    r = fetch(port, "/", host="127.0.0.1")         # one request with Connection: close
"""

import socket
import time
from dataclasses import dataclass, field
from typing import List, Optional, Tuple


@dataclass
class Response:
    version: str
    status: int
    reason: str
    headers: List[Tuple[str, str]] = field(default_factory=list)
    body: bytes = b""

    def header(self, name: str) -> Optional[str]:
        values = self.header_all(name)
        return values[0] if values else None

    def header_all(self, name: str) -> List[str]:
        return [v for k, v in self.headers if k.lower() == name.lower()]


class ProtocolError(Exception):
    pass


def request_bytes(method: str, target: str, version: str = "HTTP/1.1", headers=(), body: bytes = b"",
                  host: str = "velmora") -> bytes:
    lines = [f"{method} {target} {version}"]
    names = {name.lower() for name, _ in headers}
    if "host" not in names and version == "HTTP/1.1":
        lines.append(f"Host: {host}")
    lines += [f"{name}: {value}" for name, value in headers]
    if body and "content-length" not in names:
        lines.append(f"Content-Length: {len(body)}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body


class Connection:
    def __init__(self, port: int, host: str = "::1", timeout: float = 10.0):
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.sock = socket.socket(family, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        self.sock.connect((host, port))
        self.timeout = timeout
        self._pending = b""

    def __enter__(self) -> "Connection":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def close(self) -> None:
        self.sock.close()

    def send(self, data: bytes) -> None:
        self.sock.sendall(data)

    def send_request(self, method: str = "GET", target: str = "/", **kw) -> None:
        self.send(request_bytes(method, target, **kw))

    def _fill(self) -> bool:
        piece = self.sock.recv(65536)
        if not piece:
            return False
        self._pending += piece
        return True

    def read_response(self, head_request: bool = False) -> Response:
        """One response; raises ProtocolError on EOF before it is complete. A HEAD response has
        no body whatever its Content-Length says."""
        while b"\r\n\r\n" not in self._pending:
            if not self._fill():
                raise ProtocolError(f"connection closed inside the response head: {self._pending!r}")
        head, _, self._pending = self._pending.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        version, status, reason = (lines[0].split(" ", 2) + [""])[:3]
        headers = []
        for line in lines[1:]:
            name, sep, value = line.partition(":")
            if not sep:
                raise ProtocolError(f"bad header line {line!r}")
            headers.append((name.strip(), value.strip()))
        response = Response(version, int(status), reason, headers)
        if head_request or response.status in (204, 304) or 100 <= response.status < 200:
            return response
        if response.header("transfer-encoding"):
            raise ProtocolError("chunked responses are not expected from velmora")
        length = response.header("content-length")
        if length is None:
            while self._fill():
                pass
            response.body, self._pending = self._pending, b""
            return response
        n = int(length)
        while len(self._pending) < n:
            if not self._fill():
                raise ProtocolError(f"body cut at {len(self._pending)} of {n} bytes")
        response.body, self._pending = self._pending[:n], self._pending[n:]
        return response

    def closed_by_server(self, timeout: float) -> bool:
        """True when the server ends the connection (EOF or reset) within the timeout with no
        further bytes; False when it stays open. Bytes that do arrive are an error."""
        deadline = time.monotonic() + timeout
        try:
            while True:
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self.sock.settimeout(left)
                piece = self.sock.recv(65536)
                if not piece:
                    return True
                raise ProtocolError(f"unexpected bytes: {piece[:200]!r}")
        except socket.timeout:
            return False
        except ConnectionResetError:
            return True
        finally:
            self.sock.settimeout(self.timeout)


def fetch(port: int, target: str = "/", method: str = "GET", host: str = "::1", headers=(),
          version: str = "HTTP/1.1", timeout: float = 10.0) -> Response:
    with Connection(port, host, timeout) as c:
        c.send_request(method, target, version=version, headers=[("Connection", "close"), *headers])
        return c.read_response(head_request=(method == "HEAD"))
