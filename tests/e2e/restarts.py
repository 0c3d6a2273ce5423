"""A stop and an immediate restart on the same port while a browser holds the page open, shared
by the Linux suite and the Wine suite (whose sockets are Linux sockets too)."""

from pathlib import Path

from http_client import Connection, fetch

TIME_WAIT = "06"


def in_time_wait(port):
    """Whether any TCP connection on the local port sits in TIME-WAIT (from /proc/net)."""
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        for line in Path(table).read_text().splitlines()[1:]:
            fields = line.split()
            if int(fields[1].rsplit(":", 1)[1], 16) == port and fields[3] == TIME_WAIT:
                return True
    return False


def restart_with_a_kept_alive_client(velmora, port, timeout=15):
    """Runs velmora on the port, serves a kept-alive client, stops it with the quit file and
    starts another run at once, which must bind the port and serve."""
    first = velmora("--port", str(port)).start()
    first.wait_listening(timeout)
    with Connection(port) as browser:
        for _ in range(2):
            browser.send_request("GET", "/")
            assert browser.read_response().status == 200
        first.quit()
        assert first.wait(timeout) == 0
        assert browser.closed_by_server(timeout=5)
    assert in_time_wait(port), "no connection waits in TIME-WAIT: the restart would prove nothing"

    second = velmora("--port", str(port), "--log-path", "second.log", log_path="second.log").start()
    second.wait_listening(timeout)
    assert fetch(port, "/").status == 200
    assert fetch(port, "/", host="127.0.0.1").status == 200
    second.quit()
    assert second.wait(timeout) == 0
