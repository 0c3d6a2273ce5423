"""The view of the panel at /panel against what the panel stand-ins were given: zentavo-sim's own
drawing of its panel, and the sender stand-in's record of the lines it took, through pushes that
go out whole, pushes that fail part way, and the closing page."""

import html
import re
import subprocess
import time

from harness import ZENTAVO_SIM, native_path, program
from fake_manager import FakeManager
from http_client import Connection, fetch, request_bytes
from panel_calls import calls, set_control

BLANK_LINE = " " * 32
LINE = re.compile(r'<div class="line">(.*?)</div>')
CELL = re.compile(r"<span>(.*?)</span>")
STATUS = re.compile(r"<div>(Odesláno|Panel|Strana): (.*?)</div>")


def parse_view(body: bytes):
    """The drawing's four lines, each its 32 cells as one text, and the status lines by label,
    their markup taken off."""
    text = body.decode("utf-8")
    lines = []
    for line in LINE.findall(text):
        cells = [html.unescape(cell) for cell in CELL.findall(line)]
        assert len(cells) == 32 and all(len(cell) == 1 for cell in cells), cells
        lines.append("".join(cells))
    assert len(lines) == 4, text
    status = {label: html.unescape(re.sub(r"<[^>]*>", "", value)) for label, value in STATUS.findall(text)}
    assert set(status) == {"Odesláno", "Panel", "Strana"}, text
    return lines, status


def view(port):
    response = fetch(port, "/panel")
    assert response.status == 200
    return parse_view(response.body)


def drawn(*texts):
    """Lines as the view draws them: each text in its cells, the rest blank."""
    return [t.ljust(32) for t in texts] + [BLANK_LINE] * (4 - len(texts))


def stand_in_drawing(state):
    """zentavo-sim's own drawing of its panel: the 32 columns inside the frame, line by line."""
    out = subprocess.run(program(ZENTAVO_SIM, "--show", "--once", "--state", native_path(state)),
                         capture_output=True, timeout=60).stdout.decode()
    return [row[1:-1] for row in out.splitlines()[1:5]]


def shows(port, lines, panel):
    current, status = view(port)
    return current == lines and status["Panel"] == panel


def web_port(v):
    return int(v.wait_listening().rsplit(":", 1)[1])


def board(*plates):
    return {"queue": [{"id": str(i), "plate": plate, "state": "ready", "until_finished_s": 60}
                      for i, plate in enumerate(plates, 1)]}


def test_view_follows_the_pushes_as_the_panel_stand_in_shows_them(velmora, workdir):
    state = workdir / "panel.txt"
    with FakeManager() as manager:
        # Two pages; a control character and letters the panel has not, as the feed may bring them.
        manager.set_greeting_event(board("1AB 2345", "Tab\there", "Mixér č. 7", "5EF 0012", "<b>&amp;'\"", "8JK"))
        v = velmora("--manager-url", manager.url, "--zentavo", native_path(ZENTAVO_SIM),
                    env={"ZENTAVO_SIM_STATE": native_path(state)}).start()
        port = web_port(v)

        def shows(page, lines):
            """The view is on that page, showing what the stand-in shows; a line given as None
            is checked against the stand-in alone."""
            current, status = view(port)
            if status["Strana"] != page or any(want is not None and got != want for got, want in zip(current, lines)):
                return False
            assert status["Panel"] == "OK"
            assert re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d", status["Odesláno"]), status
            return current == stand_in_drawing(state)

        # The second line is drawn as the stand-in draws what it was given (the tab as a middle
        # dot), the fifth as the characters HTML escapes.
        first = drawn("1 1AB 2345", "2 Tab·here 1m", "3 Mixer c. 7 2m", "4 5EF 0012 3m")
        first[1] = None
        second = drawn("""5 <b>&amp;'" 4m""", "6 8JK 5m")
        second[0] = None
        for page, lines in [("1 z 2", first), ("2 z 2", second), ("1 z 2", first)]:
            v.wait_for(lambda: shows(page, lines), timeout=30, what=f"page {page} as the stand-in shows it")

        manager.push_event(board("NOVY 1"))
        v.wait_for(lambda: shows("1 z 1", drawn("1 NOVY 1")), timeout=30, what="the new queue")

        # Never stored by a browser; HEAD as GET without the body; other methods refused.
        response = fetch(port, "/panel?x=1")
        assert response.header("Cache-Control") == "no-store"
        assert response.header("Content-Type") == "text/html; charset=utf-8"
        head = fetch(port, "/panel", method="HEAD")
        assert (head.status, head.body, head.header("Cache-Control")) == (200, b"", "no-store")
        assert int(head.header("Content-Length")) == len(response.body)
        refused = fetch(port, "/panel", method="POST")
        assert (refused.status, refused.header("Allow")) == (405, "GET, HEAD")
        v.quit()
        assert v.wait() == 0


def test_failed_push_leaves_the_lines_it_sent_and_the_view_says_why(velmora, sender_dir):
    with FakeManager() as manager:
        manager.set_greeting_event(board("A1", "A2", "A3", "A4"))
        v = velmora("--manager-url", manager.url).start()
        port = web_port(v)
        v.wait_for(lambda: shows(port, drawn("1 A1", "2 A2 1m", "3 A3 2m", "4 A4 3m"), "OK"), what="the first page")

        set_control(sender_dir, fail_var=3, exit_code=1, stderr="panel <busy> & \"hot\"")
        manager.push_event(board("B1", "B2", "B3", "B4"))
        error = 'CHYBA (zentavo line 3 (var 3) failed: exit code: 1: panel <busy> & "hot")'
        mixed = drawn("1 B1", "2 B2 1m", "3 A3 2m", "4 A4 3m")
        v.wait_for(lambda: view(port)[0] == mixed, timeout=30, what="the new page's first two lines over the old")
        lines, status = view(port)
        assert status["Panel"] == error
        assert status["Strana"] == "1 z 1"
        # What the sender took last on each line is what the view shows.
        last = {}
        for call in calls(sender_dir):
            if call["var"] != "3":  # the failing line's sender took nothing
                last[call["var"]] = call["text"]
        assert [last[var].ljust(32) for var in "124"] == [lines[0], lines[1], lines[3]]
        # The health check keeps the last page that went out whole.
        assert b'"panel_lines":["1 A1","2 A2 1m","3 A3 2m","4 A4 3m"]' in fetch(port, "/health").body

        set_control(sender_dir)
        v.wait_for(lambda: shows(port, drawn("1 B1", "2 B2 1m", "3 B3 2m", "4 B4 3m"), "OK"), timeout=30,
                   what="the new page whole")
        v.quit()
        assert v.wait() == 0


def test_before_the_first_push_the_view_is_dark_and_says_never(velmora, sender_dir):
    # The first line's sender hangs until its limit: meanwhile nothing has reached the panel.
    set_control(sender_dir, hang=1, fail_var=1)
    v = velmora().start()
    port = web_port(v)
    v.wait_for(lambda: calls(sender_dir), what="the first sender to start")
    assert view(port) == (drawn(), {"Odesláno": "never", "Panel": "CHYBA", "Strana": "–"})
    assert fetch(port, "/health").body.count(b'"panel_lines":null') == 1

    # A push that sent nothing is a push all the same: the time and the reason, the panel still dark.
    v.wait_for(lambda: view(port)[1]["Odesláno"] != "never", timeout=30, what="the first push to end")
    lines, status = view(port)
    assert lines == drawn()
    assert status["Panel"] == "CHYBA (zentavo line 1 (var 1) timed out after 5s)"
    assert status["Strana"] == "1 z 1"
    set_control(sender_dir)
    v.quit()
    assert v.wait(30) == 0


def test_closing_page_leaves_the_view_blank(velmora, workdir):
    state = workdir / "panel.txt"
    with FakeManager() as manager:
        manager.set_greeting_event(board("1AB 2345", "2CD"))
        v = velmora("--manager-url", manager.url, "--zentavo", native_path(ZENTAVO_SIM),
                    env={"ZENTAVO_SIM_STATE": native_path(state)}).start()
        port = web_port(v)
        v.wait_for(lambda: view(port)[0] == drawn("1 1AB 2345", "2 2CD 1m"), what="the queue")

        # A request under way when velmora stops is still answered; this one is finished only
        # once the panel loop has pushed the closing page and ended.
        with Connection(port, timeout=30) as c:
            whole = request_bytes("GET", "/panel", headers=[("Connection", "close")])
            c.send(whole[:10])
            v.quit()
            v.wait_for_message(r"^panel loop stopped$", timeout=30)
            c.send(whole[10:])
            response = c.read_response()
        assert response.status == 200
        lines, status = parse_view(response.body)
        assert lines == drawn() == stand_in_drawing(state)
        assert status["Strana"] == "–"
        assert status["Panel"] == "OK"
        assert v.wait() == 0
