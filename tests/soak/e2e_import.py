"""Makes the end-to-end harness in tests/e2e importable from the soak with the standard library
alone: conftest.py needs pytest only to mark its fixtures, which the soak does not use, so a
stand-in decorator does when pytest is not installed."""

import sys
import types
from pathlib import Path

E2E = Path(__file__).resolve().parents[1] / "e2e"
if str(E2E) not in sys.path:
    sys.path.insert(0, str(E2E))

try:
    import pytest  # noqa: F401
except ImportError:
    stand_in = types.ModuleType("pytest")
    stand_in.fixture = lambda function=None, **_: function if function else (lambda f: f)
    sys.modules["pytest"] = stand_in
