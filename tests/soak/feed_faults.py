"""The manager's side of the soak: valid board feeds with a changing marker, checked on the status
page, and between them the faults of a manager (crash and restart, bad events, stalls, streams
cut in the middle of an event)."""

import json
import random
import time
from dataclasses import dataclass, field
from typing import Callable, Dict, List, Optional

from http_client import fetch
from manager_process import ManagerProcess

STATES = ["production", "ready", "waiting", "delete"]
BAD_EVENTS = {
    "bad_json": [
        b'data: {"queue": [\n\n',
        b"data: not json\n\n",
        b'data: {"queue": []} trailing\n\n',
        b'data: {"queue": [{"id": "1",}]}\n\n',
    ],
    "bad_shape": [
        b'data: {"queue": null}\n\n',
        b'data: {"queue": [{"id": 17}]}\n\n',
        b"data: [1, 2, 3]\n\n",
        b"data: {}\n\n",
        b'data: {"queue": [{"id": "1", "until_finished_s": "60"}]}\n\n',
        b'data: {"queue": [], "plant": 5}\n\n',
    ],
    "bad_utf8": [
        b'data: {"queue": [{"id": "1", "plate": "\xff\xfe"}]}\n\n',
        b'data: {"queue": [{"id": "\xc3"}]}\n\n',
        b'data: {"queue": [{"id": "1", "plate": "\xed\xa0\x80"}]}\n\n',  # a surrogate
    ],
}
# Events without data and comments: read and ignored, the stream stays up.
NOISE = b": keep-alive\n\nevent: ping\nid: 7\n\nretry: 100\n\ndata:\n\n"
CUT_EVENT = b'data: {"queue": [{"id": "1", "plate": "CUT'
SEEN_TIMEOUT = 8.0       # a reconnect (2 s back-off) plus the greeting, with room to spare
RECONNECT_TIMEOUT = 10.0
RECONNECT_LIMIT = 3.0    # the back-off is 2 s; slower than this after a restart fails the run


@dataclass
class Board:
    """One valid feed; `plates` are the rows the page must show, in order."""
    marker: int
    feed: dict
    plates: List[str]


def make_board(marker: int, rng: random.Random) -> Board:
    orders, plates = [], []
    for i in range(rng.randint(1, 9)):
        state = rng.choice(STATES) if i else "production"  # the marker row is always visible
        plate = f"M{marker:06d}" if i == 0 else f"{rng.choice('ABCEHKLMPSTUZ')}{rng.randint(1, 9999)} {i}"
        orders.append({"id": str(i + 1), "plate": plate, "state": state,
                       "until_finished_s": rng.choice([None, 0, 45, 300, 1200])})
        if state != "delete":
            plates.append(plate)
    feed = {"queue": orders, "plant": {"running": rng.choice([True, False, None])}}
    return Board(marker, feed, plates)


def page_shows(port: int, board: Board) -> bool:
    r = fetch(port, "/")
    return r.status == 200 and all(f"<td>{p}</td>".encode() in r.body for p in board.plates)


@dataclass
class FeedStats:
    restarts: int = 0
    restart_reconnects: List[float] = field(default_factory=list)
    drop_reconnects: List[float] = field(default_factory=list)
    faults: Dict[str, int] = field(default_factory=dict)
    sent: int = 0            # valid events sent, bursts included
    checked: int = 0         # valid events whose arrival on the page was awaited
    applied: int = 0         # of those, seen on the page within SEEN_TIMEOUT
    slowest_seen: float = 0.0
    longest_stall: float = 0.0


class FeedFaults:
    """Plays valid feeds and manager faults in shuffled rounds until a deadline. `check` is
    called before every step and raises when velmora is gone; `fail` records a failed check."""

    FAULTS = ("restart", "bad_json", "bad_shape", "bad_utf8", "stall", "cut_mid_event",
              "end_mid_event", "burst", "pieces", "noise")

    def __init__(self, manager: ManagerProcess, web_port: int, rng: random.Random,
                 check: Callable[[], None], fail: Callable[[str], None],
                 down=(0.3, 6.0), stall=(3.0, 20.0)):
        self.manager = manager
        self.web_port = web_port
        self.stats = FeedStats()
        self.board = make_board(0, rng)
        self._rng = rng
        self._check = check
        self._fail = fail
        self._down_range = down
        self._stall_range = stall

    # Valid feeds -------------------------------------------------------------------------

    def next_board(self) -> Board:
        self.board = make_board(self.board.marker + 1, self._rng)
        return self.board

    def send_and_check(self) -> Optional[float]:
        """Sends a new board; gives the seconds until the page showed it, None if it did not."""
        board = self.next_board()
        self.manager.send_feed(board.feed)
        self.stats.sent += 1
        return self.await_page(board)

    def await_page(self, board: Board) -> Optional[float]:
        self.stats.checked += 1
        start = time.monotonic()
        while time.monotonic() - start < SEEN_TIMEOUT:
            self._check()
            if page_shows(self.web_port, board):
                took = time.monotonic() - start
                self.stats.applied += 1
                self.stats.slowest_seen = max(self.stats.slowest_seen, took)
                return took
            time.sleep(0.1)
        self._fail(f"feed not followed: board {board.marker} not on the page within {SEEN_TIMEOUT} s")
        return None

    # The run -----------------------------------------------------------------------------

    def warm_up(self, until: float) -> None:
        while time.monotonic() < until:
            self.send_and_check()
            time.sleep(self._rng.uniform(0.5, 2.0))

    def run(self, until: float) -> None:
        """Whole rounds, at least one: a round begun before the deadline is played to its end,
        so that every kind of fault comes up as often as the others."""
        deck: List[str] = []
        rounds = 0
        while deck or rounds == 0 or time.monotonic() < until:
            self._check()
            if not deck:
                deck = list(self.FAULTS)
                self._rng.shuffle(deck)
                rounds += 1
            kind = deck.pop()
            getattr(self, f"_{kind}")()
            self.stats.faults[kind] = self.stats.faults.get(kind, 0) + 1
            for _ in range(self._rng.randint(1, 3)):
                self.send_and_check()
                time.sleep(self._rng.uniform(0.2, 1.5))

    # Faults ------------------------------------------------------------------------------

    def _restart(self) -> None:
        self.manager.kill()
        time.sleep(self._rng.uniform(*self._down_range))
        listening = self.manager.start(greeting=self.board.feed)
        self.stats.restarts += 1
        reconnected = self.manager.wait_stream_request(listening, RECONNECT_TIMEOUT)
        if reconnected is None:
            self._fail(f"no stream request within {RECONNECT_TIMEOUT} s of the manager's restart")
            return
        took = reconnected - listening
        self.stats.restart_reconnects.append(took)
        if took > RECONNECT_LIMIT:
            self._fail(f"reconnect after a manager restart took {took:.2f} s (limit {RECONNECT_LIMIT} s)")

    def _dropped(self, since: float, what: str) -> None:
        """velmora must drop the stream and ask again after its back-off."""
        again = self.manager.wait_stream_request(since, RECONNECT_TIMEOUT)
        if again is None:
            self._fail(f"no new stream request within {RECONNECT_TIMEOUT} s after {what}")
        else:
            self.stats.drop_reconnects.append(again - since)

    def bad_event(self, kind: str) -> None:
        payload = self._rng.choice(BAD_EVENTS[kind])
        since = time.monotonic()
        self.manager.send_raw(payload)
        self._dropped(since, f"the bad event {payload[:60]!r}")

    def _bad_json(self) -> None:
        self.bad_event("bad_json")

    def _bad_shape(self) -> None:
        self.bad_event("bad_shape")

    def _bad_utf8(self) -> None:
        self.bad_event("bad_utf8")

    def _stall(self) -> None:
        """The stream stays open and carries nothing; velmora must keep it."""
        before = self.manager.stream_requests
        seconds = self._rng.uniform(*self._stall_range)
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            self._check()
            time.sleep(min(1.0, max(0.0, end - time.monotonic())))
        self.stats.longest_stall = max(self.stats.longest_stall, seconds)
        if self.manager.stream_requests != before:
            self._fail(f"velmora asked for a new stream during a {seconds:.1f} s stall")

    def _cut_mid_event(self) -> None:
        self._end_streams_inside_an_event(clean=False)

    def _end_mid_event(self) -> None:
        self._end_streams_inside_an_event(clean=True)

    def _end_streams_inside_an_event(self, clean: bool) -> None:
        since = time.monotonic()
        self.manager.send_raw(CUT_EVENT)
        time.sleep(self._rng.uniform(0.05, 1.0))
        self.manager.close_streams(clean=clean)
        self._dropped(since, "a stream ended inside an event" if clean else "a stream cut inside an event")

    def _burst(self) -> None:
        """Feeds faster than anyone reads them; only the last must show."""
        for _ in range(self._rng.randint(5, 20)):
            self.manager.send_feed(self.next_board().feed)
            self.stats.sent += 1
            time.sleep(self._rng.uniform(0, 0.02))
        self.await_page(self.board)

    def _pieces(self) -> None:
        """One feed in several chunks, with pauses between them."""
        board = self.next_board()
        event = b"data: " + json.dumps(board.feed).encode() + b"\n\n"
        cuts = sorted(self._rng.sample(range(1, len(event)), self._rng.randint(1, 4)))
        pieces = [event[a:b] for a, b in zip([0, *cuts], [*cuts, len(event)])]
        # The greeting must be the new board too, should the stream drop meanwhile.
        self.manager.set_greeting(board.feed)
        self.manager.send_pieces(pieces, gap=self._rng.uniform(0.05, 0.3))
        self.stats.sent += 1
        self.await_page(board)

    def _noise(self) -> None:
        before = self.manager.stream_requests
        self.manager.send_raw(NOISE)
        self.send_and_check()
        if self.manager.stream_requests != before:
            self._fail("velmora dropped the stream over events without data")
