"""A week in minutes: velmora, a test build, with every timing divided by a factor
(VELMORA_TEST_TIME_DIVISOR) and a small log bound (VELMORA_TEST_LOG_ROTATE_BYTES), is driven
through simulated days: feeds all day, the manager restarting now and then and its host
rebooting at night, the panel switched off every night (the sender failing with one message
for hours), a sender that fails, hangs until killed or is gone for a while by day, and events
that make velmora drop the stream. The harness keeps the simulated clock: an episode of a
simulated hour is held for an hour divided by the factor.

Every few seconds the monitor samples velmora's RSS (anonymous memory and mapped files apart),
descriptors, threads and zombie children and the log folder (bytes, rotated files); the report
prints every sample and one line a simulated day, and the run fails when any of them grows
past its bound after the first third of the run, when anonymous memory rises over the second
half of the days by more than RSS_RISE_LIMIT, when the log folder holds more than the rotation
allows, or when the log writes more than a few kilobytes a simulated hour."""

import random
import re
from bisect import bisect_left
from dataclasses import dataclass, field
from pathlib import Path
from typing import Dict, List, Optional, Tuple

from feed_faults import BAD_EVENTS
from run_report import LogSummary, Tolerance

DAY = 86_400.0
HOUR = 3_600.0
MINUTE = 60.0
WEEK_FACTOR = 672     # a week, 604 800 s, in 15 minutes
WEEK_DAYS = 7
MONTH_DAYS = 30       # at the week's factor, about 65 minutes
START_OF_RUN = 18 * HOUR  # the simulated clock starts at 18:00, so that a one-day run has its night
LOG_BOUND = 16_384    # bytes: a few rotations a simulated day
LOG_KEPT = 5          # rotated files velmora keeps
LONGEST_LINE = 16_384  # a failing sender's 4 KiB of standard error and the rest of its line
LOG_RATE_LIMIT = 4_096  # bytes a simulated hour, the run's average: "a few kilobytes an hour"
RECONNECT_TIMEOUT = 30.0  # real seconds: the back-off is a few milliseconds
THREAD_SLACK = 2      # a thread that comes and goes (a name lookup's) may be seen in a sample
# Descriptors a sample may catch in use for a moment: a sender being started (its pipes, both
# ends, and the pipe that reports a failed start), a page request's connection, a stream being
# replaced. Over the fewest any sample of the first third saw; a leak of one a sender run, a
# restart or a simulated hour passes it within the week.
TRANSIENT_DESCRIPTORS = 12
NIGHT_SENDER = (1, "soak: no route to panel\\n")
DAY_SENDER_FAULTS = ("fails", "hangs", "gone", "fails on one line")
HANG_HELD = (5.0, 8.0)  # real seconds, past two runs at the sender limit (2 s at the least)
# The bound on growth of anonymous memory (heap, arenas, stacks: where a leak shows) over the
# second half of a run: the least-squares line through that half's samples may rise at most
# RSS_RISE_LIMIT from its start to its end, 128 KiB over the 15 days of a month (8.5 KiB a day,
# 3 MiB a year), 36 KiB a day over the 3.5 of a week. The arenas still settle in a week's
# second half, by steps of a few tens of KiB. The pages of mapped files are not judged by
# slope: they are the program's and libraries' own, shared with the page cache and at most the
# files' size; the kernel maps them as code first runs and takes them back when memory is short.
# A half shorter than SLOPE_DAYS is not judged either: one step in half a day would read as a
# slope of hundreds of KiB a day.
RSS_RISE_LIMIT = 128.0  # KiB over the second half
SLOPE_DAYS = 3.0        # simulated days the second half must span for its slope to be judged


@dataclass(frozen=True)
class Episode:
    start: float   # simulated seconds from the start of the run
    end: float
    target: str    # "manager" or "sender", or "event" for one bad event (no end)
    kind: str


def plan(days: float, factor: float, rng: random.Random) -> List[Episode]:
    """The episodes of the run, in order of their start; those of one target never overlap."""
    length = days * DAY
    episodes: List[Episode] = []
    day = 0
    while day * DAY < START_OF_RUN + length:
        base = day * DAY - START_OF_RUN
        jitter = lambda spread: rng.uniform(-spread, spread)  # noqa: E731
        # The night: the panel is switched off, the manager's host reboots in the small hours.
        off = base + 22 * HOUR + jitter(30 * MINUTE)
        episodes.append(Episode(off, base + DAY + 6 * HOUR + jitter(30 * MINUTE), "sender", "panel off"))
        reboot = base + 2 * HOUR + jitter(HOUR)
        episodes.append(Episode(reboot, reboot + rng.uniform(20 * MINUTE, 2 * HOUR), "manager", "host reboot"))
        # The day, from 06:30 to 21:30.
        restarts = sorted(rng.uniform(6.5 * HOUR, 21 * HOUR) for _ in range(3))
        for at in restarts:
            episodes.append(Episode(base + at, base + at + rng.uniform(5, 10 * MINUTE), "manager", "restart"))
        deck = list(DAY_SENDER_FAULTS)
        rng.shuffle(deck)
        slots = sorted(rng.uniform(6.5 * HOUR, 19 * HOUR) for _ in deck)
        for at, kind in zip(slots, deck):
            held = rng.uniform(*HANG_HELD) * factor if kind == "hangs" else rng.uniform(10 * MINUTE, 2 * HOUR)
            episodes.append(Episode(base + at, base + at + held, "sender", kind))
        at = 7 * HOUR + rng.uniform(0, 2 * HOUR)
        while at < 21 * HOUR:
            episodes.append(Episode(base + at, base + at, "event", rng.choice(sorted(BAD_EVENTS))))
            at += rng.uniform(HOUR, 3 * HOUR)
        day += 1
    return _without_overlaps(sorted((e for e in episodes if 0 <= e.start < length), key=lambda e: e.start), length)


def _without_overlaps(episodes: List[Episode], length: float) -> List[Episode]:
    """Each episode cut short where the next of its target begins (a night's panel-off ends
    before a day's fault), and the last ones at the end of the run."""
    kept: List[Episode] = []
    last: Dict[str, Episode] = {}
    for episode in episodes:
        previous = last.get(episode.target)
        if previous is not None and episode.target != "event" and previous.end > episode.start:
            kept[kept.index(previous)] = Episode(previous.start, episode.start, previous.target, previous.kind)
        kept.append(episode)
        last[episode.target] = episode
    return [Episode(e.start, min(e.end, length), e.target, e.kind) for e in kept]


def log_files(workdir: Path, name: str = "velmora.log") -> Tuple[int, int]:
    """Bytes in the log and its rotated files, and how many rotated files there are."""
    total, rotated = 0, 0
    for path in workdir.glob(name + "*"):
        try:
            total += path.stat().st_size
        except FileNotFoundError:
            continue  # rotated away between the listing and the look
        rotated += path.name != name
    return total, rotated


@dataclass
class WeekStats:
    episodes: Dict[str, int] = field(default_factory=dict)
    reconnects: List[float] = field(default_factory=list)  # real seconds from the manager's return
    feeds: int = 0
    hung_runs: int = 0          # sender runs started while it hung: each killed at the limit
    rotations_seen: int = 0     # the log replaced by a new file between two samples


@dataclass(frozen=True)
class SampleBounds:
    """The bounds the samples after the first third of the run must keep: what that third
    reached, with the growth allowed by the soak's tolerance; for descriptors, the settled
    count of that third and the ones in use for a moment."""
    rss_kib: int
    descriptors: int
    threads: int

    @classmethod
    def of(cls, samples) -> "SampleBounds":
        third = max(1, len(samples.rss_kib) // 3)
        return cls(max(samples.rss_kib[:third]), min(samples.descriptors[:third]) + TRANSIENT_DESCRIPTORS,
                   max(samples.threads[:third]))


def check_samples(samples, tolerance: Tolerance, log_bound: int) -> List[str]:
    """The reasons the samples are not flat; none when they are."""
    failures = []
    if len(samples.rss_kib) < 6:
        return [f"only {len(samples.rss_kib)} resource samples: too short a run to tell growth"]
    bounds = SampleBounds.of(samples)
    third = max(1, len(samples.rss_kib) // 3)
    for i in range(third, len(samples.rss_kib)):
        rss, fds, threads = samples.rss_kib[i], samples.descriptors[i], samples.threads[i]
        if not tolerance.rss_ok(bounds.rss_kib, rss):
            failures.append(f"sample {i + 1}: RSS {rss} KiB over {bounds.rss_kib} KiB of the first third "
                            f"({tolerance.describe()})")
        if fds > bounds.descriptors:
            failures.append(f"sample {i + 1}: {fds} descriptors, over the first third's settled count and "
                            f"{TRANSIENT_DESCRIPTORS} in use for a moment ({bounds.descriptors})")
        if threads > bounds.threads + THREAD_SLACK:
            failures.append(f"sample {i + 1}: {threads} threads over {bounds.threads} of the first third "
                            f"(+{THREAD_SLACK} allowed)")
    most_bytes = (LOG_KEPT + 1) * (log_bound + LONGEST_LINE)
    for i, (size, rotated) in enumerate(zip(samples.log_bytes, samples.rotated)):
        if size > most_bytes:
            failures.append(f"sample {i + 1}: the log folder holds {size} bytes (at most {most_bytes}: "
                            f"{LOG_KEPT + 1} files of {log_bound} bytes and a line)")
        if rotated > LOG_KEPT:
            failures.append(f"sample {i + 1}: {rotated} rotated log files (at most {LOG_KEPT})")
    return failures[:20] + ([f"{len(failures) - 20} more samples out of bounds"] if len(failures) > 20 else [])


def simulated_days(samples, started: float, factor: float) -> List[float]:
    """Each sample's simulated time, in days from the start of the run."""
    return [(t - started) * factor / DAY for t in samples.times]


def least_squares_slope(xs: List[float], ys: List[float]) -> Optional[float]:
    """The slope of the least-squares line through the points; None for fewer than two distinct xs."""
    n = len(xs)
    if n < 2:
        return None
    mean_x, mean_y = sum(xs) / n, sum(ys) / n
    spread = sum((x - mean_x) ** 2 for x in xs)
    if spread == 0:
        return None
    return sum((x - mean_x) * (y - mean_y) for x, y in zip(xs, ys)) / spread


@dataclass(frozen=True)
class Slope:
    kib_per_day: Optional[float]
    from_day: float   # the simulated span the line was fitted over
    to_day: float
    samples: int

    @property
    def judged(self) -> bool:
        return self.to_day - self.from_day >= SLOPE_DAYS

    @property
    def limit(self) -> float:
        """KiB a simulated day the line may rise: RSS_RISE_LIMIT over the half."""
        return RSS_RISE_LIMIT / (self.to_day - self.from_day)

    def describe(self) -> str:
        value = "none" if self.kib_per_day is None else f"{self.kib_per_day:.1f}"
        return f"{value} over days {self.from_day:g} to {self.to_day:g}, {self.samples} samples"


def second_half_slope(values: List[int], samples, started: float, factor: float, days: float) -> Slope:
    """Growth in KiB a simulated day of one figure of the samples (values, one a sample) over the
    second half of the simulated days, from the samples taken in it (not those of the final
    checks and the quit after the last day)."""
    at = simulated_days(samples, started, factor)
    half = [(x, value) for x, value in zip(at, values) if days / 2 <= x <= days]
    return Slope(least_squares_slope([x for x, _ in half], [v for _, v in half]), days / 2, days, len(half))


def check_slope(slope: Slope, what: str) -> List[str]:
    """The reason the second half is not flat; none when it is, or too short to judge."""
    if not slope.judged:
        return []
    if slope.kib_per_day is None or slope.samples < 6:
        return [f"only {slope.samples} samples in the second half: too few to fit a slope"]
    if slope.kib_per_day > slope.limit:
        return [f"{what} grew {slope.kib_per_day:.1f} KiB a simulated day over days {slope.from_day:g} to "
                f"{slope.to_day:g} (least squares over {slope.samples} samples; at most {slope.limit:.1f}, "
                f"{RSS_RISE_LIMIT:g} KiB over the half)"]
    return []


def day_table(samples, started: float, factor: float, days: float) -> List[str]:
    """One line a simulated day: the last sample of the day and the day's highest figures."""
    at = simulated_days(samples, started, factor)
    lines = ["day  RSS KiB at end  anon  files  RSS highest  descriptors highest  threads highest  log bytes at end"]
    for day in range(1, int(-(-days // 1)) + 1):
        first, end = bisect_left(at, day - 1), bisect_left(at, min(day, days))
        if day == 1:
            first = 0  # the warm-up's samples with the first day
        if end <= first:
            continue
        rows = range(first, end)
        log_bytes = samples.log_bytes[end - 1] if len(samples.log_bytes) >= end else "-"
        anon = samples.anon_kib[end - 1] if len(samples.anon_kib) >= end else "-"
        mapped = samples.file_kib[end - 1] if len(samples.file_kib) >= end else "-"
        lines.append(f"{day:3d}  {samples.rss_kib[end - 1]:14d}  {anon:>4}  {mapped:>5}  "
                     f"{max(samples.rss_kib[i] for i in rows):11d}  "
                     f"{max(samples.descriptors[i] for i in rows):19d}  {max(samples.threads[i] for i in rows):15d}  "
                     f"{log_bytes:>16}")
    return lines


def clock_text(simulated: float) -> str:
    """"d2 03:15": the simulated day (from 1) and time of day; "warm-up" before the days."""
    if simulated < 0:
        return "warm-up"
    at = simulated + START_OF_RUN
    day, rest = divmod(at, DAY)
    return f"d{int(day) + 1} {int(rest // HOUR):02d}:{int(rest % HOUR // MINUTE):02d}"


def sample_table(samples, started: float, factor: float) -> List[str]:
    """One line a sample: the simulated time and each figure."""
    lines = ["sample  simulated  RSS KiB  anon  files  descriptors  threads  zombies  log bytes  rotated"]
    rows = zip(samples.times, samples.rss_kib, samples.anon_kib, samples.file_kib, samples.descriptors,
               samples.threads, samples.zombies_now,
               samples.log_bytes or [None] * len(samples.times), samples.rotated or [None] * len(samples.times))
    for i, (t, rss, anon, mapped, fds, threads, zombies, size, rotated) in enumerate(rows):
        lines.append(f"{i + 1:6d}  {clock_text((t - started) * factor):>9}  {rss:7d}  {anon:4d}  {mapped:5d}  "
                     f"{fds:11d}  {threads:7d}  "
                     f"{zombies:7d}  {size if size is not None else '-':>9}  {rotated if rotated is not None else '-':>7}")
    return lines


def repeat_lines(logs_dir: Path) -> Tuple[int, int]:
    """Lines in the kept log files that stand for left-out repeats, and the repeats they count."""
    pattern = re.compile(r"\(repeated (\d+) times since \d\d:\d\d:\d\d\)$")
    lines, repeats = 0, 0
    for path in sorted(logs_dir.glob("velmora.log*")):
        for line in path.read_text(errors="replace").splitlines():
            m = pattern.search(line)
            if m:
                lines += 1
                repeats += int(m.group(1))
    return lines, repeats


def kept_log_summary(logs_dir: Path) -> LogSummary:
    """The log summary of every kept file, oldest first; not complete, since the oldest files
    were removed."""
    total = LogSummary(complete=False)
    for path in sorted(logs_dir.glob("velmora.log*"), key=lambda p: -_rotation_index(p)):
        part = LogSummary.read(path)
        total.written += part.written
        total.levels += part.levels
        total.errors += part.errors
        total.warnings += part.warnings
        total.push_failures += part.push_failures
        total.longest_line = max(total.longest_line, part.longest_line)
        total.outro_pushed = part.outro_pushed or total.outro_pushed
    return total


def _rotation_index(path: Path) -> int:
    suffix = path.name.rsplit(".", 1)[-1]
    return int(suffix) if suffix.isdigit() else 0


def inode(path: Path) -> Optional[int]:
    try:
        return path.stat().st_ino
    except FileNotFoundError:
        return None
