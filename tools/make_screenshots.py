"""Makes docs/web-light.png and docs/web-dark.png, the status page with a few rows in the light and
the dark colour scheme, and docs/panel.png, the view of the panel at /panel showing the first of
its two pages, in headless Chromium. Run by hand after a build, when a page changes:

    VELMORA_BUILD_DIR=build /usr/bin/python3 tools/make_screenshots.py

A tool, not a test: it borrows the end-to-end suite's helpers (tests/e2e) to run velmora
against a fake manager.
"""

import base64
import os
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
# velmora runs in a folder of its own, where a relative build folder would not be found.
if "VELMORA_BUILD_DIR" in os.environ:
    os.environ["VELMORA_BUILD_DIR"] = str(Path(os.environ["VELMORA_BUILD_DIR"]).resolve())

from conftest import ROOT, SENDER_STANDIN, Velmora, free_port
from fake_manager import FakeManager
from http_client import fetch
from test_browser import Chromium

QUEUE = {"plant": {"running": True}, "queue": [
    {"id": "1", "plate": "1AB 2345", "state": "production", "until_finished_s": 420},
    {"id": "2", "plate": "3CD 7788", "state": "ready", "until_finished_s": 180},
    {"id": "3", "plate": "Mixér č. 7", "state": "production", "until_finished_s": 300},
    {"id": "4", "plate": "5EF 0012", "state": "waiting", "until_finished_s": 240},
    {"id": "5", "plate": "2GH 9090", "state": "waiting"},
    {"id": "6", "plate": "8JK 4411", "state": "waiting"},
]}


def main():
    with tempfile.TemporaryDirectory() as tmp, FakeManager() as manager:
        tmp = Path(tmp)
        (tmp / "work").mkdir()
        (tmp / "sender").mkdir()
        manager.set_greeting_event(QUEUE)
        port = free_port()
        v = Velmora(tmp / "work", ["--manager-url", manager.url, "--zentavo", str(SENDER_STANDIN),
                                   "--port", str(port), "--log-path", "velmora.log"],
                    env={"SENDER_STANDIN_DIR": str(tmp / "sender")})
        browser = None
        try:
            v.start()
            v.wait_listening()
            v.wait_for(lambda: b"<table>" in (body := fetch(port).body) and b"Panel:\n        <span class=\"ok\">" in body,
                       what="a page with rows and the panel OK")
            browser = Chromium(f"http://127.0.0.1:{port}/", tmp / "profile")
            page = browser.page
            page.call("Emulation.setDeviceMetricsOverride", width=760, height=430, deviceScaleFactor=1, mobile=False)
            for scheme in ("light", "dark"):
                page.call("Emulation.setEmulatedMedia", features=[{"name": "prefers-color-scheme", "value": scheme}])
                page.call("Page.reload")
                time.sleep(0.5)
                page.wait_true("document.readyState === 'complete' && document.querySelectorAll('tr').length === 6")
                shot = page.call("Page.captureScreenshot", format="png")
                out = ROOT / "docs" / f"web-{scheme}.png"
                out.write_bytes(base64.b64decode(shot["data"]))
                print(f"wrote {out}", file=sys.stderr)
            # Amber on black in either scheme: one picture, of the first page.
            page.call("Emulation.setDeviceMetricsOverride", width=900, height=300, deviceScaleFactor=1, mobile=False)
            page.call("Page.navigate", url=f"http://127.0.0.1:{port}/panel")
            page.wait_true("document.readyState === 'complete' && document.body.innerText.includes('Strana: 1 z 2')"
                           " && document.body.innerText.includes('Panel: OK')", timeout=30)
            shot = page.call("Page.captureScreenshot", format="png")
            out = ROOT / "docs" / "panel.png"
            out.write_bytes(base64.b64decode(shot["data"]))
            print(f"wrote {out}", file=sys.stderr)
        finally:
            if browser:
                browser.close()
            v.quit()
            v.wait()
    return 0


if __name__ == "__main__":
    sys.exit(main())
