"""The absolute places velmora looks in (/ostrel/...) are, on Windows, at the root of the current
drive: here a drive of the test's own, which Wine maps to a temporary folder."""

import os
from contextlib import contextmanager

import pytest

from conftest import harness

DRIVE = "y:"


@contextmanager
def drive(prefix, root):
    """Drive Y: for the Wine session, with root as its root folder."""
    link = prefix / "dosdevices" / DRIVE
    assert not link.exists(), f"{link} is taken"
    link.symlink_to(root)
    try:
        yield
    finally:
        link.unlink()


@pytest.fixture
def drive_root(workdir):
    """The root of the drive on which velmora's working directory lies."""
    root = workdir.parent
    with drive(harness.wine.base_prefix(), root):
        yield root


def test_config_and_log_defaults_are_on_the_current_drive(velmora, drive_root, workdir):
    (drive_root / "ostrel" / "conf").mkdir(parents=True)
    (drive_root / "ostrel" / "conf" / "velmora.hjson").write_text("panel_host: from-drive-root\n")
    (drive_root / "ostrel" / "log").mkdir()
    v = velmora(log_path=None).start()
    v.wait_for_message(r"^web mirror listening on ", source="stderr")
    v.quit()
    assert v.wait(30) == 0
    messages = v.messages(v.stderr())
    assert "using config from \\ostrel\\conf\\velmora.hjson" in messages, messages
    assert any(m.startswith('config: Config { manager_url: "') and 'panel_host: "from-drive-root"' in m
               for m in messages), messages
    logged = (drive_root / "ostrel" / "log" / "velmora.log").read_text()
    assert v.messages(logged) == messages
    assert sorted(os.listdir(workdir)) == ["stderr.txt", "stdout.txt"]
