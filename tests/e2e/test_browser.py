"""The status page in a real browser: headless Chromium, driven through its DevTools protocol
over a minimal WebSocket client (standard library only)."""

import base64
import hashlib
import json
import os
import signal
import socket
import struct
import subprocess
import time
import urllib.parse
import urllib.request
from pathlib import Path

import pytest

from fake_manager import FakeManager
from http_client import fetch

CHROMIUM = os.environ.get("CHROMIUM", "/usr/bin/chromium")

class DevToolsError(Exception):
    pass


class DevTools:
    """One DevTools session over a WebSocket: `call` a method, `wait_event` for an event."""

    GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"

    def __init__(self, ws_url, timeout=30.0):
        url = urllib.parse.urlsplit(ws_url)
        self.timeout = timeout
        self.sock = socket.create_connection((url.hostname, url.port), timeout=timeout)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET {url.path} HTTP/1.1\r\nHost: {url.netloc}\r\nUpgrade: websocket\r\n"
                           f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n")
                          .encode())
        self._buffer = b""
        while b"\r\n\r\n" not in self._buffer:
            self._fill()
        head, _, self._buffer = self._buffer.partition(b"\r\n\r\n")
        accept = base64.b64encode(hashlib.sha1((key + self.GUID).encode()).digest()).decode()
        if not head.startswith(b"HTTP/1.1 101") or accept.encode() not in head:
            raise DevToolsError(f"WebSocket handshake refused: {head!r}")
        self._next_id = 0
        self.events = []

    def close(self):
        self.sock.close()

    def _fill(self):
        piece = self.sock.recv(1 << 20)
        if not piece:
            raise DevToolsError("DevTools connection closed")
        self._buffer += piece

    def _take(self, n):
        while len(self._buffer) < n:
            self._fill()
        out, self._buffer = self._buffer[:n], self._buffer[n:]
        return out

    def _send_frame(self, opcode, payload):
        head = bytes([0x80 | opcode])
        n = len(payload)
        if n < 126:
            head += bytes([0x80 | n])
        elif n < 1 << 16:
            head += bytes([0x80 | 126]) + struct.pack("!H", n)
        else:
            head += bytes([0x80 | 127]) + struct.pack("!Q", n)
        mask = os.urandom(4)
        self.sock.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))

    def _recv_message(self):
        parts = []
        while True:
            b0, b1 = self._take(2)
            opcode, n = b0 & 0x0F, b1 & 0x7F
            if n == 126:
                n = struct.unpack("!H", self._take(2))[0]
            elif n == 127:
                n = struct.unpack("!Q", self._take(8))[0]
            mask = self._take(4) if b1 & 0x80 else None
            payload = self._take(n)
            if mask:
                payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
            if opcode == 0x8:
                raise DevToolsError("DevTools closed the WebSocket")
            if opcode == 0x9:
                self._send_frame(0xA, payload)
                continue
            if opcode == 0xA:
                continue
            parts.append(payload)
            if b0 & 0x80:
                return json.loads(b"".join(parts))

    def _read_one(self, deadline):
        left = deadline - time.monotonic()
        if left <= 0:
            raise socket.timeout()
        self.sock.settimeout(left)
        try:
            return self._recv_message()
        finally:
            self.sock.settimeout(self.timeout)

    def call(self, method, **params):
        self._next_id += 1
        call_id = self._next_id
        self._send_frame(0x1, json.dumps({"id": call_id, "method": method, "params": params}).encode())
        deadline = time.monotonic() + self.timeout
        while True:
            message = self._read_one(deadline)
            if message.get("id") == call_id:
                if "error" in message:
                    raise DevToolsError(f"{method}: {message['error']}")
                return message.get("result", {})
            if "method" in message:
                self.events.append((time.monotonic(), message))

    def wait_event(self, name, timeout=30.0, after=0):
        """The first event called `name` among events[after:], reading more as needed."""
        deadline = time.monotonic() + timeout
        while True:
            for index in range(after, len(self.events)):
                if self.events[index][1]["method"] == name:
                    return index
            message = self._read_one(deadline)
            if "method" in message:
                self.events.append((time.monotonic(), message))

    def evaluate(self, expression):
        """The value of a JavaScript expression; DevToolsError while the page is being replaced."""
        result = self.call("Runtime.evaluate", expression=expression, returnByValue=True)
        if "exceptionDetails" in result:
            raise DevToolsError(f"{expression}: {result['exceptionDetails']}")
        return result["result"].get("value")

    def wait_true(self, expression, timeout=20.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                value = self.evaluate(expression)
                if value:
                    return value
            except DevToolsError:
                pass  # a reload in progress
            time.sleep(0.1)
        raise AssertionError(f"never true within {timeout} s: {expression}")


class Chromium:
    """A headless Chromium showing one URL, with a DevTools session on that page."""

    def __init__(self, url, profile: Path):
        profile.mkdir(parents=True, exist_ok=True)
        args = [CHROMIUM, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                f"--user-data-dir={profile}", "--remote-debugging-port=0", "--window-size=900,700"]
        if os.geteuid() == 0:
            args.append("--no-sandbox")  # Chromium refuses to run as root with its sandbox
        self.log_path = profile.parent / f"{profile.name}-chromium.log"
        self.proc = subprocess.Popen(args + [url], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=self.log_path.open("wb"), start_new_session=True)
        self.page = None
        try:
            port = self._devtools_port(profile / "DevToolsActivePort")
            self.page = DevTools(self._page_ws(port, url))
        except Exception:
            self.close()
            raise

    def _devtools_port(self, port_file, timeout=30.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if port_file.exists():
                lines = port_file.read_text().split("\n")
                if lines and lines[0].strip().isdigit():
                    return int(lines[0])
            if self.proc.poll() is not None:
                break
            time.sleep(0.1)
        raise AssertionError(f"Chromium did not open DevTools; its log:\n{self.log_path.read_text(errors='replace')}")

    @staticmethod
    def _page_ws(port, url, timeout=30.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/json/list", timeout=10) as r:
                targets = json.load(r)
            for t in targets:
                if t.get("type") == "page" and t.get("url", "").startswith(url):
                    return t["webSocketDebuggerUrl"]
            time.sleep(0.1)
        raise AssertionError(f"no page target for {url}")

    def close(self):
        if self.page:
            self.page.close()
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
        self.proc.wait()


@pytest.fixture
def browser(tmp_path):
    if not os.access(CHROMIUM, os.X_OK):
        pytest.skip(f"{CHROMIUM} is not installed (apt-get install chromium)")
    opened = []

    def open_page(url):
        b = Chromium(url, tmp_path / f"profile{len(opened)}")
        opened.append(b)
        return b.page

    yield open_page
    for b in opened:
        b.close()


def port_of(v):
    return int(v.args[v.args.index("--port") + 1])


ROWS_JS = "Array.from(document.querySelectorAll('tr')).map(r => [r.className, r.innerText.split('\\t')])"


def background(selector):
    return f"getComputedStyle(document.querySelector('{selector}')).backgroundColor"


def test_page_renders_and_reloads_itself(velmora, browser):
    with FakeManager() as manager:
        manager.set_greeting_event({"queue": [
            {"id": "1", "plate": "1AB 2345", "state": "production", "until_finished_s": 300},
            {"id": "2", "plate": "3CD 7788", "state": "ready"},
        ]})
        v = velmora("--manager-url", manager.url).start()
        v.wait_listening()
        port = port_of(v)
        v.wait_for(lambda: b"<table>" in fetch(port).body, what="the rows")

        page = browser(f"http://127.0.0.1:{port}/")
        page.call("Page.enable")
        # Until the navigation commits, the target shows about:blank, which is complete too.
        page.wait_true("location.protocol === 'http:' && document.readyState === 'complete'")
        assert page.evaluate("document.title") == "Fronta vozidel"
        assert page.evaluate("document.querySelector('h1').innerText") == "Fronta vozidel"
        assert page.evaluate(ROWS_JS) == [["production", ["1", "1AB 2345", ""]],
                                          ["ready", ["2", "3CD 7788", "5 min"]]]
        # The style sheet is in force, in the light scheme and the dark one.
        assert page.evaluate(background("body")) == "rgb(255, 255, 255)"
        assert page.evaluate(background(".production td")) == "rgb(228, 242, 228)"
        page.call("Emulation.setEmulatedMedia", features=[{"name": "prefers-color-scheme", "value": "dark"}])
        assert page.evaluate(background("body")) == "rgb(17, 17, 17)"
        assert page.evaluate(background(".ready td")) == "rgb(43, 42, 29)"

        # Nothing but the page's own refresh brings the new snapshot in.
        page.evaluate("window.velmoraMarker = 1")
        manager.push_event({"queue": [{"id": "3", "plate": "NOVY 1", "state": "ready"}]})
        page.wait_true("document.body.innerText.includes('NOVY 1')", timeout=20)
        assert page.evaluate("typeof window.velmoraMarker") == "undefined"
        assert page.evaluate(ROWS_JS) == [["ready", ["1", "NOVY 1", ""]]]

        first = page.wait_event("Page.loadEventFired", timeout=15)
        second = page.wait_event("Page.loadEventFired", timeout=15, after=first + 1)
        interval = page.events[second][0] - page.events[first][0]
        assert 3 <= interval <= 10, interval
        v.quit()
        assert v.wait() == 0
