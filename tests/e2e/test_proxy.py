"""velmora behind Debian's nginx, haproxy and lighttpd: the manager's event stream and the status
page proxied with the configurations that docs/deployment.md shows (docs/examples/, their ports
replaced by free loopback ones), against each proxy's defaults, which hold the events back or
cut a quiet stream; and the page the proxy shows in velmora's place while velmora restarts."""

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

EXAMPLES = ROOT / "docs" / "examples"
EXAMPLE = EXAMPLES / "nginx-velmora.conf"
HAPROXY_EXAMPLE = EXAMPLES / "haproxy-velmora.cfg"
LIGHTTPD_EXAMPLE = EXAMPLES / "lighttpd-velmora.conf"
DOWN_PAGE = EXAMPLES / "velmora-down.http"
DEPLOYMENT = ROOT / "docs" / "deployment.md"
NGINX = shutil.which("nginx") or "/usr/sbin/nginx"
HAPROXY = shutil.which("haproxy") or "/usr/sbin/haproxy"
LIGHTTPD = shutil.which("lighttpd") or "/usr/sbin/lighttpd"
# Debian's haproxy.cfg as the package ships it: the example goes after its defaults section.
DEBIAN_HAPROXY_CFG = "/etc/haproxy/haproxy.cfg"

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


def need(program):
    if not os.access(program, os.X_OK):
        pytest.skip(f"{program} is not installed (scripts/install-deps.sh)")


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
    need(NGINX)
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



def proxied_page(page_port, front_port, target="/"):
    """The page through the proxy with the page as velmora serves it at the same moment: both
    are taken while two direct fetches around the proxied one agree, since the page moves on
    with every feed and push."""
    deadline = time.monotonic() + 30
    while True:
        before = fetch(page_port, "/")
        proxied = fetch(front_port, target, host="127.0.0.1")
        after = fetch(page_port, "/")
        if before.body == after.body or time.monotonic() > deadline:
            return proxied, before

def test_the_page_through_nginx(behind_nginx):
    s = behind_nginx(example(), "chunked")
    assert s.shows_within("FIRST 1", 10)
    for target in ("/", "/?refresh=1"):
        proxied, direct = proxied_page(s.page_port, s.front_port, target)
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


# --- haproxy and lighttpd, from Debian, with the recipes of docs/deployment.md.

@contextlib.contextmanager
def serving(command, folder, ports):
    """A proxy in the foreground, once it listens on every port; its output in the folder."""
    output = folder / "proxy-output.txt"
    proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=output.open("wb"), stderr=subprocess.STDOUT)
    try:
        deadline = time.monotonic() + 10
        while not all(accepts(port) for port in ports):
            if proc.poll() is not None or time.monotonic() > deadline:
                raise AssertionError(f"{command[0]} did not start:\n{output.read_text()}")
            time.sleep(0.05)
        yield
    finally:
        proc.terminate()
        proc.wait(10)


def debian_haproxy_defaults(timeout_ms=None):
    """The defaults section of Debian's haproxy.cfg, with its errorfile lines and, when given,
    its client and server timeouts shortened (so that a test sees in seconds what they do)."""
    if not os.path.exists(DEBIAN_HAPROXY_CFG):
        pytest.skip(f"{DEBIAN_HAPROXY_CFG} is not there (Debian's haproxy package)")
    text = open(DEBIAN_HAPROXY_CFG).read()
    section = re.search(r"^defaults\n(?:[ \t].*\n|\n)*", text, re.M)
    assert section and "errorfile 503" in section.group(0), "Debian's defaults section, with its errorfile lines"
    defaults = section.group(0)
    if timeout_ms is not None:
        defaults = re.sub(r"(timeout (?:client|server)\s+)\d+", rf"\g<1>{timeout_ms}", defaults)
    return defaults


def haproxy_example(without=()):
    """The example, without the lines that contain any of the given texts."""
    lines = HAPROXY_EXAMPLE.read_text().splitlines(keepends=True)
    for text in without:
        assert any(text in line for line in lines), text
    return "".join(line for line in lines if not any(text in line for text in without))


class Proxied:
    """The fake manager, the proxy in front of it and of velmora's page, and velmora reading the
    stream through the proxy."""

    def __init__(self, manager, velmora, page_port, front_port):
        self.manager = manager
        self.velmora = velmora
        self.page_port = page_port
        self.front_port = front_port

    def shows_within(self, plate, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if f"<td>{plate}</td>" in fetch(self.page_port, "/").body.decode("utf-8"):
                return True
            time.sleep(0.05)
        return False

    def drops(self):
        return [m for m in self.velmora.messages() if "manager stream dropped" in m]


@pytest.fixture
def behind(velmora, tmp_path):
    """start(kind, config, defaults=""): the fake manager, haproxy or lighttpd with the config (an
    example, its addresses replaced by loopback ones) in front of it and of velmora's page, and
    velmora reading the stream through it."""
    with contextlib.ExitStack() as running:
        def start(kind, config, defaults=""):
            manager = running.enter_context(FakeManager(framing="chunked"))
            ports = {name: free_port() for name in ("page", "feed", "front", "spare")}
            ours = {"manager": f"127.0.0.1:{manager.port}", "page": f"127.0.0.1:{ports['page']}",
                    "feed": f"127.0.0.1:{ports['feed']}", "front": f"127.0.0.1:{ports['front']}"}
            if kind == "haproxy":
                need(HAPROXY)
                shutil.copy(DOWN_PAGE, tmp_path / "velmora-down.http")
                config = with_ports(config, [("127.0.0.1:7779", ours["manager"]), ("127.0.0.1:7785", ours["page"]),
                                             ("bind :7780", f"bind {ours['feed']}"),
                                             ("bind :8080", f"bind {ours['front']}"),
                                             ])
                config = config.replace("/etc/haproxy/errors/velmora-down.http", str(tmp_path / "velmora-down.http"))
                path = tmp_path / "haproxy.cfg"
                path.write_text(f"global\n    maxconn 64\n\n{defaults}\n{config}")
                command = [HAPROXY, "-db", "-f", str(path)]
            else:
                need(LIGHTTPD)
                config = with_ports(config, [('"port" => 7779', f'"port" => {manager.port}'),
                                             ('"port" => 7785', f'"port" => {ports["page"]}'),
                                             ('":7780"', f'"{ours["feed"]}"'), ('":8080"', f'"{ours["front"]}"')])
                (tmp_path / "site.conf").write_text(config)
                (tmp_path / "docs").mkdir()
                path = tmp_path / "lighttpd.conf"
                path.write_text(f'server.document-root = "{tmp_path}/docs"\nserver.bind = "127.0.0.1"\n'
                                f'server.port = {ports["spare"]}\nserver.errorlog = "{tmp_path}/error.log"\n'
                                f'include "{tmp_path}/site.conf"\n')
                command = [LIGHTTPD, "-D", "-f", str(path)]
            running.enter_context(serving(command, tmp_path, [ports["feed"], ports["front"]]))
            manager.set_greeting_event(plate_event("FIRST 1"))
            v = velmora("--manager-url", f"http://127.0.0.1:{ports['feed']}/stream", "--port", str(ports["page"]))
            v.start().wait_listening()
            return Proxied(manager, v, ports["page"], ports["front"])

        yield start


def test_the_documented_haproxy_and_lighttpd_recipes_are_the_example_files():
    section = DEPLOYMENT.read_text().split("## Reverse proxies\n", 1)[1]
    assert re.findall(r"```haproxy\n(.*?)```", section, re.S) == [HAPROXY_EXAMPLE.read_text()]
    assert re.findall(r"```lighttpd\n(.*?)```", section, re.S) == [LIGHTTPD_EXAMPLE.read_text()]
    assert re.findall(r"```http\n(.*?)```", section, re.S) == [DOWN_PAGE.read_text().replace("\r\n", "\n")]


@pytest.mark.parametrize("kind", ["haproxy", "lighttpd"])
def test_events_pass_through_at_once_with_the_documented_recipe(behind, kind):
    if kind == "haproxy":
        s = behind(kind, haproxy_example(), debian_haproxy_defaults())
    else:
        s = behind(kind, LIGHTTPD_EXAMPLE.read_text())
    s.manager.wait_for_streams(1)
    assert s.shows_within("FIRST 1", 10)
    for n in range(2, 5):
        assert s.manager.push_event(plate_event(f"NEXT {n}")) == 1
        assert s.shows_within(f"NEXT {n}", 5), f"event {n} held back"
    assert not s.drops()
    proxied, direct = proxied_page(s.page_port, s.front_port)
    assert (proxied.status, proxied.body) == (200, direct.body)
    assert proxied.header("content-type") == "text/html; charset=utf-8"


def test_lighttpd_without_stream_response_body_holds_the_stream_back(behind):
    config = LIGHTTPD_EXAMPLE.read_text()
    assert "server.stream-response-body = 2\n" in config
    s = behind("lighttpd", config.replace("server.stream-response-body = 2\n", ""))
    s.manager.wait_for_streams(1)
    assert not s.shows_within("FIRST 1", 3)


def test_haproxy_keeps_a_quiet_stream_past_debian_s_timeouts_with_the_recipe(behind):
    # Debian's defaults cut a stream on which nothing arrives for 50 s; here they are shortened
    # to 1 s, and the recipe's own timeout (600 s) must win over them.
    s = behind("haproxy", haproxy_example(), debian_haproxy_defaults(timeout_ms=1000))
    s.manager.wait_for_streams(1)
    assert s.shows_within("FIRST 1", 10)
    time.sleep(3)  # the quiet stream itself: nothing is sent for three of the shortened timeouts
    assert s.manager.push_event(plate_event("AFTER 3")) == 1
    assert s.shows_within("AFTER 3", 5)
    assert s.manager.connection_count == 1 and not s.drops()


def test_haproxy_without_the_recipe_s_server_timeout_cuts_a_quiet_stream(behind):
    s = behind("haproxy", haproxy_example(without=("timeout server",)), debian_haproxy_defaults(timeout_ms=1000))
    s.manager.wait_for_streams(1)
    s.manager.wait_for_connections(2, timeout=15)


def test_a_wall_display_comes_back_by_itself_through_haproxy(behind, velmora):
    s = behind("haproxy", haproxy_example(), debian_haproxy_defaults())
    page, direct = proxied_page(s.page_port, s.front_port)
    assert (page.status, page.body) == (200, direct.body)

    s.velmora.quit()
    assert s.velmora.wait() == 0
    down = fetch(s.front_port, "/", host="127.0.0.1")
    assert down.status == 503, down.status
    assert down.header("content-type") == "text/html; charset=utf-8"
    assert re.search(rb'<meta http-equiv="refresh" content="5">', down.body), down.body

    again = velmora("--port", str(s.page_port), "--log-path", "second.log", log_path="second.log")
    again.start().wait_listening()
    back = fetch(s.front_port, "/", host="127.0.0.1")
    assert back.status == 200 and b"Panel:" in back.body
    missing = fetch(s.front_port, "/favicon.ico", host="127.0.0.1")
    assert (missing.status, missing.body) == (404, b"")
