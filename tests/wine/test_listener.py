"""velmora.exe's listener under Wine: dual-stack, bound again at once by a restart, and kept to
itself while it listens (SO_EXCLUSIVEADDRUSE)."""

from conftest import harness
from http_client import fetch
from restarts import restart_with_a_kept_alive_client


def test_restart_on_the_same_port_while_closed_connections_wait(velmora):
    restart_with_a_kept_alive_client(velmora, harness.free_port(), timeout=30)


def test_a_second_velmora_on_the_same_port_fails_start_up(velmora, tmp_path):
    port = harness.free_port()
    first = velmora("--port", str(port)).start()
    first.wait_listening(timeout=30)
    elsewhere = tmp_path / "second"
    elsewhere.mkdir()
    second = harness.Velmora(elsewhere, first.args, env=first.env)
    assert second.run_to_end(30) == 1
    err = second.stderr()
    # The cause is the system's text for a port held exclusively, which Wine words its own way.
    assert err[err.index("Error: "):].startswith(f"Error: cannot listen on [::]:{port}\n\nCaused by:\n    "), err
    # The first one still has the port, for IPv4 and IPv6 clients alike.
    for host in ("::1", "127.0.0.1"):
        assert fetch(port, "/", host=host).status == 200
    first.quit()
    assert first.wait(30) == 0
