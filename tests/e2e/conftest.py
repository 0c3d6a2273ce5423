"""Fixtures and hooks of the end-to-end suite, on the harness in harness.py (which the tests
import). Under Wine (VELMORA_BIN naming velmora.exe) a test marked posix_only(reason) is
skipped with its reason, and each pytest worker has a Wine session of its own."""

import pytest

import harness
import wine

# The harness's names, still importable from here for tests written against this module.
from harness import (  # noqa: F401
    ROOT,
    BUILD,
    VELMORA,
    WINDOWS,
    EXE,
    SENDER_STANDIN,
    WINE_HOSTS,
    CONSOLE_HOST,
    PROCESS_ALIVE,
    TOOLS,
    MANAGER_SIM,
    ZENTAVO_SIM,
    VERSION,
    program,
    native_path,
    process_gone,
    ConsoleProgram,
    ANSI,
    LOG_LINE,
    assert_cannot_listen,
    free_port,
    closed_manager_url,
    Velmora,
    VelmoraStarter,
    escape,
    get_page,
    wait_page,
)


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "posix_only(reason): the test is about what Windows does not have; skipped under Wine with the reason")
    # With pytest-xdist, the workers run the tests; the process that hands them out starts nothing.
    distributing = getattr(config.option, "numprocesses", None) and not hasattr(config, "workerinput")
    if harness.WINDOWS and not distributing:
        config.wine_session = wine.WorkerSession()


def pytest_collection_modifyitems(config, items):
    if not harness.WINDOWS:
        return
    for item in items:
        marker = item.get_closest_marker("posix_only")
        if marker:
            item.add_marker(pytest.mark.skip(reason=f"POSIX only: {marker.args[0]}"))


def pytest_unconfigure(config):
    session = getattr(config, "wine_session", None)
    if session:
        session.close()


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
    """Factory for a velmora process with safe defaults (harness.VelmoraStarter)."""
    starter = VelmoraStarter(workdir, sender_dir)
    yield starter
    starter.close()
