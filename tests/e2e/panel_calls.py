"""Reading what the sender stand-in recorded: one JSON line per sender run."""

import json
import time


def records(sender_dir, name="calls.jsonl"):
    """The JSON lines that the stand-in (or a helper it left behind) appended to a file."""
    path = sender_dir / name
    if not path.exists():
        return []
    out = []
    for line in path.read_text().splitlines():
        if line.strip():
            try:
                out.append(json.loads(line))
            except json.JSONDecodeError:
                pass  # a line being written right now
    return out


def calls(sender_dir):
    return records(sender_dir)


def pages(sender_dir):
    """The complete pages pushed so far: runs grouped by var 1..4, in order."""
    result, current = [], []
    for call in calls(sender_dir):
        if call["var"] == "1":
            current = []
        current.append(call["text"])
        if call["var"] == "4" and len(current) == 4:
            result.append(current)
    return result


def wait_pages(sender_dir, count, timeout=30, proc=None):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        got = pages(sender_dir)
        if len(got) >= count:
            return got
        if proc is not None and proc.poll() is not None:
            break
        time.sleep(0.05)
    raise AssertionError(f"wanted {count} pages, have {pages(sender_dir)}")


def set_control(sender_dir, **settings):
    text = "".join(f"{k}={v}\n" for k, v in settings.items())
    tmp = sender_dir / "control.tmp"
    tmp.write_text(text)
    tmp.replace(sender_dir / "control")
