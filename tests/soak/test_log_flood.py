"""A log flood on a slow disk: while flood threads log as fast as they can and the log file
takes a few hundred KiB/s, the feed, the status page and the panel carry on undisturbed, the log
queue drops the newest lines, and the counters velmora reports agree with the file.

The flood runs in velmora_log_flood (log_flood.cpp): the whole service plus the flood threads.
velmora logs to a regular file; when the flood starts, a FIFO read by SlowFifoReader takes that
file's place behind the log writer's descriptor, so the writer blocks in write() as on a disk
that cannot keep up. The log is what the file got before and the FIFO after. One run (about
20 s) serves every test here.
"""

import os
import re
import sys
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import List, Optional, Tuple

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))

import e2e_import  # noqa: E402,F401  (before anything from tests/e2e)
from harness import BUILD, LOG_LINE, SENDER_STANDIN, Velmora, free_port  # noqa: E402
from fake_manager import FakeManager  # noqa: E402
from fifo_reader import SlowFifoReader  # noqa: E402
from http_client import fetch  # noqa: E402
from panel_calls import pages, wait_pages  # noqa: E402

LOG_FLOOD = Path(os.environ.get("VELMORA_LOG_FLOOD", BUILD / "tests" / "soak" / "velmora_log_flood"))

QUEUE_CAPACITY = 128_000  # lines the log writer holds before it drops
DISK_RATE = 384 * 1024  # bytes/s the slow disk takes, between its pauses

QUEUE_FILL_LIMIT = 90.0  # the flood fills the queue within this, whatever the build
WATCH_SECONDS = 13.0  # two panel cycles (5 s each) and some
NEW_BOARD_EVERY = 1.0
PAGE_POLL = 0.05
FEED_LIMIT = 2.0  # a new board on the page within this
PAGE_LIMIT = 1.0  # every page request answered within this
PANEL_GAP_LIMIT = 7.5  # between two complete panel pages
PANEL_STALE_LIMIT = 2.0  # a pushed page shows the board current at most this long before
RECONNECT_LIMIT = 10.0  # the stream task waits 2 s between attempts

FLOOD_LINE = re.compile(r"^flood (\d+) (\d+)$")
FLOOD_LINE_BYTES = re.compile(rb" velmora: flood (\d+) (\d+)$")
# The writer's own line after lines the full queue dropped.
LOST_LINE = re.compile(r"^(\d+) log lines lost: the log writer's queue was full$")
FINAL_COUNTS = re.compile(r"^log lines: written (\d+) dropped (\d+) flood (\d+) status (-?\d+)$", re.M)
SHUTDOWN_LINES = ["quit file found, triggering shutdown", "shutting down", "panel loop stopped"]
# What the stream task logs when its stream ends under the flood and it reconnects.
RECONNECT_LINES = ("manager stream dropped, reconnecting: ", "connected to manager stream ")


def board(n):
    return {"queue": [{"id": "1", "plate": f"FLOOD {n}", "state": "production", "until_finished_s": 300}]}


def shows_on_page(body, n):
    return f"<td>FLOOD {n}</td>".encode() in body


def panel_board(page):
    """The board number a pushed panel page shows (-1 for anything else)."""
    m = re.fullmatch(r"1 FLOOD (\d+)", page[0])
    return int(m.group(1)) if m else -1


# Watching the service ---------------------------------------------------------------------------

@dataclass
class Watched:
    boards: List[Tuple[float, int]] = field(default_factory=list)  # (pushed at, board)
    feed_delays: List[Optional[float]] = field(default_factory=list)  # None: not shown in time
    page_latencies: List[float] = field(default_factory=list)
    panel_pages: List[Tuple[float, int]] = field(default_factory=list)  # (seen at, board shown)

    def board_at(self, moment):
        """The newest board pushed at or before the moment."""
        return max((n for pushed, n in self.boards if pushed <= moment), default=0)


def watch_service(manager, port, sender_dir, seconds, last_board):
    """Pushes a new board every NEW_BOARD_EVERY seconds for the given time and follows the page
    (until each board shows, at most FEED_LIMIT) and the panel."""
    watched = Watched()
    known_pages = len(pages(sender_dir))
    end = time.monotonic() + seconds
    n = last_board
    while time.monotonic() < end:
        n += 1
        pushed_at = time.monotonic()
        manager.push_event(board(n))
        watched.boards.append((pushed_at, n))
        delay = None
        while time.monotonic() < pushed_at + (NEW_BOARD_EVERY if delay is not None else FEED_LIMIT):
            asked = time.monotonic()
            body = fetch(port, "/").body
            answered = time.monotonic()
            watched.page_latencies.append(answered - asked)
            if delay is None and shows_on_page(body, n):
                delay = answered - pushed_at
            complete = pages(sender_dir)
            watched.panel_pages += [(answered, panel_board(page)) for page in complete[known_pages:]]
            known_pages = len(complete)
            time.sleep(PAGE_POLL)
        watched.feed_delays.append(delay)
    return watched


# Reading the log --------------------------------------------------------------------------------

class FloodSequences:
    """Each flood thread's sequence numbers, fed in file order: they must increase."""

    def __init__(self):
        self.last = {}

    def follows_a_drop(self, thread, seq):
        previous = self.last.get(thread, -1)
        assert seq > previous, f"flood thread {thread}: {seq} after {previous}"
        self.last[thread] = seq
        return seq != previous + 1


class DropSpotter:
    """A predicate over raw log lines, fed in order: true at the first flood line that follows a
    dropped one."""

    def __init__(self):
        self.sequences = FloodSequences()

    def __call__(self, line):
        m = FLOOD_LINE_BYTES.search(line)
        return bool(m) and self.sequences.follows_a_drop(int(m.group(1)), int(m.group(2)))


@dataclass(repr=False)
class LogFile:
    """The log as the slow disk received it."""
    messages: List[str]  # every whole line's message, in file order
    torn: List[bytes]  # lines that are not one whole log line
    flood: List[Tuple[int, int, int]]  # (position in messages, thread, sequence number)
    lost: List[int]  # the counts of the writer's "N log lines lost" lines, which messages leaves out

    @classmethod
    def parse(cls, lines):
        log = cls([], [], [], [])
        for raw in lines:
            m = LOG_LINE.match(raw.decode("utf-8", "replace"))
            if not m:
                log.torn.append(raw)
                continue
            lost = LOST_LINE.match(m.group(2))
            if lost:
                log.lost.append(int(lost.group(1)))
                continue
            f = FLOOD_LINE.match(m.group(2))
            if f:
                log.flood.append((len(log.messages), int(f.group(1)), int(f.group(2))))
            log.messages.append(m.group(2))
        return log

    def own_messages(self, start=0, end=None):
        return [m for m in self.messages[start:end] if not FLOOD_LINE.match(m)]

    def after_drops(self):
        """Positions of the flood lines that follow a dropped one of their thread."""
        sequences = FloodSequences()
        return [position for position, thread, seq in self.flood if sequences.follows_a_drop(thread, seq)]

    def in_flood(self):
        """velmora's own messages logged while the flood ran (before the quit file was seen)."""
        quit_seen = self.messages.index(SHUTDOWN_LINES[0]) if SHUTDOWN_LINES[0] in self.messages else None
        return self.own_messages(self.flood[0][0], quit_seen)


# The run ----------------------------------------------------------------------------------------

@dataclass(repr=False)
class FloodRun:
    own_before_flood: List[str]  # what the disk had received when the flood started
    watched: Watched  # during the flood on the slow disk
    reconnect_seconds: Optional[float]  # None: no new stream within RECONNECT_LIMIT
    after_reconnect: Watched
    flood_seconds: float
    exit_code: int
    stdout: str
    lines: List[bytes]
    log: LogFile
    disk_bytes: int

    def counts(self):
        """written, dropped, flood lines and run's status, as velmora_log_flood printed them."""
        m = FINAL_COUNTS.search(self.stdout)
        assert m, self.stdout
        return tuple(map(int, m.groups()))


def wait_stdout(v, pattern, timeout):
    return v.wait_for(lambda: re.search(pattern, v.stdout(), re.M), timeout=timeout, what=f"stdout /{pattern}/")


def time_reconnect(manager):
    ended = time.monotonic()
    manager.close_streams()
    try:
        manager.wait_for_connections(2, timeout=RECONNECT_LIMIT)
        manager.wait_for_streams(1, timeout=RECONNECT_LIMIT)
    except TimeoutError:
        return None
    return time.monotonic() - ended


def file_lines(path):
    return path.read_bytes().splitlines() if path.exists() else []


def flood_velmora(v, manager, disk, log, sender_dir, port):
    for started in (b" velmora: web mirror listening on ", b" velmora: connected to manager stream "):
        v.wait_for(lambda: any(started in line for line in file_lines(log)), timeout=15, what=started.decode())
    wait_pages(sender_dir, 1, timeout=15, proc=v.proc)
    own_before_flood = [LOG_LINE.match(line.decode()).group(2) for line in file_lines(log)]

    (v.workdir / "flood-start").write_text("")
    wait_stdout(v, r"^flood started$", timeout=5)
    flood_started = time.monotonic()
    # How soon depends on how fast the build logs (a TSan build several times slower); what is
    # watched is the service with the queue full.
    wait_stdout(v, r"^flood filled the queue$", timeout=QUEUE_FILL_LIMIT)
    watched = watch_service(manager, port, sender_dir, WATCH_SECONDS, last_board=0)

    # The stream task logs into the full queue: its stream ends and it reconnects.
    manager.set_greeting(b"")
    reconnect_seconds = time_reconnect(manager)
    after_reconnect = watch_service(manager, port, sender_dir, 2 * NEW_BOARD_EVERY, watched.boards[-1][1])

    # The disk gets fast again while the flood goes on: the writer gets through what it held
    # when the queue filled, and takes new lines again, past the ones it dropped meanwhile.
    disk.unthrottle()
    try:
        disk.wait_for_line(DropSpotter(), timeout=30)
    except TimeoutError:
        pass  # the checks tell what is missing
    (v.workdir / "flood-stop").write_text("")
    wait_stdout(v, r"^flood stopped: ", timeout=10)
    flood_seconds = time.monotonic() - flood_started
    disk.wait_quiet(1.0, timeout=30)

    v.quit()
    exit_code = v.wait(timeout=30)
    disk.wait_eof(timeout=10)
    lines = file_lines(log) + disk.lines()
    return FloodRun(own_before_flood, watched, reconnect_seconds, after_reconnect, flood_seconds, exit_code,
                    v.stdout(), lines, LogFile.parse(lines), disk.bytes_read)


def print_figures(run):
    written, dropped, flood_lines, _ = run.counts()
    latencies = sorted(run.watched.page_latencies + run.after_reconnect.page_latencies)
    delays = [d for d in run.watched.feed_delays + run.after_reconnect.feed_delays if d is not None]
    print(f"\nlog flood: {flood_lines} lines in {run.flood_seconds:.1f} s ({flood_lines / run.flood_seconds:.0f}/s); "
          f"written {written}, dropped {dropped}; lines after a drop at {run.log.after_drops()}; "
          f"disk took {run.disk_bytes} bytes; page: {len(latencies)} requests, "
          f"median {latencies[len(latencies) // 2] * 1000:.1f} ms, max {latencies[-1] * 1000:.1f} ms; "
          f"board to page max {max(delays) * 1000:.0f} ms; panel pages {len(run.watched.panel_pages)}; "
          f"reconnect after {run.reconnect_seconds and round(run.reconnect_seconds, 1)} s; "
          f"own lines kept in the flood {run.log.in_flood()}")


@pytest.fixture(scope="module")
def flood_run(tmp_path_factory):
    root = tmp_path_factory.mktemp("log_flood")
    workdir, sender_dir = root / "work", root / "sender"
    workdir.mkdir()
    sender_dir.mkdir()
    log = root / "velmora.log"
    with FakeManager() as manager, SlowFifoReader(root / "disk.fifo", rate=DISK_RATE) as disk:
        manager.set_greeting_event(board(0))
        port = free_port()
        v = Velmora(workdir, ["--manager-url", manager.url, "--zentavo", str(SENDER_STANDIN), "--port", str(port),
                              "--log-path", str(log)],
                    env={"SENDER_STANDIN_DIR": str(sender_dir), "VELMORA_FLOOD_DISK": str(disk.path),
                         "VELMORA_FLOOD_LOG": str(log),
                         # The FIFO behind the log's descriptor is not the file at its path: without
                         # this velmora would soon open the path anew and leave the slow disk.
                         "VELMORA_TEST_LOG_CHECK_MS": "86400000"},
                    binary=LOG_FLOOD, log_path=None)
        # Every flood line goes to standard error too, synchronously: hundreds of MB in seconds.
        v.stderr_path = Path(os.devnull)
        try:
            run = flood_velmora(v.start(), manager, disk, log, sender_dir, port)
        finally:
            v.kill()
    print_figures(run)
    return run


# The checks -------------------------------------------------------------------------------------

def test_feed_page_and_panel_carry_on_through_the_flood(flood_run):
    watched = flood_run.watched
    assert len(watched.feed_delays) >= 10 and None not in watched.feed_delays, watched.feed_delays
    assert len(watched.page_latencies) >= 100 and max(watched.page_latencies) < PAGE_LIMIT

    # A complete page about every 5 s, each showing the board of its time.
    seen = [watched.boards[0][0]] + [at for at, _ in watched.panel_pages]
    assert len(watched.panel_pages) >= 2, watched.panel_pages
    assert max(b - a for a, b in zip(seen, seen[1:])) < PANEL_GAP_LIMIT, watched.panel_pages
    for at, shown in watched.panel_pages:
        assert watched.board_at(at - PANEL_STALE_LIMIT) <= shown <= watched.board_at(at), (at, shown, watched.boards)


def test_a_task_logging_into_the_full_queue_is_not_held_up(flood_run):
    assert flood_run.reconnect_seconds is not None, "the stream task did not reconnect"
    after = flood_run.after_reconnect
    assert after.feed_delays and None not in after.feed_delays, after.feed_delays
    assert max(after.page_latencies) < PAGE_LIMIT
    assert all(m.startswith(RECONNECT_LINES) for m in flood_run.log.in_flood()), flood_run.log.in_flood()


def test_the_newest_lines_are_dropped(flood_run):
    log = flood_run.log
    _, dropped, _, _ = flood_run.counts()
    assert dropped > 0, "the flood never filled the queue"

    # Drops start only once the queue holds its capacity: every line before the first one
    # logged after a drop made it, from each thread's first line on; later ones are missing.
    after_drops = log.after_drops()
    assert after_drops, "no flood line is missing from the file"
    assert after_drops[0] >= QUEUE_CAPACITY
    threads = {thread for _, thread, _ in log.flood}
    assert {thread for _, thread, seq in log.flood if seq == 0} == threads

    # velmora's own lines from before the flood and from after it are all there.
    assert log.own_messages(0, log.flood[0][0]) == flood_run.own_before_flood
    after_flood = log.own_messages(log.flood[-1][0] + 1)
    assert [m for m in after_flood if m in SHUTDOWN_LINES] == SHUTDOWN_LINES, after_flood


def test_counters_agree_with_the_file(flood_run):
    written, dropped, flood_lines, status = flood_run.counts()
    assert flood_run.exit_code == 0 and status == 0
    assert flood_run.log.torn == []
    assert written == len(flood_run.lines) - len(flood_run.log.lost)
    # The writer told every line the full queue dropped, in the file.
    assert sum(flood_run.log.lost) == dropped > 0, (flood_run.log.lost, dropped)
    # Every line logged is in the file or counted as dropped: the flood's and the stream task's.
    own_dropped = dropped - (flood_lines - len(flood_run.log.flood))
    assert own_dropped + len(flood_run.log.in_flood()) == len(RECONNECT_LINES), (own_dropped, flood_run.log.in_flood())
