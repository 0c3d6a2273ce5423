"""Checks of what only Windows has: the real velmora.exe under Wine, driven through the same
harness as the end-to-end tests (tests/e2e). scripts/test-windows.sh sets VELMORA_BIN to
velmora.exe (the helpers are found next to it in the build) and WINEPREFIX to a fresh prefix."""

import os
import sys
from pathlib import Path

import pytest

E2E = Path(__file__).resolve().parents[1] / "e2e"
sys.path.insert(0, str(E2E))

import harness  # noqa: E402  (from tests/e2e)


@pytest.fixture
def workdir(tmp_path):
    d = tmp_path / "work"
    d.mkdir()
    return d


@pytest.fixture
def sender_dir(tmp_path):
    d = tmp_path / "sender"
    d.mkdir()
    return d


@pytest.fixture
def velmora(workdir, sender_dir):
    """Factory for a velmora.exe process with the end-to-end suite's safe defaults, started the
    way WineVelmora below says."""
    starter = harness.VelmoraStarter(workdir, sender_dir)
    yield starter
    starter.close()


CONSOLE_HOST = harness.CONSOLE_HOST
VERSION = harness.VERSION
GUI_HOST = Path(os.environ.get("GUI_HOST", harness.BUILD / "tests" / "wine" / "gui_host.exe"))


def pytest_collection_modifyitems(config, items):
    if not str(harness.VELMORA).endswith(".exe"):
        pytest.exit("VELMORA_BIN must name velmora.exe: run scripts/test-wine-e2e.sh", returncode=4)


class WineVelmora(harness.Velmora):
    """velmora.exe started through Wine, which passes the exit status through. `host` names
    Windows programs that start velmora in turn (for example [GUI_HOST])."""

    host = []
    # Started the way each test says, not from the suite's console.
    from_console = False

    def command(self):
        return [*self.host, self.binary, *self.args]


harness.Velmora = WineVelmora


def wine_cmd(workdir, *command):
    """A command of Wine's cmd.exe in the folder: file operations as a Windows program does
    them, with Windows' sharing rules (a Linux rename would ignore them)."""
    return harness.subprocess.run(["wine", "cmd", "/c", *command], cwd=workdir, capture_output=True,
                                  timeout=60)
