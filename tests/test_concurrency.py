"""Many threads calling all five operations at once: every call answers what
the same call answers on a single thread, and takes from its own payload only
what it should. The operations keep nothing between calls, so interleaving
them, with the interpreter switching threads as often as it can and the
password checks releasing the interpreter lock, must change no answer."""

from __future__ import annotations

import sys
import threading
import time

import pytest

from helpers import PASSWORD, claims_of, outcome

THREADS = 12
ROUNDS = 15
# Each thread's calls are bounded by ROUNDS; this only stops a hung run.
TIMEOUT = 120


@pytest.fixture
def requests(local, users, clock):
    """Calls of every operation on its main paths, each building its own
    arguments afresh and answering what can be compared across calls."""
    # A fixed clock makes issued tokens the same text on every call; an
    # hour ahead, they stay valid for the whole run.
    clock.value = time.time() + 3600
    for name in ("bob", "carol", "dave"):
        users.add(name, PASSWORD + name, display_name=name.title(), team=name[0])
    callback = {
        name: local.authenticate({"username": name, "password": PASSWORD + name}, {"who": name})
        for name in ("bob", "carol")
    }
    reset = {name: local.get_password_reset_token(name) for name in ("bob", "dave")}

    def sign_in(username, password, state):
        payload = {"username": username, "password": password, "state": state, "keep": 1}
        token_info = {"for": username, "state": state}
        token = local.authenticate(payload, token_info)
        assert payload == {"keep": 1}
        return token, claims_of(token) if token else None

    def callback_of(token):
        payload = {"token": token, "keep": 1}
        answer = local.parse_callback(payload)
        assert payload == {"keep": 1}
        return answer

    def profile_of(name):
        token_info = {"refresh": name}
        profile, info = local.refresh(name, token_info)
        assert info is token_info or (profile, info) == ({}, {})
        return profile, info

    def record_of(token):
        payload = {"token": token, "keep": 1}
        answer = local.parse_password_reset_token(payload)
        assert payload == {"keep": 1}
        return answer

    return [
        lambda: sign_in("bob", PASSWORD + "bob", "/b"),
        lambda: sign_in("carol", PASSWORD + "carol", "/c"),
        lambda: sign_in("carol", "wrong", "/c"),
        lambda: sign_in("nobody", PASSWORD, "/n"),
        lambda: sign_in("", PASSWORD, "/n"),
        lambda: callback_of(callback["bob"]),
        lambda: callback_of(callback["carol"]),
        lambda: callback_of(callback["carol"][:-3]),
        lambda: callback_of(reset["bob"]),
        lambda: callback_of(b"bytes are not text"),
        lambda: profile_of("bob"),
        lambda: profile_of("dave"),
        lambda: profile_of("nobody"),
        lambda: local.refresh("ignored", {"given": 1}, users.load(name="carol")),
        lambda: local.get_password_reset_token("dave"),
        lambda: local.get_password_reset_token("nobody"),
        lambda: record_of(reset["bob"]),
        lambda: record_of(reset["dave"]),
        lambda: record_of(callback["bob"]),
        lambda: record_of(reset["dave"] + "x"),
        lambda: local.parse_password_reset_token(42),
    ]


@pytest.fixture
def busy_switching():
    """Makes the interpreter switch threads as often as it can."""
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(interval)


def test_threads_get_the_single_threaded_answers(requests, busy_switching):
    expected = [outcome(call) for call in requests]
    # The table covers answers, refusals and exceptions alike.
    assert any(isinstance(e, tuple) and e and e[0] == "raised" for e in expected)
    assert ("answer", "") in expected and ("answer", ("", {}, "")) in expected

    start = threading.Barrier(THREADS)
    mismatches = []
    finished = []

    def worker(index):
        start.wait()
        for round_ in range(ROUNDS):
            # Each thread walks the table from its own offset, so that
            # different operations run side by side.
            for step in range(len(requests)):
                which = (index + round_ + step) % len(requests)
                got = outcome(requests[which])
                if got != expected[which]:
                    mismatches.append((index, round_, which, got, expected[which]))
        finished.append(index)

    threads = [threading.Thread(target=worker, args=(i,), daemon=True) for i in range(THREADS)]
    for thread in threads:
        thread.start()
    deadline = time.monotonic() + TIMEOUT
    for thread in threads:
        thread.join(max(0.0, deadline - time.monotonic()))

    assert sorted(finished) == list(range(THREADS)), "threads still running after the time limit"
    assert mismatches == []
