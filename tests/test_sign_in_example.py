"""The printed walk-through, examples/sign_in.py, still runs against the
module and the stand-in user store and shows what it claims."""

from __future__ import annotations

import subprocess
import sys
from pathlib import Path

EXAMPLE = Path(__file__).resolve().parents[1] / "examples" / "sign_in.py"


def test_walk_through_runs_and_shows_the_refusals():
    done = subprocess.run([sys.executable, str(EXAMPLE)], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    # Each step prints its title in 44 columns, then the value it got.
    steps = {line[:44].strip(): line[45:] for line in done.stdout.splitlines()}
    assert "== sign-in" in steps and "== password reset" in steps
    assert steps["2. parse_callback({'token': token})"] == "('alice', {'scope': 'mail'}, '/inbox')"
    for refusal in ("wrong password", "unknown user", "unknown user gets no reset token",
                    "3. password changed; same token again"):
        assert steps[refusal] == "''", refusal
    for refusal in ("tampered token", "token from another key", "the default empty key refuses"):
        assert steps[refusal] == "('', {}, '')", refusal
    assert steps["sign-in with the new password works"] == "True"
    assert "hashed_passwd" not in steps["3. refresh(user_id, token_info) profile"]
