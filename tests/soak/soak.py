#!/usr/bin/env python3
"""Fault and soak run of velmora: for a set time, at random (seeded), the manager crashes and
comes back, sends bad events, stalls and cuts its stream in the middle of an event; the panel
sender fails, hangs, vanishes, floods its output and leaves helpers holding its pipes; clients
hammer the status page, hold idle connections and send garbage. Between the faults the manager
sends valid feeds, each of which must reach the page. At the end velmora must still serve, follow the feed, push pages and stop cleanly, with
no descriptor or memory growth, no zombie child and no unexplained ERROR line; a sender that
floods 200 MB must not raise velmora's RSS by more than 4 MiB.

    python3 tests/soak/soak.py [--duration SECONDS] [--seed N] [--build-dir DIR] [--short] [--keep]
    python3 tests/soak/soak.py --week [--days N] [--factor N] [--log-bound BYTES] [--seed N] ...
    python3 tests/soak/soak.py --month [...]

--week runs a test build with every timing divided by the factor through simulated days
(week.py): 7 days at 672 take about 15 minutes. --month is the same for 30 days, about 65
minutes.

Prints a plain-text report, one figure a line; exits 0 when every check held, 1 otherwise
(the reasons are printed). The run's folder (velmora's log, the sender's calls) is removed
after a clean run unless --keep is given, and kept after a failed one.
"""

import argparse
import random
import shutil
import subprocess
import sys
import tempfile
import time
import traceback
from dataclasses import dataclass
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import e2e_import  # noqa: E402,F401  (before anything from tests/e2e)
from harness import BUILD, free_port  # noqa: E402
from feed_faults import FeedFaults, page_shows  # noqa: E402
from http_client import fetch  # noqa: E402
from manager_process import ManagerProcess  # noqa: E402
from piped_velmora import PipedVelmora  # noqa: E402
from proc_probe import Monitor, rss_kib, running_program, settled_descriptors, write_samples  # noqa: E402
from run_report import LogSummary, PushSummary, Tolerance, format_report  # noqa: E402
from sender_faults import Sender, SenderFaults  # noqa: E402
from web_load import WebLoad  # noqa: E402
from week import LOG_BOUND, MONTH_DAYS, WEEK_DAYS, WEEK_FACTOR  # noqa: E402

SHORT_DURATION = 20  # one round of the manager's faults takes about 35 s, so this gives one
FINAL_FEED_LIMIT = 5.0     # a new event must reach the page this fast at the end
FINAL_PUSH_TIMEOUT = 25.0  # the rotation through up to three pages (9 rows), 5 s each, and the pushes
LONGEST_LOG_LINE = 16_384  # bytes: a failing sender's 4 KiB of standard error and the rest of the line
QUIT_TIMEOUT = 20.0        # the quit file is seen within 1 s; the outro page has at most 4 x 5 s
PANEL_OK = b'Panel:\n        <span class="ok">OK</span>'
DATA_OK = b'Data:\n        <span class="ok">OK</span>'


@dataclass(frozen=True)
class Pace:
    """Ranges (seconds) from which each fault's length is drawn. The short run squeezes them so
    that every kind of fault comes up within its minute."""
    manager_down: tuple
    stall: tuple
    sender_quiet: tuple
    sender_held: tuple  # longer than the 5 s between pushes, so that a push meets the fault


SHORT_PACE = Pace(manager_down=(0.3, 4.0), stall=(2.0, 6.0), sender_quiet=(2.0, 5.0), sender_held=(6.0, 9.0))
LONG_PACE = Pace(manager_down=(0.3, 6.0), stall=(3.0, 30.0), sender_quiet=(3.0, 15.0), sender_held=(7.0, 15.0))


class VelmoraGone(Exception):
    pass


class Soak:
    def __init__(self, args, seed: int, folder: Path):
        self.args = args
        self.seed = seed
        self.folder = folder
        self.rng = random.Random(seed)
        self.failures = []
        self.figures = {}
        build = Path(args.build_dir).resolve()
        self.binary = build / "src" / "velmora"
        self.standin = build / "tests" / "support" / "sender_standin"
        self.duration = args.duration if args.duration is not None else (SHORT_DURATION if args.short else 1800)
        self.warm_up = 10 if args.short else min(60, max(10, self.duration / 10))
        self.pace = SHORT_PACE if args.short else LONG_PACE

    # Checks ------------------------------------------------------------------------------

    def fail(self, reason: str) -> None:
        print(f"check failed: {reason}", flush=True)
        self.failures.append(reason)

    def check_alive(self) -> None:
        if self.velmora.proc.poll() is not None:
            raise VelmoraGone(f"velmora exited unexpectedly with status {self.velmora.proc.returncode}")

    # The run -----------------------------------------------------------------------------

    def run(self) -> None:
        started = time.monotonic()
        self.velmora = None
        self.monitor = None
        self.samples = None
        self.manager = ManagerProcess(free_port(), self.folder / "manager-stderr.txt")
        self.sender = Sender(self.folder, self.standin)
        try:
            self._start()
            self._warm_up()
            self._fault_phase()
            self._final_checks()
            self._quit()
        except VelmoraGone as gone:
            self.fail(str(gone))
            self.failures.insert(0, self.failures.pop())  # the cause of whatever failed before it
        except Exception as error:  # the soak itself broke: say where, keep the folder
            traceback.print_exc()
            self.fail(f"soak error: {type(error).__name__}: {error}")
        finally:
            self._tear_down()
        self.figures["total run"] = time.monotonic() - started
        self._summarise()

    def _start(self) -> None:
        workdir = self.folder / "work"
        workdir.mkdir()
        self.web_port = free_port()
        self.feed = FeedFaults(self.manager, self.web_port, self.rng, self.check_alive, self.fail,
                               down=self.pace.manager_down, stall=self.pace.stall)
        self.manager.start(greeting=self.feed.board.feed)
        self.velmora = PipedVelmora(
            workdir,
            ["--manager-url", self.manager.url, "--zentavo", str(self.sender.path), "--port", str(self.web_port),
             "--panel-host", "soak-panel:100", "--log-path", "velmora.log"],
            env={"SENDER_STANDIN_DIR": str(self.sender.record_dir), **self._test_settings()},
            binary=self.binary,
        ).start()
        self.velmora.wait_listening()
        self.velmora.wait_for_message(r"^connected to manager stream ")
        self.monitor = self._monitor().start()

    # What a mode of the soak changes ------------------------------------------------------

    def _test_settings(self) -> dict:
        """VELMORA_TEST_* settings for velmora: none, it runs on the program's own timings."""
        return {}

    def _monitor(self) -> Monitor:
        return Monitor(self.velmora.proc.pid, lambda: self.velmora.proc.poll() is None)

    def _descriptors(self) -> int:
        """velmora's descriptors once what is closing has gone."""
        return settled_descriptors(self.velmora.proc.pid)

    def _log_summary(self) -> LogSummary:
        return LogSummary.read(self.velmora.log_path if self.velmora else None)

    def _mode_checks(self, samples, tolerance: Tolerance) -> None:
        """Checks of a mode, with self.fail, before the report."""

    def _mode_report(self, samples) -> list:
        """Lines of a mode, at the end of the report."""
        return []

    def _warm_up(self) -> None:
        load = WebLoad(self.web_port, random.Random(self.rng.random())).start()
        self.feed.warm_up(time.monotonic() + self.warm_up)
        load.stop()
        self._absorb(load)
        self.figures["descriptors at start"] = self._descriptors()
        self.figures["RSS at start"] = rss_kib(self.velmora.proc.pid)

    def _fault_phase(self) -> None:
        self.load = WebLoad(self.web_port, random.Random(self.rng.random())).start()
        self.sender_faults = SenderFaults(self.sender, random.Random(self.rng.random()),
                                          quiet=self.pace.sender_quiet, held=self.pace.sender_held,
                                          rss=lambda: rss_kib(self.velmora.proc.pid)).start()
        try:
            self.feed.run(time.monotonic() + self.duration)
        finally:
            self.sender_faults.stop()
            self.load.stop()
            self._absorb(self.load)

    def _final_checks(self) -> None:
        self.check_alive()
        if not self._wait(lambda: self.manager.open_streams() >= 1, 10):
            self.fail("no open stream from velmora 10 s after the last fault")
        pages_before = len(PushSummary.read(self.sender.record_dir).pages)
        took = self.feed.send_and_check()
        board = self.feed.board
        self.figures["final feed latency"] = took
        if took is not None and took > FINAL_FEED_LIMIT:
            self.fail(f"final event reached the page after {took:.2f} s (limit {FINAL_FEED_LIMIT} s)")
        if not self._wait(lambda: self._final_page_pushed(board, pages_before), FINAL_PUSH_TIMEOUT):
            self.fail(f"no page with the final event ({board.plates[0]}) pushed within {FINAL_PUSH_TIMEOUT} s")
        if not self._wait(lambda: PANEL_OK in self._page().body, FINAL_PUSH_TIMEOUT):
            self.fail("the page does not show the panel as OK after the sender was put right")
        page = self._page()
        if page.status != 200 or not page_shows(self.web_port, board) or DATA_OK not in page.body:
            self.fail(f"final page: status {page.status}, rows of the last event or Data OK missing")
        self.figures["descriptors at end"] = self._descriptors()
        self.figures["RSS at end"] = rss_kib(self.velmora.proc.pid)

    def _quit(self) -> None:
        self.velmora.quit()
        try:
            status = self.velmora.proc.wait(timeout=QUIT_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.fail(f"velmora did not stop within {QUIT_TIMEOUT} s of the quit file")
            return
        self.figures["exit status"] = status
        if status != 0:
            self.fail(f"velmora exited with status {status} after the quit file")
        pages = PushSummary.read(self.sender.record_dir).pages
        if not pages or pages[-1] != ["", "", "", ""]:
            self.fail(f"the last page pushed is not the outro page: {pages[-1:] }")

    def _tear_down(self) -> None:
        if self.monitor:
            self.samples = self.monitor.stop()
            write_samples(self.samples, self.folder / "resources.csv")
        if self.velmora and self.velmora.proc and self.velmora.proc.poll() is None:
            self.fail("velmora still running at the end; killed")
            self.velmora.kill()
        self.manager.stop()
        self.sender.restore()

    # Helpers -----------------------------------------------------------------------------

    def _page(self):
        return fetch(self.web_port, "/")

    def _final_page_pushed(self, board, pages_before: int) -> bool:
        new = PushSummary.read(self.sender.record_dir).pages[pages_before:]
        return any(page[0].startswith(f"1 {board.plates[0]}") for page in new)

    def _wait(self, condition, timeout: float) -> bool:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            self.check_alive()
            if condition():
                return True
            time.sleep(0.2)
        return False

    def _absorb(self, load: WebLoad) -> None:
        """Adds a load's counts to the run's and turns its failures into the run's."""
        for reason in load.failures[:10]:
            self.fail(f"web client: {reason}")
        if len(load.failures) > 10:
            self.fail(f"web client: {len(load.failures) - 10} more failures")
        totals = self.figures.setdefault("web", {"ok": 0, "garbage": {}, "idle opened": 0, "idle cut": 0,
                                                 "longest idle": 0.0})
        totals["ok"] += load.requests_ok
        for outcome, n in load.garbage.items():
            totals["garbage"][outcome] = totals["garbage"].get(outcome, 0) + n
        totals["idle opened"] += load.idle_opened
        totals["idle cut"] += load.idle_cut
        totals["longest idle"] = max(totals["longest idle"], load.longest_idle)

    # Summary -----------------------------------------------------------------------------

    def _summarise(self) -> None:
        tolerance = Tolerance()
        samples = self.samples
        logs = self._log_summary()
        pushes = PushSummary.read(self.sender.record_dir)
        if self.velmora and self.velmora.proc.poll() is not None:
            self.figures["log lines emitted"] = self.velmora.emitted_lines()
        for line in logs.errors:
            self.fail(f"ERROR in the log: {line}")
        if logs.longest_line > LONGEST_LOG_LINE:
            self.fail(f"a log line of {logs.longest_line} bytes (a sender's output must stay bounded)")
        start_fd, end_fd = self.figures.get("descriptors at start"), self.figures.get("descriptors at end")
        if start_fd is not None and end_fd is not None and not tolerance.descriptors_ok(start_fd, end_fd):
            self.fail(f"descriptors grew from {start_fd} to {end_fd} ({tolerance.describe()})")
        start_rss, end_rss = self.figures.get("RSS at start"), self.figures.get("RSS at end")
        if start_rss is not None and end_rss is not None and not tolerance.rss_ok(start_rss, end_rss):
            self.fail(f"RSS grew from {start_rss} KiB to {end_rss} KiB ({tolerance.describe()})")
        flood_peak = getattr(getattr(self, "sender_faults", None), "flood_rss_peak_kib", None)
        if start_rss is not None and flood_peak is not None and not tolerance.flood_rss_ok(start_rss, flood_peak):
            self.fail(f"RSS reached {flood_peak} KiB while a sender flooded, from {start_rss} KiB at start "
                      f"(allowed +{tolerance.flood_slack_kib} KiB)")
        if samples and samples.zombies:
            self.fail(f"zombie children of velmora: {sorted(samples.zombies)}")
        if samples and samples.most_live_children > 1:
            self.fail(f"{samples.most_live_children} children of velmora alive at once (one sender at a time)")
        left = [pid for pid in pushes.pids if running_program(pid) == str(self.sender.path)]
        self.figures["sender processes left running"] = len(left)
        if left:
            self.fail(f"sender processes still running after velmora ended: {left}")
        self._mode_checks(samples, tolerance)
        print(format_report(self, logs, pushes, samples, tolerance, self._mode_report(samples)), flush=True)


def parse_args(argv):
    parser = argparse.ArgumentParser(description="Fault and soak run of velmora.")
    parser.add_argument("--duration", type=float,
                        help=f"seconds of faults, in whole rounds, at least one (default 1800; {SHORT_DURATION} with --short)")
    parser.add_argument("--seed", type=int, help="random seed (default: a fresh one, printed)")
    parser.add_argument("--build-dir", default=str(BUILD),
                        help="build tree with src/velmora (default: $VELMORA_BUILD_DIR or build/)")
    parser.add_argument("--short", action="store_true", help="a run of about a minute, for the test suite")
    parser.add_argument("--keep", action="store_true", help="keep the run's folder after a clean run")
    week = parser.add_argument_group("a week in minutes")
    week.add_argument("--week", action="store_true",
                      help="simulated days with every timing divided by --factor, instead of the fault rounds")
    week.add_argument("--month", action="store_true", help=f"the same for {MONTH_DAYS} simulated days")
    week.add_argument("--days", type=float,
                      help=f"simulated days (default {WEEK_DAYS}, {MONTH_DAYS} with --month)")
    week.add_argument("--factor", type=int, default=WEEK_FACTOR,
                      help=f"what velmora's timings are divided by (default {WEEK_FACTOR}: a week in 15 minutes)")
    week.add_argument("--log-bound", type=int, default=LOG_BOUND,
                      help=f"bytes at which velmora rotates its log (default {LOG_BOUND})")
    week.add_argument("--sample-every", type=float, default=5.0, help="real seconds between samples (default 5)")
    args = parser.parse_args(argv)
    if args.days is None:
        args.days = MONTH_DAYS if args.month else WEEK_DAYS
    return args


def main(argv=None) -> int:
    args = parse_args(argv)
    seed = args.seed if args.seed is not None else random.SystemRandom().randrange(2 ** 32)
    folder = Path(tempfile.mkdtemp(prefix="velmora-soak-"))
    print(f"seed: {seed}\nfolder: {folder}", flush=True)  # first, so that a run that hangs still tells
    if args.week or args.month:
        from week_soak import WeekSoak  # builds on this module's Soak
        soak = WeekSoak(args, seed, folder)
    else:
        soak = Soak(args, seed, folder)
    soak.run()
    if soak.failures:
        print(f"folder kept: {folder}")
        return 1
    if not args.keep:
        shutil.rmtree(folder, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
