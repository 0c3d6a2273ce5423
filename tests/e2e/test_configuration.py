"""Where the settings come from: flags, then the configuration file, then the defaults."""

import re

import pytest

from harness import free_port, native_path

CONFIG_LINE = re.compile(r'^config: Config \{ manager_url: "(.*)", panel_host: "(.*)", zentavo: "(.*)", '
                         r'port: (\d+), log_path: "(.*)" \}$')


def started_config(v):
    """Starts velmora, waits until it serves, stops it by the quit file, returns its config line."""
    v.start()
    v.wait_listening()
    line = v.wait_for_message(r"^config: ")
    v.quit()
    assert v.wait() == 0
    m = CONFIG_LINE.match(line)
    assert m, line
    return m.groups(), v.messages()


def test_defaults_without_file(velmora, workdir):
    port = free_port()
    v = velmora("--port", str(port), "--log-path", "-", log_path=None)
    v.start()
    v.wait_for_message(r"^web mirror listening on ", source="stderr")
    v.quit()
    assert v.wait() == 0
    messages = v.messages(v.stderr())
    assert "no config file found, using CLI flags and defaults" in messages
    line = next(m for m in messages if m.startswith("config: "))
    _, panel_host, _, got_port, log_path = CONFIG_LINE.match(line).groups()
    assert panel_host.endswith(":100")
    assert got_port == str(port)
    assert log_path == "-"


def test_search_order_and_precedence(velmora, workdir, tmp_path):
    conf = tmp_path / "conf"
    conf.mkdir()
    (conf / "velmora.hjson").write_text("# second place\npanel_host: from-conf-dir\n")
    (workdir / "velmora.hjson").mkdir()  # a directory is skipped
    v = velmora()
    groups, messages = started_config(v)
    assert groups[1] == "from-conf-dir"
    assert any(m.startswith(f"using config from {native_path('../conf/velmora.hjson')}") for m in messages)


def test_flag_beats_file_and_empty_values_count(velmora, workdir):
    (workdir / "velmora.hjson").write_text(
        "{\n  // comments everywhere\n  panel_host: file-host:100 # kept\n  zentavo: /nowhere/sender\n"
        "  log_path: elsewhere.log\n}\n")
    v = velmora("--panel-host=flag-host", "--zentavo=", defaults=True)
    groups, messages = started_config(v)
    manager_url, panel_host, zentavo, _, log_path = groups
    assert panel_host == "flag-host"
    assert zentavo == ""  # the empty flag wins over the file's sender path
    assert log_path == "velmora.log"  # the harness's flag wins over the file
    assert "using config from velmora.hjson" in messages


def test_text_form_escapes_backslashes_and_quotes(velmora, workdir):
    v = velmora("--panel-host", 'a"b\\c', defaults=True)
    groups, _ = started_config(v)
    assert groups[1] == 'a\\"b\\\\c'


def test_file_with_a_byte_order_mark_is_read(velmora, workdir):
    # As Windows PowerShell 5.1's Set-Content -Encoding UTF8 writes it: a mark, then CRLF lines.
    (workdir / "velmora.hjson").write_bytes("{\r\n  panel_host: bom-host:100\r\n}\r\n".encode("utf-8-sig"))
    v = velmora()
    groups, _ = started_config(v)
    assert groups[1] == "bom-host:100"


def test_error_after_a_byte_order_mark_keeps_its_position(velmora, workdir):
    (workdir / "velmora.hjson").write_bytes("port: 65536\r\n".encode("utf-8-sig"))
    v = velmora()
    assert v.run_to_end() == 1
    assert "found 65536 at line 1, column 7" in v.stderr()


@pytest.mark.parametrize("content, fragment", [
    ("port: 65536\n", "port"),
    ('port: "7785"\n', "port"),
    ("Port: 7785\n", "Port"),
    ("log-path: x\n", "log-path"),
    ("port: 1\nport: 2\n", "port"),
    ("[1, 2]\n", ""),
    ("{ panel_host: x\n", ""),
])
def test_bad_file_fails_start_up(velmora, workdir, content, fragment):
    (workdir / "velmora.hjson").write_text(content)
    v = velmora()
    assert v.run_to_end() == 1
    err = v.stderr()
    assert err.startswith("Error: cannot parse config file velmora.hjson\n\nCaused by:\n    "), err
    assert fragment in err.split("Caused by:")[1]
    assert not (workdir / "velmora.log").exists()


def test_missing_explicit_file_fails_without_search(velmora, workdir):
    (workdir / "velmora.hjson").write_text("port: 1\n")
    v = velmora("-c", "missing.hjson")
    assert v.run_to_end() == 1
    assert v.stderr().startswith("Error: cannot read config file missing.hjson\n\nCaused by:\n    ")
