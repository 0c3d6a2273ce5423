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
import zlib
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


# --- the view of the panel at /panel ------------------------------------------------------------

def png_pixels(data: bytes):
    """Width, height and a function giving the (r, g, b) of a pixel, from an 8-bit RGB or RGBA
    PNG without interlacing (what Chromium's screenshots are)."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    at, chunks = 8, {}
    while at < len(data):
        (length,), kind = struct.unpack("!I", data[at:at + 4]), data[at + 4:at + 8]
        chunks.setdefault(kind, []).append(data[at + 8:at + 8 + length])
        at += 12 + length
    width, height, depth, colour, _, _, interlace = struct.unpack("!IIBBBBB", chunks[b"IHDR"][0])
    assert depth == 8 and colour in (2, 6) and interlace == 0, (depth, colour, interlace)
    channels = 3 if colour == 2 else 4
    raw = zlib.decompress(b"".join(chunks[b"IDAT"]))
    stride = width * channels
    rows, previous = [], bytearray(stride)
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            left = line[i - channels] if i >= channels else 0
            up = previous[i]
            corner = previous[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + left) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + up) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 0xFF
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                line[i] = (line[i] + (left if pa <= pb and pa <= pc else up if pb <= pc else corner)) & 0xFF
        rows.append(line)
        previous = line

    def pixel(x, y):
        at = x * channels
        return tuple(rows[y][at:at + 3])

    return width, height, pixel


def lit(rgb):
    """A lit LED: amber, far brighter than the unlit cells' dots."""
    r, g, b = rgb
    return r >= 200 and 90 <= g <= 215 and b <= 100


GEOMETRY_JS = """(() => {
  const box = e => { const r = e.getBoundingClientRect(); return [r.left, r.top, r.width, r.height]; };
  const lines = Array.from(document.querySelectorAll('.panel .line'));
  return {
    panel: box(document.querySelector('.panel')),
    lines: lines.map(l => ({box: box(l), cells: Array.from(l.children).map(c => box(c)),
                            text: Array.from(l.children).map(c => c.textContent).join('')})),
    status: box(document.querySelector('.status')),
    viewport: [innerWidth, innerHeight, document.documentElement.scrollWidth],
    font: parseFloat(getComputedStyle(document.querySelector('.line span')).fontSize),
    colours: [getComputedStyle(document.documentElement).backgroundColor,
              getComputedStyle(document.querySelector('.line span')).color],
  };
})()"""

PANEL_LINES = ["1 1AB 2345", "2 3CD 7788 1m", "3 Mixer c. 7 2m", "4 5EF 0012 3m"]


@pytest.mark.parametrize("width, height, scale, mobile", [(360, 640, 2, True), (900, 700, 1, False),
                                                          (1920, 1080, 1, False)], ids=["phone", "desktop", "wall"])
def test_panel_view_draws_the_four_lines_where_they_belong(velmora, browser, width, height, scale, mobile):
    with FakeManager() as manager:
        manager.set_greeting_event({"queue": [
            {"id": str(i), "plate": plate, "state": "ready", "until_finished_s": 60}
            for i, plate in enumerate(["1AB 2345", "3CD 7788", "Mixér č. 7", "5EF 0012"], 1)]})
        v = velmora("--manager-url", manager.url).start()
        v.wait_listening()
        port = port_of(v)
        v.wait_for(lambda: b"<span>M</span><span>i</span>" in fetch(port, "/panel").body, what="the queue's page")

        page = browser(f"http://127.0.0.1:{port}/panel")
        page.call("Emulation.setDeviceMetricsOverride", width=width, height=height, deviceScaleFactor=scale,
                  mobile=mobile)
        for scheme in ("light", "dark"):
            page.call("Emulation.setEmulatedMedia", features=[{"name": "prefers-color-scheme", "value": scheme}])
            page.call("Page.reload")
            page.wait_true("location.protocol === 'http:' && document.readyState === 'complete'"
                           " && document.querySelectorAll('.line').length === 4")
            g = page.evaluate(GEOMETRY_JS)
            shot = base64.b64decode(page.call("Page.captureScreenshot", format="png")["data"])

            # Amber on black whatever the scheme; big enough to read on a phone.
            assert g["colours"] == ["rgb(0, 0, 0)", "rgb(255, 176, 0)"], scheme
            assert g["font"] >= 11
            assert [line["text"] for line in g["lines"]] == [text.ljust(32) for text in PANEL_LINES]

            # The drawing: 32 cells a line of one size, four lines one under the other at one
            # pitch, the whole across most of the width and none of it off the screen.
            vw, vh, scroll_width = g["viewport"]
            assert (vw, vh, scroll_width) == (width, height, width)
            left, top, panel_width, panel_height = g["panel"]
            assert left >= 0 and left + panel_width <= vw and panel_width >= 0.85 * vw, g["panel"]
            cell_width, cell_height = g["lines"][0]["cells"][0][2:]
            assert cell_height == pytest.approx(1.5 * cell_width, abs=1)
            tops = [line["box"][1] for line in g["lines"]]
            pitch = tops[1] - tops[0]
            assert pitch > cell_height and all(b - a == pytest.approx(pitch, abs=1) for a, b in zip(tops, tops[1:]))
            assert g["status"][1] >= tops[3] + cell_height and g["status"][1] + g["status"][3] <= vh
            for line in g["lines"]:
                assert len(line["cells"]) == 32
                assert line["box"][0] == pytest.approx(g["lines"][0]["box"][0], abs=0.5)
                for (x, y, w, h), (next_x, *_) in zip(line["cells"], line["cells"][1:]):
                    assert (w, h) == (pytest.approx(cell_width, abs=0.5), pytest.approx(cell_height, abs=0.5))
                    assert next_x > x + w

            # The picture: what is lit is where the lines' characters are, and nothing else is.
            shot_width, shot_height, pixel = png_pixels(shot)
            assert (shot_width, shot_height) == (width * scale, height * scale)
            assert pixel(1, 1) == (0, 0, 0)
            for text, line in zip(PANEL_LINES, g["lines"]):
                for column, (x, y, w, h) in enumerate(line["cells"]):
                    x0, y0, x1, y1 = (int((x + w * 0.15) * scale), int((y + h * 0.15) * scale),
                                      int((x + w * 0.85) * scale), int((y + h * 0.85) * scale))
                    count = sum(lit(pixel(px, py)) for px in range(x0, x1) for py in range(y0, y1))
                    character = text[column] if column < len(text) else " "
                    if character == " ":
                        assert count == 0, (text, column)
                    else:
                        assert count > 0, (text, column, character)
        v.quit()
        assert v.wait() == 0
