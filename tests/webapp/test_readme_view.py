"""The README's Flask view (the block between the readme-flask markers) runs
as written: after the README's usage example, which defines `SignIn`, it
serves sign-ins through Flask's test client, in a fresh interpreter."""

from __future__ import annotations

import pytest

from helpers import readme_block, run_python

# The usage example ends with alice's new password.
DRIVER = """
from urllib.parse import parse_qs, urlsplit

client = app.test_client()
form = {"username": "alice", "password": "a brand new passphrase", "state": "/inbox"}
answer = client.post("/login", data=form)
assert answer.status_code == 303, (answer.status_code, answer.get_data(as_text=True))
token = parse_qs(urlsplit(answer.location).query)["token"][0]
assert SignIn.parse_callback({"token": token}) == ("alice", {"scope": "mail"}, "/inbox")
print("refused:", client.post("/login", data={"username": "alice", "password": "guess"}).status_code)
"""


@pytest.fixture(scope="module")
def program() -> str:
    return readme_block("readme-example") + readme_block("readme-flask") + DRIVER


def test_view_signs_in_and_refuses(program):
    result = run_python(program)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.splitlines()[-1] == "refused: 401"


def test_view_on_the_read_only_form_fails(program):
    # What the README's comment warns of: the form itself, not a copy.
    result = run_python(program.replace("request.form.to_dict()", "request.form"))
    assert result.returncode != 0
    assert "'ImmutableMultiDict' objects are immutable" in result.stdout + result.stderr
