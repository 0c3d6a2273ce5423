"""The soak's week mode (soak.py --week, and --month, the same for 30 days): the run of
soak.py, with velmora's timings divided by the factor and the fault phase replaced by the
simulated days of week.py; the checks at the end and the report are the soak's, with the
samples' bounds, the slope of RSS over the second half and the log's added."""

import time
from pathlib import Path

from proc_probe import Monitor, fewest_descriptors, rss_kib
from run_report import LogSummary, PushSummary, Tolerance
from sender_faults import FAILURES
from soak import Soak
from week import (DAY, HOUR, LOG_RATE_LIMIT, MINUTE, NIGHT_SENDER, RECONNECT_TIMEOUT, RSS_RISE_LIMIT, SLOPE_DAYS,
                  WeekStats, check_samples, check_slope, clock_text, day_table, inode, kept_log_summary, log_files,
                  plan, repeat_lines, sample_table, second_half_slope)

WARM_UP = 5.0  # real seconds of feeds before the figures at start
FEED_EVERY = (3 * MINUTE, 15 * MINUTE)  # simulated: how often the manager sends a new queue


class WeekSoak(Soak):
    def __init__(self, args, seed: int, folder: Path):
        super().__init__(args, seed, folder)
        self.factor = args.factor
        self.days = args.days
        self.log_bound = args.log_bound
        self.sample_every = args.sample_every
        self.duration = self.days * DAY / self.factor
        self.warm_up = WARM_UP
        self.week = WeekStats()
        self.simulated_from = None  # wall clock at simulated time 0, as the samples' times are
        self._log_inode = None
        self._manager_up = True

    # What the mode changes -----------------------------------------------------------------

    def _test_settings(self) -> dict:
        return {"VELMORA_TEST_TIME_DIVISOR": str(self.factor), "VELMORA_TEST_LOG_ROTATE_BYTES": str(self.log_bound)}

    def _monitor(self) -> Monitor:
        return Monitor(self.velmora.proc.pid, lambda: self.velmora.proc.poll() is None,
                       resource_every=self.sample_every, log_files=self._log_files)

    def _log_files(self):
        """On the monitor's thread: the log folder's figures, and whether the log was replaced."""
        current = inode(self.velmora.log_path)
        if current is not None and self._log_inode is not None and current != self._log_inode:
            self.week.rotations_seen += 1
        self._log_inode = current if current is not None else self._log_inode
        return log_files(self.velmora.log_path.parent)

    def _descriptors(self) -> int:
        # At these timings a sender runs most of the time, pipes open.
        return fewest_descriptors(self.velmora.proc.pid)

    def _log_summary(self) -> LogSummary:
        return kept_log_summary(self.velmora.log_path.parent) if self.velmora else LogSummary()

    # The run -------------------------------------------------------------------------------

    def _warm_up(self) -> None:
        until = time.monotonic() + self.warm_up
        while time.monotonic() < until:
            self.feed.send_and_check()
            time.sleep(0.2)
        self.figures["descriptors at start"] = self._descriptors()
        self.figures["RSS at start"] = rss_kib(self.velmora.proc.pid)

    def _fault_phase(self) -> None:
        episodes = plan(self.days, self.factor, self.rng)
        actions = sorted([(e.start, 1, "begin", e) for e in episodes] +
                         [(e.end, 0, "end", e) for e in episodes if e.target != "event"],
                         key=lambda a: (a[0], a[1]))
        start = time.monotonic()
        self.simulated_from = time.time()
        next_feed = self.rng.uniform(*FEED_EVERY)
        try:
            for at, _, step, episode in actions:
                while next_feed < at:
                    self._sleep_until(start + next_feed / self.factor)
                    if self._manager_up:
                        self.feed.send_and_check()
                        self.week.feeds += 1
                    next_feed += self.rng.uniform(*FEED_EVERY)
                self._sleep_until(start + at / self.factor)
                if step == "begin":
                    self._begin(episode)
                else:
                    self._end(episode)
            self._sleep_until(start + self.duration)
        finally:
            self.sender.restore()
            if not self._manager_up:
                self._manager_back()

    def _begin(self, episode) -> None:
        if episode.target == "event" and not self._manager_up:
            return  # no stream to send it on
        self.week.episodes[episode.kind] = self.week.episodes.get(episode.kind, 0) + 1
        if episode.target == "event":
            self.feed.bad_event(episode.kind)
        elif episode.target == "manager":
            self.manager.kill()
            self._manager_up = False
        elif episode.kind == "panel off":
            self.sender.fail(*NIGHT_SENDER)
        elif episode.kind == "fails":
            self.sender.fail(*self.rng.choice(FAILURES))
        elif episode.kind == "fails on one line":
            self.sender.fail(*self.rng.choice(FAILURES), var=self.rng.choice("1234"))
        elif episode.kind == "hangs":
            self._calls_at_hang = self._sender_calls()
            self.sender.hang()
        elif episode.kind == "gone":
            self.sender.vanish()
        else:
            raise ValueError(f"no such episode: {episode.kind}")

    def _end(self, episode) -> None:
        if episode.target == "manager":
            self._manager_back()
            return
        if episode.kind == "hangs":
            self.week.hung_runs += self._sender_calls() - self._calls_at_hang
        self.sender.restore()

    def _manager_back(self) -> None:
        listening = self.manager.start(greeting=self.feed.board.feed)
        self._manager_up = True
        self.feed.stats.restarts += 1
        reconnected = self.manager.wait_stream_request(listening, RECONNECT_TIMEOUT)
        if reconnected is None:
            self.fail(f"no stream request within {RECONNECT_TIMEOUT} s of the manager's return")
        else:
            self.feed.stats.restart_reconnects.append(reconnected - listening)

    def _sleep_until(self, deadline: float) -> None:
        while True:
            self.check_alive()
            left = deadline - time.monotonic()
            if left <= 0:
                return
            time.sleep(min(left, 0.2))

    def _sender_calls(self) -> int:
        try:
            with (self.sender.record_dir / "calls.jsonl").open("rb") as calls:
                return sum(chunk.count(b"\n") for chunk in iter(lambda: calls.read(1 << 20), b""))
        except FileNotFoundError:
            return 0

    # Checks and report ---------------------------------------------------------------------

    def _simulated_hours(self) -> float:
        return self.days * DAY / HOUR

    def _log_bytes_written(self) -> int:
        """What velmora wrote to standard error, which gets every line the file does."""
        try:
            return self.velmora.stderr_path.stat().st_size
        except (AttributeError, FileNotFoundError):
            return 0

    def _mode_checks(self, samples, tolerance: Tolerance) -> None:
        if not samples:
            return
        for reason in check_samples(samples, tolerance, self.log_bound):
            self.fail(reason)
        for reason in check_slope(self._slope(samples.anon_kib, samples), "anonymous memory"):
            self.fail(reason)
        if samples.zombies_now and max(samples.zombies_now) > 1:
            self.fail(f"{max(samples.zombies_now)} zombie children at one sample")
        if self.week.rotations_seen == 0 and not any(samples.rotated):
            self.fail(f"the log was never rotated (bound {self.log_bound} bytes)")
        rate = self._log_bytes_written() / self._simulated_hours()
        if rate > LOG_RATE_LIMIT:
            self.fail(f"the log wrote {rate:.0f} bytes a simulated hour (at most {LOG_RATE_LIMIT})")

    def _slope(self, values, samples):
        return second_half_slope(values, samples, self.simulated_from or samples.times[0], self.factor, self.days)

    def _mode_report(self, samples) -> list:
        pushes = PushSummary.read(self.sender.record_dir)
        repeat_count, repeats = repeat_lines(self.velmora.log_path.parent) if self.velmora else (0, 0)
        written = self._log_bytes_written()
        lines = ["", "=== simulated days in minutes"]
        add = lambda name, value: lines.append(f"{name}: {value}")  # noqa: E731
        add("time divisor (VELMORA_TEST_TIME_DIVISOR)", self.factor)
        add("simulated days", self.days)
        add("simulated span", f"{clock_text(0)} to {clock_text(self.days * DAY)}")
        for kind in sorted(self.week.episodes):
            add(f"episodes, {kind}", self.week.episodes[kind])
        add("feeds sent on schedule", self.week.feeds)
        add("reconnects after the manager came back", len(self.feed.stats.restart_reconnects))
        add("sender runs killed at the time limit (started while it hung)", self.week.hung_runs)
        add("sender runs", pushes.runs)
        add("panel cycles the simulated days would have at 5 s a cycle", int(self.days * DAY / 5))
        add("log bytes written (standard error)", written)
        add("log bytes written a simulated hour", f"{written / self._simulated_hours():.0f} (limit {LOG_RATE_LIMIT})")
        add("log bound (VELMORA_TEST_LOG_ROTATE_BYTES)", self.log_bound)
        add("log rotations seen (the file replaced between two samples; at least)", self.week.rotations_seen)
        add("repeat lines in the kept files / repeats they stand for", f"{repeat_count} / {repeats}")
        if samples and samples.rss_kib:
            anon = self._slope(samples.anon_kib, samples)
            judged = (f"at most {anon.limit:.1f}, {RSS_RISE_LIMIT:g} KiB over the half" if anon.judged else
                      f"not judged: a half under {SLOPE_DAYS:g} days")
            add("anonymous memory slope over the second half (KiB a simulated day, least squares)",
                f"{anon.describe()} ({judged})")
            add("RSS slope over the second half (KiB a simulated day; anonymous memory and files)",
                self._slope(samples.rss_kib, samples).describe())
            add("mapped files' slope over the second half (KiB a simulated day)",
                self._slope(samples.file_kib, samples).describe())
            lines.append("")
            lines += day_table(samples, self.simulated_from or samples.times[0], self.factor, self.days)
            lines.append("")
            lines += sample_table(samples, self.simulated_from or samples.times[0], self.factor)
        return lines
