"""The command line as a user meets it: help, version, and every kind of usage error."""

import subprocess

import pytest

from harness import VELMORA, VERSION, Velmora, program


# The usage line names the program's file (velmora.exe on Windows).
USAGE = f"Usage: {VELMORA.name} [OPTIONS]"


def run(workdir, *args):
    v = Velmora(workdir, args, log_path=None)
    status = v.run_to_end()
    return status, v.stdout(), v.stderr()


def test_help_lists_every_option_with_defaults(workdir):
    status, out, err = run(workdir, "--help")
    assert status == 0
    assert err == ""
    lines = out.splitlines()
    assert lines[0] == "velmora \u2014 LED queue display driver for the concrete plant"
    assert USAGE in out
    assert "Options:" in out
    for text in ["-c, --config <FILE>", "--manager-url <MANAGER_URL>", "--panel-host <PANEL_HOST>",
                 "--zentavo <ZENTAVO>", "--port <PORT>", "--log-path <LOG_PATH>", "-h, --help", "-V, --version",
                 "[default: http://127.0.0.1:7779/stream]", "[default: 7785]",
                 "[default: /ostrel/log/velmora.log]", ":100]", "Print help", "Print version"]:
        assert text in out, text


@pytest.mark.parametrize("flag", ["-V", "--version"])
def test_version(workdir, flag):
    assert run(workdir, flag) == (0, f"velmora {VERSION}\n", "")


@pytest.mark.parametrize("args", [
    ["--no-such-option"],
    ["--port"],
    ["--port", "0x10"],
    ["--port", " 80"],
    ["--port", "65536"],
    ["--port", "-1"],
    ["--port", ""],
    ["--port", "1", "--port", "2"],
    ["--log-path", "a", "--log-path", "b"],
    ["stray-argument"],
])
def test_usage_errors_exit_2_with_usage_line(workdir, args):
    status, out, err = run(workdir, *args)
    assert status == 2, (args, out, err)
    assert out == ""
    assert USAGE in err


@pytest.mark.posix_only(
    "arguments are bytes only on POSIX; Windows passes UTF-16, and Wine turns undecodable bytes into U+FFFD "
    "before velmora sees them")
def test_argument_that_is_not_text_is_a_usage_error(workdir):
    proc = subprocess.run(program(VELMORA, "--panel-host", b"\xff\xfe"), cwd=workdir, capture_output=True, timeout=20)
    assert proc.returncode == 2
    assert USAGE.encode() in proc.stderr
