"""Makes the end-to-end harness (tests/e2e/harness.py, a plain module) importable from the soak:
import this first, then `from harness import ...`."""

import sys
from pathlib import Path

E2E = Path(__file__).resolve().parents[1] / "e2e"
if str(E2E) not in sys.path:
    sys.path.insert(0, str(E2E))
