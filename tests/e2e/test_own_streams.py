"""velmora in a hostile surrounding: a reader of its standard error that goes away, standard
descriptors closed at start, tight resource limits, and log paths that name no regular file.
Each case starts the real binary the way a shell, a service wrapper or a log collector would."""

import errno
import os
import re
import resource
import subprocess
import time
from pathlib import Path

import pytest

from fake_manager import FakeManager
from harness import LOG_LINE, VELMORA
from http_client import fetch
from panel_calls import pages, wait_pages

BLANK = ["", "", "", ""]
MiB = 1024 * 1024


def port_of(v):
    return int(v.args[v.args.index("--port") + 1])


def assert_serves_the_page(v):
    assert fetch(port_of(v), "/").status == 200


def quit_cleanly(v, sender_dir, stop="quit"):
    """Stops velmora and checks the orderly end: exit 0 and the closing page on the panel."""
    if stop == "quit":
        v.quit()
    else:
        v.interrupt()
    assert v.wait() == 0
    assert "outro page pushed" in v.messages()
    assert pages(sender_dir)[-1] == BLANK


def test_a_reader_of_stderr_that_goes_away_costs_only_its_lines(velmora, sender_dir):
    with FakeManager() as manager:
        v = velmora("--manager-url", manager.url).start(stderr=subprocess.PIPE)
        # As `velmora 2>&1 | head -1` does: one line read, then the reader is gone.
        assert v.proc.stderr.readline()
        v.proc.stderr.close()
        v.wait_listening()
        manager.wait_for_streams(1)

        # The dropped stream is a line for stderr, and so is each line of the shutdown.
        manager.close_streams()
        v.wait_for_message(r"^manager stream dropped, reconnecting: ")
        manager.wait_for_streams(1)
        assert_serves_the_page(v)
        quit_cleanly(v, sender_dir)


def full_pipe():
    """A pipe with no room left, as one is when its reader has stopped reading: (read end, write
    end). It is filled through an open file description of its own, so that the one velmora gets
    stays blocking, as a shell's pipe is."""
    read_end, write_end = os.pipe()
    filler = os.open(f"/proc/self/fd/{write_end}", os.O_WRONLY | os.O_NONBLOCK)
    try:
        for chunk in (b"x" * 4096, b"x"):
            try:
                while True:
                    os.write(filler, chunk)
            except BlockingIOError:
                pass
    finally:
        os.close(filler)
    return read_end, write_end


def test_a_reader_of_stderr_that_never_reads_holds_up_nothing(velmora, sender_dir):
    read_end, write_end = full_pipe()
    try:
        v = velmora().start(stderr=write_end)
        os.close(write_end)
        write_end = None
        # Every line for stderr meets the full pipe; the service, the page, the panel and the
        # quit file go on regardless, and the exit does not wait for the reader for long.
        v.wait_listening()
        assert_serves_the_page(v)
        wait_pages(sender_dir, 1, proc=v.proc)
        quit_cleanly(v, sender_dir)
        assert "shutting down" in v.messages()
    finally:
        os.close(read_end)
        if write_end is not None:
            os.close(write_end)


def closing(*fds):
    def close():
        for fd in fds:
            os.close(fd)

    return close


@pytest.mark.posix_only(
    "POSIX descriptors 0 to 2, read back in /proc; Windows has standard handles instead, and a start without any "
    "is tests/wine's Ctrl-C check without standard handles")
@pytest.mark.parametrize("closed", [(2,), (0, 1, 2)], ids=["stderr", "stdin-stdout-stderr"])
def test_closed_standard_descriptors_are_taken_by_the_null_device(velmora, sender_dir, closed):
    v = velmora().start(preexec_fn=closing(*closed))
    v.wait_listening()
    for fd in closed:
        assert os.readlink(f"/proc/{v.proc.pid}/fd/{fd}") == os.devnull
    assert_serves_the_page(v)
    quit_cleanly(v, sender_dir)

    text = v.log_text()
    assert "\x1b[" not in text
    lines = text.splitlines()
    assert lines and all(LOG_LINE.match(line) for line in lines), lines
    # A line written twice (once through a log file on descriptor 2) repeats its time stamp.
    assert len(set(lines)) == len(lines)


def sanitized(binary):
    data = Path(binary).read_bytes()
    return b"__asan_init" in data or b"__tsan_init" in data


def loaded_size(pid):
    """Bytes of the program and its libraries as mapped: about what it needs to reach main."""
    total = 0
    for line in Path(f"/proc/{pid}/maps").read_text().splitlines():
        fields = line.split()
        if len(fields) >= 6 and fields[5].startswith("/"):
            start, end = (int(x, 16) for x in fields[0].split("-"))
            total += end - start
    return total


def address_space_limit(limit):
    def apply():
        # Thread stacks take the stack limit's size; fixed here so the table means the same
        # in every surrounding.
        _, hard = resource.getrlimit(resource.RLIMIT_STACK)
        stack = 8 * MiB if hard == resource.RLIM_INFINITY else min(8 * MiB, hard)
        resource.setrlimit(resource.RLIMIT_STACK, (stack, hard))
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

    return apply


def outcome_under(v, limit, sender_dir):
    """("failed", status, stderr) when velmora ended by itself; ("served", status, stderr) when
    it started, served the page and was stopped by the quit file."""
    v.start(preexec_fn=address_space_limit(limit))
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline:
        if v.proc.poll() is not None:
            return ("failed", v.proc.returncode, v.stderr())
        if "web mirror listening on [::]:" + str(port_of(v)) in v.stderr():
            assert_serves_the_page(v)
            v.quit()
            return ("served", v.wait(), v.stderr())
        time.sleep(0.05)
    v.kill()
    return ("hung", None, v.stderr())


# Above what the program needs to reach main: the low ones leave less room than the runtime's
# threads need with a single processor (four stacks of 8 MiB), the high ones plenty.
EXTRA_MIB = [6, 14, 22, 256, 1024]
RUNTIME_FAILED = re.compile(r"Failed building the Runtime: [^\[\]\n]+\n")


@pytest.mark.posix_only(
    "a POSIX address-space limit (RLIMIT_AS), set against the process's map in /proc; under such a limit Wine "
    "itself aborts while reserving its own address space, before velmora.exe runs")
@pytest.mark.skipif(sanitized(VELMORA), reason="sanitizers reserve more address space than any limit here")
def test_tight_address_space_ends_in_a_start_or_the_runtime_failure(velmora, sender_dir):
    probe = velmora().start()
    probe.wait_listening()
    loaded = loaded_size(probe.proc.pid)
    quit_cleanly(probe, sender_dir)

    outcomes = {}
    for extra in EXTRA_MIB:
        v = velmora("--log-path", "-", log_path=None)
        outcomes[extra] = outcome_under(v, loaded + extra * MiB, sender_dir)

    for extra, (kind, status, err) in outcomes.items():
        if kind == "failed":
            assert status == 101 and RUNTIME_FAILED.fullmatch(err), (extra, status, err)
        else:
            assert (kind, status) == ("served", 0), (extra, kind, status, err)
    kinds = [kind for kind, _, _ in outcomes.values()]
    assert "failed" in kinds and "served" in kinds, outcomes


def fifo(reader):
    def make(workdir):
        path = workdir / "velmora.fifo"
        os.mkfifo(path)
        return "velmora.fifo", os.open(path, os.O_RDONLY | os.O_NONBLOCK) if reader else None

    return make


def null_device(workdir):
    return os.devnull, None


def directory(workdir):
    (workdir / "logs").mkdir()
    return "logs", None


NOT_REGULAR = "not a regular file"


@pytest.mark.parametrize(
    "make, reason, stop",
    [
        (fifo(reader=False), NOT_REGULAR, "ctrl-c"),
        (fifo(reader=True), NOT_REGULAR, "quit"),
        (null_device, NOT_REGULAR, "quit"),
        (directory, os.strerror(errno.EISDIR), "quit"),
    ],
    ids=["fifo-without-reader", "fifo-with-reader", "null-device", "directory"],
)
def test_a_log_path_that_is_no_regular_file_warns_and_logs_to_stderr(velmora, workdir, sender_dir, make, reason, stop):
    log_path, reader = make(workdir)
    try:
        v = velmora("--log-path", log_path, log_path=None).start()
        v.wait_listening()
        assert v.stderr().splitlines()[0] == f"warning: file logging disabled ({reason}); using stderr only"
        quit_cleanly(v, sender_dir, stop)
        if reader is not None:
            assert os.read(reader, 65536) == b""
    finally:
        if reader is not None:
            os.close(reader)
