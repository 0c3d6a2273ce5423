"""velmora behind Debian's nginx: the manager's event stream and the status page proxied with
the configuration that docs/deployment.md shows (docs/examples/nginx-velmora.conf, its ports
replaced by free loopback ones), against nginx's defaults, which hold the events back; and the
page nginx shows in velmora's place while velmora restarts."""

import contextlib
import os
import re
import shutil
import socket
import subprocess
import time

import pytest

from fake_manager import FakeManager
from harness import ROOT, free_port
from http_client import fetch

EXAMPLE = ROOT / "docs" / "examples" / "nginx-velmora.conf"
DEPLOYMENT = ROOT / "docs" / "deployment.md"
NGINX = shutil.which("nginx") or "/usr/sbin/nginx"

# What the example adds to nginx's defaults (buffering on, HTTP/1.0 to the upstream).
DOCUMENTED_LINES = ["proxy_buffering off;", "proxy_cache off;", "proxy_http_version 1.1;",
                    'proxy_set_header Connection "";']
# The example's addresses, which the test replaces with free loopback ones.
EXAMPLE_PORTS = {"manager": "127.0.0.1:7779", "page": "127.0.0.1:7785", "feed": "listen 7780;",
                 "front": "listen 8080;"}


def example():
    return EXAMPLE.read_text()


def nginx_defaults():
    """The example without the lines it adds to nginx's defaults."""
    lines = example().splitlines(keepends=True)
    assert set(DOCUMENTED_LINES) <= {line.strip() for line in lines}
    return "".join(line for line in lines if line.strip() not in DOCUMENTED_LINES)


@pytest.fixture(autouse=True)
def need_nginx():
    if not os.access(NGINX, os.X_OK):
        pytest.skip(f"{NGINX} is not installed (scripts/install-deps.sh)")


def plate_event(plate):
    return {"queue": [{"id": "1", "plate": plate, "state": "ready"}]}


def with_ports(config, ports):
    """The configuration with the example's addresses replaced: each must be there, outside the
    comments, exactly once, so that an edit of the example cannot slip past the test."""
    code = "\n".join(line for line in config.splitlines() if not line.lstrip().startswith("#"))
    for example_text, ours in ports:
        assert code.count(example_text) == 1, f"{example_text!r} in the example configuration"
        config = config.replace(example_text, ours)
    return config


def accepts(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


@contextlib.contextmanager
def nginx(folder, site, ports):
    """nginx in the foreground with a configuration of its own in the folder, once it listens
    on every port."""
    (folder / "tmp").mkdir()
    (folder / "site.conf").write_text(site)
    # As root, the workers run as root too: the folder is root's alone.
    user = "user root;\n" if os.geteuid() == 0 else ""
    temp = "".join(f"  {kind}_temp_path {folder}/tmp;\n" for kind in ("client_body", "proxy", "fastcgi", "uwsgi",
                                                                     "scgi"))
    (folder / "nginx.conf").write_text(
        f"{user}daemon off;\nworker_processes 1;\npid {folder}/nginx.pid;\nerror_log {folder}/error.log info;\n"
        f"events {{ worker_connections 64; }}\nhttp {{\n  access_log off;\n{temp}  include {folder}/site.conf;\n}}\n")
    stderr = folder / "stderr.txt"
    proc = subprocess.Popen([NGINX, "-p", str(folder), "-e", str(folder / "error.log"), "-c", str(folder / "nginx.conf")],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=stderr.open("wb"))
    try:
        deadline = time.monotonic() + 10
        while not all(accepts(port) for port in ports):
            if proc.poll() is not None or time.monotonic() > deadline:
                raise AssertionError(f"nginx did not start:\n{stderr.read_text()}\n{(folder / 'error.log').read_text()}")
            time.sleep(0.05)
        yield
    finally:
        proc.terminate()
        proc.wait(10)


class Setup:
    """The fake manager, nginx in front of it (and of velmora's page), velmora reading the stream
    through nginx."""

    def __init__(self, manager, velmora, page_port, front_port):
        self.manager = manager
        self.velmora = velmora
        self.page_port = page_port
        self.front_port = front_port

    def page(self):
        return fetch(self.page_port, "/").body.decode("utf-8")

    def shows_within(self, plate, seconds):
        """Whether the page shows the plate within the time."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if f"<td>{plate}</td>" in self.page():
                return True
            time.sleep(0.05)
        return False


@pytest.fixture
def behind_nginx(velmora, tmp_path):
    """start(site, framing): the fake manager (streaming with that framing), nginx with the site
    configuration in front of it and of velmora's page, and velmora reading the stream through
    nginx."""
    with contextlib.ExitStack() as running:
        def start(site, framing):
            manager = running.enter_context(FakeManager(framing=framing))
            ports = {name: free_port() for name in ("page", "feed", "front")}
            ours = {"manager": f"127.0.0.1:{manager.port}", "page": f"127.0.0.1:{ports['page']}",
                    "feed": f"listen 127.0.0.1:{ports['feed']};", "front": f"listen 127.0.0.1:{ports['front']};"}
            site = with_ports(site, [(EXAMPLE_PORTS[name], ours[name]) for name in EXAMPLE_PORTS])
            running.enter_context(nginx(tmp_path, site, [ports["feed"], ports["front"]]))
            manager.set_greeting_event(plate_event("FIRST 1"))
            v = velmora("--manager-url", f"http://127.0.0.1:{ports['feed']}/stream", "--port", str(ports["page"]))
            v.start().wait_listening()
            manager.wait_for_streams(1)
            return Setup(manager, v, ports["page"], ports["front"])

        yield start


def test_the_documented_configuration_is_the_example_file():
    doc = DEPLOYMENT.read_text()
    section = doc[doc.index("## Reverse proxies\n"):]
    assert re.findall(r"```nginx\n(.*?)```", section, re.S)[:1] == [example()]


def test_events_pass_through_at_once_with_the_documented_settings(behind_nginx):
    s = behind_nginx(example(), "chunked")
    assert s.shows_within("FIRST 1", 10)
    for n in range(2, 5):
        assert s.manager.push_event(plate_event(f"NEXT {n}")) == 1
        assert s.shows_within(f"NEXT {n}", 5), f"event {n} held back"
    assert [r.version for r in s.manager.requests] == ["HTTP/1.1"]
    assert not [m for m in s.velmora.messages() if "manager stream dropped" in m]


def test_nginx_defaults_hold_the_events_back(behind_nginx):
    # An HTTP/1.0 request gets a body that ends with the connection, as a real manager sends it.
    s = behind_nginx(nginx_defaults(), "close")
    # Nothing, not even the greeting, gets through while the stream stays open.
    assert not s.shows_within("FIRST 1", 3)
    assert s.manager.push_event(plate_event("NEXT 2")) == 1
    assert not s.shows_within("NEXT 2", 3)
    # Only when the stream ends does the burst arrive.
    s.manager.close_streams()
    assert s.shows_within("NEXT 2", 10)
    assert s.manager.requests[0].version == "HTTP/1.0"


def test_the_page_through_nginx(behind_nginx):
    s = behind_nginx(example(), "chunked")
    assert s.shows_within("FIRST 1", 10)
    direct = fetch(s.page_port, "/")
    for target in ("/", "/?refresh=1"):
        proxied = fetch(s.front_port, target, host="127.0.0.1")
        assert (proxied.status, proxied.body) == (200, direct.body)
        assert proxied.header("content-type") == "text/html; charset=utf-8"
    missing = fetch(s.front_port, "/favicon.ico", host="127.0.0.1")
    assert (missing.status, missing.body) == (404, b"")


def reloads_itself(response):
    body = response.body.decode("utf-8")
    return re.search(r'<meta http-equiv="refresh" content="\d+">', body) is not None


def test_a_wall_display_comes_back_by_itself_after_a_restart(behind_nginx, velmora):
    s = behind_nginx(example(), "chunked")
    assert fetch(s.front_port, "/", host="127.0.0.1").status == 200

    s.velmora.quit()
    assert s.velmora.wait() == 0
    down = fetch(s.front_port, "/", host="127.0.0.1")
    assert down.status in (502, 503), down.status
    assert down.header("content-type") == "text/html; charset=utf-8"
    assert re.search(rb'<meta http-equiv="refresh" content="[1-9][0-9]?">', down.body), down.body

    again = velmora("--port", str(s.page_port), "--log-path", "second.log", log_path="second.log")
    again.start().wait_listening()
    back = fetch(s.front_port, "/", host="127.0.0.1")
    assert back.status == 200
    assert b"Panel:" in back.body and back.body != down.body
    # velmora's own error answers are not replaced by the page.
    missing = fetch(s.front_port, "/favicon.ico", host="127.0.0.1")
    assert (missing.status, missing.body) == (404, b"")
