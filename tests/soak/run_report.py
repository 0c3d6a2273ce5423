"""What a soak run found, read back from velmora's log and the sender's calls, the growth
tolerance, and the plain-text report (one figure a line)."""

import re
from collections import Counter
from dataclasses import dataclass, field
from pathlib import Path
from typing import List, Optional

from harness import LOG_LINE
from panel_calls import calls, pages

PUSH_FAILED = "panel push failed: "
# The line that stands for repeats of one place's line that were counted, not written.
REPEATED = re.compile(r"^(.*) \(repeated (\d+) times? since \d\d:\d\d:\d\d\)$")


@dataclass(frozen=True)
class Tolerance:
    """How much descriptors and RSS may grow from after the warm-up to the end. One place for
    both, printed in the report. Descriptors: 5 %, at least one (a count of a few dozen makes
    5 % less than one). RSS: 5 % plus 1 MiB. RSS is mostly pages of the program's and
    libraries' files, which the kernel maps as code first runs (a few hundred KiB in the first
    minutes; a Debug build's unwind tables, some 500 KiB at once, if anything unwinds), and
    anonymous memory settles as each thread's malloc arena reaches its high-water mark. Growth that goes on shows in the report's line of samples by tenths
    of the run, split into anonymous memory and files, and in the simulated days' slope."""
    growth: float = 0.05
    rss_slack_kib: int = 1024
    flood_slack_kib: int = 4096  # a sender's 200 MB flood against the figure at start

    def descriptors_ok(self, start: int, end: int) -> bool:
        return end <= start + max(1, int(start * self.growth))

    def rss_ok(self, start_kib: int, end_kib: int) -> bool:
        return end_kib <= start_kib * (1 + self.growth) + self.rss_slack_kib

    def flood_rss_ok(self, start_kib: int, peak_kib: int) -> bool:
        return peak_kib <= start_kib + self.flood_slack_kib

    def describe(self) -> str:
        return (f"allowed: descriptors +{self.growth:.0%} (at least +1), "
                f"RSS +{self.growth:.0%} + {self.rss_slack_kib} KiB")


@dataclass
class LogSummary:
    written: int = 0                 # log lines in the file
    levels: Counter = field(default_factory=Counter)
    errors: List[str] = field(default_factory=list)
    warnings: Counter = field(default_factory=Counter)  # events by kind, counted repeats included
    push_failures: Counter = field(default_factory=Counter)  # by cause
    failed_at_last_line: int = 0     # push failures whose line 4 had already been run
    outro_pushed: bool = False
    longest_line: int = 0            # bytes, of any line in the file
    complete: bool = True            # every line of the run is in it (no rotated file was left out)

    @classmethod
    def read(cls, path: Optional[Path]) -> "LogSummary":
        summary = cls()
        if path is None or not path.exists():
            return summary
        for line in path.read_text(errors="replace").splitlines():
            summary.longest_line = max(summary.longest_line, len(line.encode()))
            m = LOG_LINE.match(line)
            if not m:
                continue
            level, message = m.group(1).strip(), m.group(2)
            summary.written += 1
            summary.levels[level] += 1
            # Events by what happened: a count line stands for that many of its message.
            events = 1
            repeated = REPEATED.match(message)
            if repeated:
                message, events = repeated.group(1), int(repeated.group(2))
            if level == "ERROR":
                summary.errors.append(message)
            elif level == "WARN":
                summary.warnings[_warning_kind(message)] += events
            if message.startswith(PUSH_FAILED):
                summary.push_failures[_push_failure_cause(message)] += events
                summary.failed_at_last_line += events * ("(var 4)" in message)
            summary.outro_pushed |= message == "outro page pushed"
        return summary


def _warning_kind(message: str) -> str:
    head = message.split(": ", 1)[0]
    if head == "manager stream dropped, reconnecting":
        detail = message.split(": ", 2)[1]
        return f"stream dropped: {detail}"
    return head


def _push_failure_cause(message: str) -> str:
    if "timed out after" in message:
        return "sender timed out"
    if "failed to spawn" in message:
        return "sender missing"
    if "bytes left out]" in message:
        return "sender failed, standard error cut"
    return "sender failed"


@dataclass
class PushSummary:
    runs: int
    pages: List[List[str]]
    pids: List[int]

    @classmethod
    def read(cls, record_dir: Path) -> "PushSummary":
        recorded = calls(record_dir)
        return cls(len(recorded), pages(record_dir), [c["pid"] for c in recorded])


def _figure(name: str, value) -> str:
    if value is None:
        value = "none"
    elif isinstance(value, float):
        value = f"{value:.2f}"
    return f"{name}: {value}"


def _tenths(values: list) -> list:
    """The first value and the one at the end of each tenth: growth that goes on versus a step."""
    if len(values) < 11:
        return values
    return [values[round(i * (len(values) - 1) / 10)] for i in range(11)]


def format_report(soak, logs: LogSummary, pushes: PushSummary, samples, tolerance: Tolerance, extra=()) -> str:
    f = soak.figures
    feed = soak.feed.stats if hasattr(soak, "feed") else None
    web = f.get("web", {})
    lines = ["", "=== velmora soak report"]
    add = lambda name, value: lines.append(_figure(name, value))  # noqa: E731
    add("duration of the fault phase (s)", soak.duration)
    add("warm-up (s)", soak.warm_up)
    add("total run (s)", f.get("total run", 0.0))
    add("seed", soak.seed)
    add("binary", soak.binary)
    add("tolerance", tolerance.describe())
    if feed:
        add("manager restarts survived", feed.restarts)
        add("slowest reconnect after a manager restart (s, limit 3)", max(feed.restart_reconnects, default=None))
        add("mean reconnect after a manager restart (s)",
            sum(feed.restart_reconnects) / len(feed.restart_reconnects) if feed.restart_reconnects else None)
        add("slowest new stream request after a dropped stream (s)", max(feed.drop_reconnects, default=None))
        for kind in sorted(feed.faults):
            add(f"manager fault {kind}", feed.faults[kind])
        add("longest stall (s)", feed.longest_stall)
        add("valid events sent", feed.sent)
        add("valid events awaited on the page", feed.checked)
        add("events applied (awaited and seen on the page within 8 s)", feed.applied)
        add("slowest event to reach the page (s)", feed.slowest_seen)
    add("final event to the page (s)", f.get("final feed latency"))
    add("sender runs (calls.jsonl)", pushes.runs)
    outro = 1 if pushes.pages and pushes.pages[-1] == ["", "", "", ""] and logs.outro_pushed else 0
    add("pushes made (whole pages that went out, outro excluded)",
        len(pushes.pages) - logs.failed_at_last_line - outro)
    add("pushes failed (log)", sum(logs.push_failures.values()))
    for cause in sorted(logs.push_failures):
        add(f"pushes failed, {cause}", logs.push_failures[cause])
    faults = getattr(soak, "sender_faults", None)
    if faults:
        for kind in sorted(faults.counts):
            add(f"sender fault {kind}", faults.counts[kind])
    if faults:
        add("RSS peak while a sender flooded 200 MB (KiB, sampled every 0.1 s)", faults.flood_rss_peak_kib)
    add("outro page pushed", "yes" if outro else "no")
    add("page requests answered as expected", web.get("ok", 0))
    for outcome in sorted(web.get("garbage", {})):
        add(f"garbage requests, {outcome}", web["garbage"][outcome])
    add("idle connections opened", web.get("idle opened", 0))
    add("idle connections cut by velmora", web.get("idle cut", 0))
    add("longest idle connection (s)", web.get("longest idle", 0.0))
    add("descriptors at start (after warm-up, load stopped)", f.get("descriptors at start"))
    add("descriptors at end (load stopped)", f.get("descriptors at end"))
    if samples and samples.descriptors:
        add("descriptors min/max during the run", f"{min(samples.descriptors)}/{max(samples.descriptors)}")
    add("RSS at start (KiB)", f.get("RSS at start"))
    add("RSS at end (KiB)", f.get("RSS at end"))
    if samples and samples.rss_kib:
        add("RSS min/max during the run (KiB)", f"{min(samples.rss_kib)}/{max(samples.rss_kib)}")
        add("RSS samples, the first and one at each tenth of the run (KiB)",
            " ".join(map(str, _tenths(samples.rss_kib))))
        if samples.anon_kib:
            add("of which anonymous memory (heap, stacks), the same samples (KiB)",
                " ".join(map(str, _tenths(samples.anon_kib))))
            add("of which pages of mapped files (program, libraries), the same samples (KiB)",
                " ".join(map(str, _tenths(samples.file_kib))))
        add("resource samples", len(samples.rss_kib))
    if samples:
        add("zombie children (Z in two samples 1 s apart)", len(samples.zombies))
        add("most children alive at once", samples.most_live_children)
        add("child samples (every 1 s)", samples.child_samples)
    add("sender processes left running", f.get("sender processes left running"))
    emitted = f.get("log lines emitted")
    add("log lines emitted (stderr)", emitted)
    add("log lines written (file)", logs.written)
    add("longest log line (bytes)", logs.longest_line)
    add("log lines dropped", None if emitted is None or not logs.complete else emitted - logs.written)
    for level in ("ERROR", "WARN", "INFO"):
        add(f"log lines {level}", logs.levels.get(level, 0))
    for kind in sorted(logs.warnings):
        add(f"WARN {kind}", logs.warnings[kind])
    add("exit status", f.get("exit status"))
    lines += extra
    if soak.failures:
        add("result", f"FAIL ({len(soak.failures)} checks)")
        lines += [f"  {reason}" for reason in soak.failures]
    else:
        add("result", "PASS")
    return "\n".join(lines)
