"""The usage example of README.md runs as written, so that it cannot drift
from the module. It is the fenced block between the readme-example markers.

Run as a script, this file prints the example (or, given a marker such as
readme-flask, that block of the README), which tools/check-types.sh
type-checks as a reader's checker would."""

from __future__ import annotations

import sys

import pytest

from helpers import readme_block, run_python


def readme_example() -> str:
    return readme_block("readme-example")


@pytest.fixture(scope="module")
def example() -> str:
    return readme_example()


def test_example_runs_as_written(example):
    # A fresh interpreter, as a reader would run it: its asserts check each
    # answer. Warnings are errors, as in an application's tests that run
    # with `filterwarnings = error`, and nothing may be printed to stderr.
    result = run_python(example, env_overrides={"PYTHONWARNINGS": "error"})
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stderr == ""


@pytest.mark.parametrize(
    "call",
    [
        "SignIn.authenticate(",
        "SignIn.parse_callback(",
        "SignIn.refresh(",
        "SignIn.get_password_reset_token(",
        "SignIn.parse_password_reset_token(",
        "User.add(",
        "User.set_password(",
        "secrets.token_urlsafe(",
    ],
)
def test_example_walks_the_whole_flow(example, call):
    assert call in example


if __name__ == "__main__":
    print(readme_block(sys.argv[1]) if len(sys.argv) > 1 else readme_example(), end="")
