"""The fake manager as a process of its own, so that the soak can kill it for real.

    python3 manager_driver.py --port PORT [--greeting JSON]

Listens on 127.0.0.1:PORT and greets every new stream with the last valid feed, as a real
manager sends its current queue on connect. Commands come on standard input, one JSON object a
line; every answer and every observation goes to standard output, one JSON object a line:

    {"listening": T}                  once, right after the listener is up
    {"stream": T, "count": N}         a stream request arrived (N requests so far)
    {"ack": OP, "reached": N, "streams": S}
                                      after each command

T is time.monotonic(), which on Linux is the same clock in every process, so the soak can
compare it with its own. Commands ("op"):

    event   {"feed": OBJ}             becomes the greeting, then is pushed as one event
    greet   {"feed": OBJ}             becomes the greeting only
    raw     {"hex": HEX}              bytes pushed as they are
    pieces  {"hex": [HEX...], "gap": S}
                                      bytes pushed piece by piece, S seconds apart
    close   {"clean": BOOL}           end every open stream (clean: the last chunk first)
    streams {}                        only the answer, for the count of open streams

End of input stops the manager and the program.
"""

import argparse
import json
import sys
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import e2e_import  # noqa: E402,F401
from fake_manager import FakeManager  # noqa: E402

_out_lock = threading.Lock()


def report(**fields) -> None:
    with _out_lock:
        sys.stdout.write(json.dumps(fields) + "\n")
        sys.stdout.flush()


def watch_stream_requests(manager: FakeManager) -> None:
    seen = 0
    while True:
        try:
            manager.wait_for_connections(seen + 1, timeout=60)
        except TimeoutError:
            continue
        now = time.monotonic()
        seen = manager.connection_count
        report(stream=now, count=seen)


def run_command(manager: FakeManager, command: dict) -> int:
    op = command["op"]
    if op == "event":
        # Greeting first: a stream opening in between must not miss the new feed.
        manager.set_greeting_event(command["feed"])
        return manager.push_event(command["feed"])
    if op == "greet":
        manager.set_greeting_event(command["feed"])
        return 0
    if op == "raw":
        return manager.push(bytes.fromhex(command["hex"]))
    if op == "pieces":
        reached = 0
        for i, piece in enumerate(command["hex"]):
            if i:
                time.sleep(command["gap"])
            reached = manager.push(bytes.fromhex(piece))
        return reached
    if op == "close":
        manager.close_streams(clean=command["clean"])
        return 0
    if op == "streams":
        return 0
    raise ValueError(f"unknown command {op!r}")


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--greeting", help="the feed sent to every new stream, as JSON")
    args = parser.parse_args(argv)

    manager = FakeManager(port=args.port, start=False)
    if args.greeting:
        manager.set_greeting_event(json.loads(args.greeting))
    manager.start()
    report(listening=time.monotonic())
    threading.Thread(target=watch_stream_requests, args=(manager,), daemon=True).start()
    try:
        for line in sys.stdin:
            if not line.strip():
                continue
            command = json.loads(line)
            reached = run_command(manager, command)
            report(ack=command["op"], reached=reached, streams=manager.streams)
    finally:
        manager.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
