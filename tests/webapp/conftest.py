"""The web application's tests need Flask (and, for the browser test,
Playwright and Debian's chromium): tools/webapp-check.sh runs them in an
environment of their own, .venv/webapp. Elsewhere they are skipped."""

from __future__ import annotations

import sys
from pathlib import Path

import pytest

pytest.importorskip("flask", reason="the web application's tests run in tools/webapp-check.sh")

APP_DIR = Path(__file__).resolve().parents[2] / "examples" / "webapp"
sys.path.insert(0, str(APP_DIR))
