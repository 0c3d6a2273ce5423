"""What /proc tells about a running velmora: open descriptors, resident memory, threads,
children, and a monitor thread that samples them (and, when given, the log folder) while the
soak runs."""

import os
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, Dict, List, Optional, Set, Tuple


def descriptor_count(pid: int) -> int:
    return len(os.listdir(f"/proc/{pid}/fd"))


def _status_fields(pid: int, *names: str) -> Tuple[int, ...]:
    found = {}
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        name, _, value = line.partition(":")
        if name in names:
            found[name] = int(value.split()[0])
    missing = [name for name in names if name not in found]
    if missing:
        raise RuntimeError(f"no {', '.join(missing)} for process {pid}")
    return tuple(found[name] for name in names)


def _status_field(pid: int, name: str) -> int:
    return _status_fields(pid, name)[0]


def rss_kib(pid: int) -> int:
    return _status_field(pid, "VmRSS")


def rss_parts_kib(pid: int) -> Tuple[int, int]:
    """Resident KiB of anonymous memory (heap, stacks: where a leak shows) and of mapped files
    (the program's and libraries' pages, shared with the page cache: at most their size)."""
    return _status_fields(pid, "RssAnon", "RssFile")


def thread_count(pid: int) -> int:
    return _status_field(pid, "Threads")


def _stat(pid_dir: str) -> Optional[Tuple[str, int, str]]:
    """(state, parent pid, command name) of one /proc entry, or None if it is gone."""
    try:
        text = Path(f"/proc/{pid_dir}/stat").read_text()
    except OSError:
        return None
    # The command name is in parentheses and may itself hold ") ".
    name = text[text.index("(") + 1:text.rindex(")")]
    state, ppid = text[text.rindex(")") + 2:].split(" ", 2)[:2]
    return state, int(ppid), name


def children(pid: int) -> Dict[int, str]:
    """Child pid -> state letter (R, S, Z, ...). This kernel has no /proc/PID/task/*/children,
    so every process is looked at."""
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        stat = _stat(entry)
        if stat and stat[1] == pid:
            found[int(entry)] = stat[0]
    return found


def running_program(pid: int) -> Optional[str]:
    """The executable of a live (not zombie) process, or None."""
    try:
        return os.readlink(f"/proc/{pid}/exe")
    except OSError:
        return None


@dataclass
class Samples:
    times: List[float] = field(default_factory=list)  # wall clock, to set beside the log
    descriptors: List[int] = field(default_factory=list)
    rss_kib: List[int] = field(default_factory=list)
    anon_kib: List[int] = field(default_factory=list)     # of rss_kib: anonymous memory
    file_kib: List[int] = field(default_factory=list)     # of rss_kib: pages of mapped files
    threads: List[int] = field(default_factory=list)
    zombies_now: List[int] = field(default_factory=list)  # children in Z at each resource sample
    log_bytes: List[int] = field(default_factory=list)    # with a log folder: the log and its rotated files
    rotated: List[int] = field(default_factory=list)      # how many rotated files there were
    zombies: Set[int] = field(default_factory=set)  # seen in Z in two samples in a row
    most_live_children: int = 0
    child_samples: int = 0


class Monitor:
    """Samples velmora's children every second (zombies, live children) and its descriptors,
    RSS and threads every `resource_every` seconds, until stopped or until velmora has ended.
    `log_files`, when given, tells (bytes, rotated files) of the log at each of those samples."""

    def __init__(self, pid: int, is_running: Callable[[], bool], resource_every: float = 5.0,
                 log_files: Optional[Callable[[], Tuple[int, int]]] = None):
        self.pid = pid
        self.samples = Samples()
        self._is_running = is_running
        self._resource_every = resource_every
        self._log_files = log_files
        self._stop = threading.Event()
        self._lock = threading.Lock()
        self._thread = threading.Thread(target=self._run, name="monitor", daemon=True)

    def start(self) -> "Monitor":
        self._thread.start()
        return self

    def stop(self) -> Samples:
        self._stop.set()
        self._thread.join(timeout=10)
        with self._lock:
            return self.samples

    def _run(self) -> None:
        previous_zombies: Set[int] = set()
        next_resources = time.monotonic()
        while not self._stop.wait(1.0):
            if not self._is_running():
                return
            try:
                kids = children(self.pid)
                now = time.monotonic()
                resources = None
                if now >= next_resources:
                    rss, anon, mapped, threads = _status_fields(self.pid, "VmRSS", "RssAnon", "RssFile", "Threads")
                    resources = (descriptor_count(self.pid), rss, threads,
                                 self._log_files() if self._log_files else None, anon, mapped)
                    next_resources = now + self._resource_every
            except (OSError, RuntimeError):
                continue  # velmora exited between the check and the reads; seen next round
            zombies = {pid for pid, state in kids.items() if state == "Z"}
            with self._lock:
                self.samples.zombies |= zombies & previous_zombies
                self.samples.most_live_children = max(self.samples.most_live_children, len(kids) - len(zombies))
                self.samples.child_samples += 1
                if resources:
                    self.samples.times.append(time.time())
                    self.samples.descriptors.append(resources[0])
                    self.samples.rss_kib.append(resources[1])
                    self.samples.threads.append(resources[2])
                    self.samples.anon_kib.append(resources[4])
                    self.samples.file_kib.append(resources[5])
                    self.samples.zombies_now.append(len(zombies))
                    if resources[3] is not None:
                        self.samples.log_bytes.append(resources[3][0])
                        self.samples.rotated.append(resources[3][1])
            previous_zombies = zombies


def settled_descriptors(pid: int, timeout: float = 10.0) -> int:
    """The descriptor count once connections that are closing have gone: the smallest of the
    samples taken until three in a row agree (or the timeout passes)."""
    deadline = time.monotonic() + timeout
    recent: List[int] = []
    while True:
        recent.append(descriptor_count(pid))
        if len(recent) >= 3 and len(set(recent[-3:])) == 1 or time.monotonic() >= deadline:
            return min(recent[-3:])
        time.sleep(0.5)


def fewest_descriptors(pid: int, readings: int = 40, gap: float = 0.025) -> int:
    """The fewest descriptors of many readings about a second: for a velmora that runs a sender
    most of the time, so that three readings in a row rarely agree, the count without the
    sender's pipes and the like."""
    fewest = descriptor_count(pid)
    for _ in range(readings - 1):
        time.sleep(gap)
        fewest = min(fewest, descriptor_count(pid))
    return fewest


def write_samples(samples: Samples, path: Path) -> None:
    lines = ["time,descriptors,rss_kib,anon_kib,file_kib,threads,zombies"]
    for t, fds, rss, anon, mapped, threads, zombies in zip(samples.times, samples.descriptors, samples.rss_kib,
                                                           samples.anon_kib, samples.file_kib, samples.threads,
                                                           samples.zombies_now):
        stamp = time.strftime("%H:%M:%S", time.localtime(t)) + f".{int(t % 1 * 1000):03d}"
        lines.append(f"{stamp},{fds},{rss},{anon},{mapped},{threads},{zombies}")
    path.write_text("\n".join(lines) + "\n")
