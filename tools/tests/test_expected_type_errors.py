"""tools/expected-type-errors.py: the misuse file's `expect:` comments against what mypy and
pyright report."""

from __future__ import annotations

import json
import subprocess
import sys
from pathlib import Path

import pytest

SCRIPT = Path(__file__).resolve().parents[1] / "expected-type-errors.py"

SOURCE = """\
import authenticator
x: int = "a"  # expect: mypy[assignment] pyright[reportAssignmentType]
authenticator.nothing()  # expect: mypy[attr-defined] pyright[reportAttributeAccessIssue]
"""
MYPY = ["misuse.py:2: error: Incompatible types  [assignment]",
        "misuse.py:3: error: Module has no attribute  [attr-defined]"]
PYRIGHT = [(2, "reportAssignmentType"), (3, "reportAttributeAccessIssue")]


def diagnostic(line, rule=None, file="misuse.py", severity="error"):
    found = {"file": f"/somewhere/{file}", "severity": severity, "message": f"message {line}",
             "range": {"start": {"line": line - 1}}}
    return found | ({"rule": rule} if rule else {})


def check(tmp_path, mypy, pyright, source=SOURCE):
    (tmp_path / "misuse.py").write_text(source)
    (tmp_path / "mypy.txt").write_text("\n".join(mypy + ["Found 2 errors in 1 file"]) + "\n")
    (tmp_path / "pyright.json").write_text(json.dumps({"generalDiagnostics": pyright}))
    return subprocess.run([sys.executable, SCRIPT, *(tmp_path / name for name in
                                                      ("misuse.py", "mypy.txt", "pyright.json"))],
                          capture_output=True, text=True)


def test_exactly_the_expected_errors_pass(tmp_path):
    warning = diagnostic(1, severity="warning")
    done = check(tmp_path, MYPY, [diagnostic(*each) for each in PYRIGHT] + [warning])
    assert done.returncode == 0, done.stdout
    assert "pyright reported the 2 expected errors and no others" in done.stdout


@pytest.mark.parametrize(
    ("mypy", "pyright", "complaint"),
    [
        (MYPY[:1], PYRIGHT, "misuse.py:3: mypy did not report [attr-defined]"),
        (MYPY, PYRIGHT[1:], "misuse.py:2: pyright did not report [reportAssignmentType]"),
        # The right code on another line is both missing and unexpected.
        ([MYPY[0], MYPY[1].replace(":3:", ":4:")], PYRIGHT,
         "misuse.py:4: mypy reported an unexpected error [attr-defined]"),
        # Errors without a code, or in another file, count under their whole text.
        ([*MYPY, "misuse.py:1: error: no code here"], PYRIGHT,
         "misuse.py:0: mypy reported an unexpected error [misuse.py:1: error: no code here]"),
        ([*MYPY, "other.py:1: error: bad  [arg-type]"], PYRIGHT, "[other.py:1: error: bad  [arg-type]]"),
        (MYPY, [*PYRIGHT, (1, None, "other.py")],
         "misuse.py:0: pyright reported an unexpected error [message 1]"),
        (MYPY, [*PYRIGHT, (1, None)], "misuse.py:1: pyright reported an unexpected error [message 1]"),
    ],
)
def test_a_difference_fails_and_is_named(tmp_path, mypy, pyright, complaint):
    done = check(tmp_path, mypy, [diagnostic(*each) for each in pyright])
    assert done.returncode == 1
    assert complaint in done.stdout


def test_a_source_without_expectations_is_refused(tmp_path):
    done = check(tmp_path, [], [], source="x = 1  # expect: mypy[assignment]\n")
    assert done.returncode == 1
    assert "no expected errors found" in done.stderr
