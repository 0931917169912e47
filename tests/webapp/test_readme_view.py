"""The README's Flask application (the block between the readme-flask
markers) works as written: saved as a file of its own and imported, it
signs a user in through Flask's test client (the form, the redirect to the
callback, the page that shows the user), follows `state` only to a path of
its own site, and mails a reset link that the module accepts."""

from __future__ import annotations

import importlib.util
import itertools
import smtplib
import sys
from urllib.parse import parse_qs, urlsplit

import pytest

from helpers import readme_block

PASSWORD = "correct horse battery staple"
_modules = itertools.count()


def load_snippet(folder, text):
    """The README's block, written to ``folder`` and imported as a module of
    its own; its Flask errors propagate to the test."""
    path = folder / "sign_in.py"
    path.write_text(text, encoding="utf-8")
    name = f"readme_sign_in_{next(_modules)}"
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    sys.modules[name] = module
    spec.loader.exec_module(module)
    module.app.config["PROPAGATE_EXCEPTIONS"] = True
    return module


@pytest.fixture(scope="module")
def snippet(tmp_path_factory):
    module = load_snippet(tmp_path_factory.mktemp("readme"), readme_block("readme-flask"))
    module.User.add("alice", PASSWORD, display_name="Alice <Liddell>", email="alice@example.org")
    yield module
    module.User.remove("alice")
    sys.modules.pop(module.__name__)


def sign_in(client, password=PASSWORD, **extra):
    return client.post("/login", data={"username": "alice", "password": password, **extra})


def test_sign_in_follows_the_callback_to_the_user(snippet):
    client = snippet.app.test_client()
    assert client.get("/").text == "Not signed in."
    answer = sign_in(client, state="/")
    assert answer.status_code == 303 and urlsplit(answer.location).path == "/callback"
    arrived = client.get(answer.location)
    assert (arrived.status_code, arrived.location) == (303, "/")
    # The profile from refresh, its display name escaped for the page.
    assert client.get("/").text == "Signed in as Alice &lt;Liddell&gt;."


@pytest.mark.parametrize("state, landing", [
    ("/inbox?folder=new", "/inbox?folder=new"),
    ("", "/"),
    ("//evil.example", "/"),
    ("https://evil.example", "/"),
    ("/\\evil.example", "/"),
    ("/\t/evil.example", "/"),
    ("inbox", "/"),
])
def test_callback_redirects_only_within_the_site(snippet, state, landing):
    client = snippet.app.test_client()
    arrived = client.get(sign_in(client, state=state).location)
    assert (arrived.status_code, arrived.location) == (303, landing)


def test_refusals_sign_no_one_in(snippet):
    client = snippet.app.test_client()
    wrong = sign_in(client, password="guess")
    assert wrong.status_code == 401 and wrong.location is None
    token = parse_qs(urlsplit(sign_in(client).location).query)["token"][0]
    for link in ["/callback", "/callback?token=" + token[:-2]]:
        assert client.get(link).status_code == 403
    assert client.get("/").text == "Not signed in."


@pytest.fixture
def outbox(monkeypatch):
    """The mails that the snippet hands to its mail server."""
    sent = []

    class Server:
        def __init__(self, host):
            assert host == "localhost"

        def __enter__(self):
            return self

        def __exit__(self, *exc):
            return False

        def send_message(self, mail):
            sent.append(mail)

    monkeypatch.setattr(smtplib, "SMTP", Server)
    return sent


def test_reset_request_mails_a_link_the_module_accepts(snippet, outbox):
    client = snippet.app.test_client()
    known = client.post("/reset", data={"username": "alice"})
    unknown = client.post("/reset", data={"username": "nobody"})
    assert (known.status_code, known.text) == (unknown.status_code, unknown.text) == (200, unknown.text)
    [mail] = outbox
    assert mail["To"] == "alice@example.org"
    [link] = [word for word in mail.get_content().split() if word.startswith(snippet.BASE_URL)]
    assert urlsplit(link).path == "/reset/new"
    user = snippet.SignIn.parse_password_reset_token({"token": parse_qs(urlsplit(link).query)["token"][0]})
    assert user and user.name == "alice"


def test_view_on_the_read_only_form_fails(tmp_path):
    # What the README's comment warns of: the form itself, not a copy.
    text = readme_block("readme-flask")
    assert "request.form.to_dict()" in text
    module = load_snippet(tmp_path, text.replace("request.form.to_dict()", "request.form"))
    with pytest.raises(TypeError, match="'ImmutableMultiDict' objects are immutable"):
        sign_in(module.app.test_client())
