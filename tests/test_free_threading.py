"""The operations on many threads at once, where nothing is serialised: on a
free-threaded build (no GIL) every thread runs the module's code at the same
time as the others. The threads call every operation while other threads
rebind what the operations read at each call (the settings of a deployment,
the module's `jwt` and `datetime`, the built-in `round`, the classmethods of
the user class and the clock), and a fresh interpreter's threads race its
import with their first calls.

Every answer is checked against the twin (tests/twin.py), computed on one
thread beforehand: a call that races a rebinding answers what the twin answers
for some choice, at each read of the rebound thing, between its values before
and after. A torn read, a freed object used, or a read the twin does not make
gives an answer outside that set, or crashes the run.

On a build with the GIL the same tests run with fewer threads and for a
shorter time, the interpreter switching threads as often as it can. Each test
runs for AUTHENTICATOR_STRESS_SECONDS (2 on a free-threaded build, 0.5
otherwise); tools/free-threaded-check.sh runs them under ThreadSanitizer.
"""

from __future__ import annotations

import builtins
import inspect
import itertools
import math
import os
import subprocess
import sys
import sysconfig
import textwrap
import threading
import time
import types
from datetime import datetime

import jwt as real_jwt
import pytest

import authenticator
from helpers import KEY, OTHER_KEY, PASSWORD, TWIN_PATH, make_twin, outcome
from kov_meta_auth.user import User

FREE_THREADED = sysconfig.get_config_var("Py_GIL_DISABLED") == 1
THREADS = 8 if FREE_THREADED else 4
WRITERS = 2
SECONDS = float(os.environ.get("AUTHENTICATOR_STRESS_SECONDS", 2.0 if FREE_THREADED else 0.5))
# The runs are bounded by SECONDS; this only stops a hung one.
TIMEOUT = 120 + 10 * SECONDS

# The fixed clocks: an hour ahead, so that the tokens they issue stay valid
# for the run; three quarters past a second, so that rounding is seen.
NOW = math.floor(time.time()) + 3600 + 0.75
LATER = NOW + 100


def clock_at(timestamp):
    """A datetime class whose now() is always `timestamp`."""
    return type("At", (datetime,), {"now": classmethod(lambda cls, tz=None: datetime.fromtimestamp(timestamp))})


def jwt_namespace():
    """A `jwt` of a test's own: a module whose `encode` may be rebound, with
    PyJWT's `Key` where it has one."""
    namespace = types.ModuleType("jwt")
    namespace.__dict__.update(
        (name, getattr(real_jwt, name))
        for name in ("encode", "decode", "PyJWTError", "InvalidKeyError", "Key")
        if hasattr(real_jwt, name)
    )
    return namespace


def encode_tagged(claims, key, algorithm):
    """An `encode` that can be told from PyJWT's by its tokens."""
    return real_jwt.encode({**claims, "via": "tagged"}, key, algorithm=algorithm)


def round_down(number, ndigits=None):
    return math.floor(number)


class Side:
    """One implementation (the module or a copy of the twin) with its own
    `jwt` and a fixed clock, and a deployment of it on the tests' store."""

    def __init__(self, implementation, users, patch):
        self.implementation = implementation
        self.jwt = jwt_namespace()
        patch.setattr(implementation, "jwt", self.jwt, raising=False)
        patch.setattr(implementation, "datetime", clock_at(NOW), raising=False)
        self.users = users

    def deploy(self, metaclass=type, key=KEY, **settings):
        values = {"key": key, "user_engine": self.users, **settings}
        return metaclass("Local", (self.implementation.LocalAuthenticator,), values)


@pytest.fixture
def store():
    """Two user stores: the tests' own and another that knows bob otherwise."""

    class Users(User):
        bcrypt_rounds = 4

    class Others(User):
        bcrypt_rounds = 4

    for name in ("bob", "carol"):
        Users.add(name, PASSWORD + name, display_name=name.title(), team=name[0])
    Others.add("bob", PASSWORD + "other", display_name="Other Bob", team="o")
    return types.SimpleNamespace(users=Users, others=Others)


@pytest.fixture
def sides(store, monkeypatch):
    """The module and the twin, each with its own `jwt` and a fixed clock."""
    return (
        Side(authenticator, store.users, monkeypatch),
        Side(make_twin(), store.users, monkeypatch),
    )


@pytest.fixture
def tokens(store, monkeypatch):
    """Tokens the calls parse, made by the twin under each key."""
    side = Side(make_twin(), store.users, monkeypatch)
    made = {}
    for name, key in (("a", KEY), ("b", OTHER_KEY)):
        local = side.deploy(key=key)
        made["callback", name] = local.authenticate({"username": "bob", "password": PASSWORD + "bob"}, {"k": name})
        made["reset", name] = local.get_password_reset_token("bob")
    return made


def calls_of(local, tokens):
    """Calls of every operation of `local` on its main paths, each with its
    own arguments, answering what compares across implementations."""

    def sign_in(username, password):
        payload = {"username": username, "password": password, "state": "/s", "keep": 1}
        answer = local.authenticate(payload, {"for": username})
        return answer, payload

    def callback_of(token):
        payload = {"token": token, "keep": 1}
        return local.parse_callback(payload), payload

    def record_of(token):
        payload = {"token": token}
        record = local.parse_password_reset_token(payload)
        return (record.name if isinstance(record, User) else record), payload

    return [
        lambda: sign_in("bob", PASSWORD + "bob"),
        lambda: sign_in("carol", PASSWORD + "carol"),
        lambda: sign_in("carol", "wrong"),
        lambda: sign_in("nobody", PASSWORD),
        lambda: callback_of(tokens["callback", "a"]),
        lambda: callback_of(tokens["callback", "b"]),
        lambda: callback_of(tokens["reset", "a"]),
        lambda: callback_of(tokens["callback", "a"][:-3]),
        lambda: local.refresh("bob", {"refresh": 1}),
        lambda: local.refresh("nobody", {"refresh": 1}),
        lambda: local.get_password_reset_token("bob"),
        lambda: local.get_password_reset_token("nobody"),
        lambda: record_of(tokens["reset", "a"]),
        lambda: record_of(tokens["reset", "b"]),
        lambda: record_of(tokens["callback", "b"]),
        lambda: local.parse_password_reset_token(42),
    ]


def race(calls, allowed, writers=()):
    """Runs THREADS readers, each calling `calls` over and over from its own
    offset, while each of `writers` is called over and over with 0, 1, 0, ...
    for SECONDS. Fails on any answer of calls[i] that is not in allowed[i],
    and on any writer's error."""
    stop = threading.Event()
    start = threading.Barrier(THREADS + len(writers))
    mismatches, errors, finished = [], [], []

    def reader(index):
        start.wait(TIMEOUT)
        passes = 0
        while passes == 0 or not stop.is_set():
            for step in range(len(calls)):
                which = (index + step) % len(calls)
                got = outcome(calls[which])
                if got not in allowed[which]:
                    mismatches.append((which, got))
            passes += 1
        finished.append(("reader", index, passes))

    def writer(index, write):
        start.wait(TIMEOUT)
        flips = 0
        try:
            while not stop.is_set():
                flips += 1
                write(flips % 2)
        except Exception as error:  # noqa: BLE001 - reported below
            errors.append(error)
        finally:
            write(0)
        finished.append(("writer", index, flips))

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        threads = [threading.Thread(target=reader, args=(i,), daemon=True) for i in range(THREADS)]
        threads += [threading.Thread(target=writer, args=(i, w), daemon=True) for i, w in enumerate(writers)]
        for thread in threads:
            thread.start()
        time.sleep(SECONDS)
        stop.set()
        deadline = time.monotonic() + TIMEOUT
        for thread in threads:
            thread.join(max(0.0, deadline - time.monotonic()))
    finally:
        sys.setswitchinterval(interval)

    assert len(finished) == len(threads), "threads still running after the time limit"
    assert errors == []
    assert mismatches[:3] == [], f"{len(mismatches)} answers unlike the twin's"


def test_every_operation_on_many_threads_with_two_keys(sides, tokens):
    module, twin = sides
    module_calls = calls_of(module.deploy(), tokens) + calls_of(module.deploy(key=OTHER_KEY), tokens)
    twin_calls = calls_of(twin.deploy(), tokens) + calls_of(twin.deploy(key=OTHER_KEY), tokens)
    expected = [outcome(call) for call in twin_calls]
    # The table has refusals and errors as well as answers.
    assert ("answer", "") in expected and any(answer[0] == "raised" for answer in expected)
    race(module_calls, [[answer] for answer in expected])


class Scripted:
    """The values that the twin's reads of one setting see, in turn: each read
    takes the next from `script`, and the first value once it is used up.
    `reads` counts them."""

    def __init__(self, values):
        self.values = values
        self.script = []
        self.reads = 0

    def take(self):
        self.reads += 1
        return self.script.pop(0) if self.script else self.values[0]

    def outcomes(self, call):
        """Every outcome of `call` where each of its reads of the setting may
        see either value: each run follows a script, its reads past the end
        see the first value, and every other choice at those reads is tried
        in a run of its own."""
        seen = []
        pending = [[]]
        while pending:
            script = pending.pop()
            self.script, self.reads = list(script), 0
            got = outcome(call)
            if got not in seen:
                seen.append(got)
            for read in range(len(script), self.reads):
                defaults = [self.values[0]] * (read - len(script))
                pending.extend(script + defaults + [value] for value in self.values[1:])
        return seen


# What the writers rebind, each between two values. A class setting is
# rebound on the deployment; the twin answers for every mix of the two values
# that its reads could see, each read through a metaclass property.
CLASS_SETTINGS = {
    "key": lambda store: (KEY, OTHER_KEY),
    "user_engine": lambda store: (store.users, store.others),
    "CALLBACK_TOKEN_LIFETIME": lambda store: (15, 600),
    "PASSWORD_TOKEN_LIFETIME": lambda store: (3600, 60),
}


@pytest.mark.parametrize("setting", CLASS_SETTINGS)
def test_readers_while_a_class_setting_is_rebound(sides, tokens, store, setting):
    module, twin = sides
    values = CLASS_SETTINGS[setting](store)
    local = module.deploy(**{setting: values[0]})

    scripted = Scripted(values)
    meta = type("ScriptedMeta", (type,), {setting: property(lambda cls: scripted.take())})
    settings = {"key": KEY, "user_engine": store.users}
    settings.pop(setting, None)
    twin_local = meta("Local", (twin.implementation.LocalAuthenticator,), settings)
    allowed = [scripted.outcomes(call) for call in calls_of(twin_local, tokens)]
    # Some call reads the setting, and sees it change.
    assert any(len(answers) > 1 for answers in allowed)

    def rebind(which):
        setattr(local, setting, values[which])

    race(calls_of(local, tokens), allowed, [rebind] * WRITERS)


ROUND = builtins.round
CLOCKS = (clock_at(NOW), clock_at(LATER))


def with_classmethod(owner, name, function):
    """A writer that sets owner.name to a classmethod of `function` (1) or
    to the one it has now (0)."""

    original = inspect.getattr_static(owner, name)

    def rebind(which):
        setattr(owner, name, classmethod(function) if which else original)

    return rebind


def shared_rebinding(name, side, store):
    """The writer of `name` for one side: called with 0 or 1, it rebinds that
    thing to its first or its second value. The module and the twin each have
    their own `jwt` and `datetime`; the built-in `round`, the user class and
    the clock class are the same objects for both."""
    if name == "jwt.encode":
        return lambda which: setattr(side.jwt, "encode", (real_jwt.encode, encode_tagged)[which])
    if name == "datetime":
        return lambda which: setattr(side.implementation, "datetime", CLOCKS[which])
    if name == "round":
        return lambda which: setattr(builtins, "round", (ROUND, round_down)[which])
    if name == "User.load":
        others = store.others
        return with_classmethod(store.users, "load", lambda cls, name: others.load(name))
    if name == "User.validate_htpasswd":
        return with_classmethod(store.users, "validate_htpasswd", lambda cls, password, hashed: True)
    if name == "datetime.now":
        clock = side.implementation.datetime
        return with_classmethod(clock, "now", lambda cls, tz=None: datetime.fromtimestamp(LATER))
    raise AssertionError(name)


@pytest.mark.parametrize(
    "name", ["jwt.encode", "datetime", "round", "User.load", "User.validate_htpasswd", "datetime.now"]
)
def test_readers_while_a_shared_object_is_rebound(sides, tokens, store, name):
    module, twin = sides
    # The module and the twin share one clock class, for its classmethod to
    # be swapped under both.
    twin.implementation.datetime = module.implementation.datetime
    allowed = [[] for _ in calls_of(twin.deploy(), tokens)]
    rebind = shared_rebinding(name, twin, store)
    try:
        for which in (0, 1):
            rebind(which)
            for seen, call in zip(allowed, calls_of(twin.deploy(), tokens)):
                answer = outcome(call)
                if answer not in seen:
                    seen.append(answer)
    finally:
        rebind(0)
    assert any(len(answers) > 1 for answers in allowed)
    race(calls_of(module.deploy(), tokens), allowed, [shared_rebinding(name, module, store)] * WRITERS)


# A fresh interpreter whose threads all import the module at once and call
# every operation straight away, each answer compared with the twin's. The
# signing operations' tokens carry the real clock's expiry, so tokens are
# compared by their header and claims, with "exp" within the run's seconds.
IMPORT_RACE = """
    import importlib.util, sys, threading, time
    import jwt
    from kov_meta_auth.user import User

    THREADS, KEY, PASSWORD, TWIN_PATH = {threads}, {key!r}, {password!r}, {twin!r}
    VERIFYING_KEY = jwt.Key.load(KEY, "HS512") if hasattr(jwt, "Key") else KEY
    spec = importlib.util.spec_from_file_location("twin", TWIN_PATH)
    twin = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(twin)

    class Users(User):
        bcrypt_rounds = 4

    Users.add("bob", PASSWORD, display_name="Bob")
    started = time.time()

    def normal(answer):
        if isinstance(answer, str) and answer.count(".") == 2:
            claims = jwt.decode(answer, VERIFYING_KEY, algorithms=["HS512"])
            exp = claims.pop("exp")
            assert started <= exp <= time.time() + 3601, exp
            return jwt.get_unverified_header(answer), claims
        if isinstance(answer, User):
            return "record", answer.name
        return answer

    def calls(implementation, tokens):
        local = type("Local", (implementation.LocalAuthenticator,), {{"key": KEY, "user_engine": Users}})
        return [
            lambda: local.authenticate({{"username": "bob", "password": PASSWORD}}, {{"t": 1}}),
            lambda: local.authenticate({{"username": "bob", "password": "wrong"}}, {{}}),
            lambda: local.parse_callback({{"token": tokens[0]}}),
            lambda: local.refresh("bob", {{"r": 1}}),
            lambda: local.get_password_reset_token("bob"),
            lambda: local.parse_password_reset_token({{"token": tokens[1]}}),
            lambda: local.parse_password_reset_token(42),
        ]

    def run(call):
        try:
            return normal(call())
        except Exception as error:
            return ("raised", type(error).__name__, str(error))

    twin_calls = calls(twin, [None, None])
    tokens = [twin_calls[0](), twin_calls[4]()]
    expected = [run(call) for call in calls(twin, tokens)]
    barrier = threading.Barrier(THREADS)
    results = []

    def first_calls():
        barrier.wait(60)
        import authenticator
        results.append([run(call) for call in calls(authenticator, tokens)])

    threads = [threading.Thread(target=first_calls) for _ in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(60)
    assert len(results) == THREADS, "threads still running after the time limit"
    for got in results:
        assert got == expected, (got, expected)
    print("same answers on", len(results), "threads")
"""


def python_without_gil_setting(code, timeout=120):
    """Runs `code` in a fresh interpreter, with PYTHON_GIL unset: the module
    decides whether the GIL comes back."""
    env = {name: value for name, value in os.environ.items() if name != "PYTHON_GIL"}
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, env=env, timeout=timeout
    )


def test_import_races_first_calls_on_many_threads():
    code = IMPORT_RACE.format(threads=THREADS, key=KEY, password=PASSWORD, twin=str(TWIN_PATH))
    for _ in range(3):
        run = python_without_gil_setting(code, timeout=TIMEOUT)
        assert run.returncode == 0, run.stderr
        assert run.stdout == f"same answers on {THREADS} threads\n"


@pytest.mark.skipif(not FREE_THREADED, reason="the GIL is always on in a build with one")
def test_import_leaves_the_gil_off():
    run = python_without_gil_setting(
        "import sys, warnings; warnings.simplefilter('error'); import authenticator; print(sys._is_gil_enabled())"
    )
    assert (run.returncode, run.stdout, run.stderr) == (0, "False\n", "")


def test_round_switched_by_one_thread_is_what_its_next_call_uses():
    """A thread that rebinds the built-in `round` gets the new one at its very
    next expiry, while other threads compute expiries all along: what the
    module notes of `round` must never outlast a change of it."""

    class Users:
        @classmethod
        def load(cls, name):
            return types.SimpleNamespace(name=name, hashed_passwd="stored-hash")

    answering = types.ModuleType("jwt")
    answering.encode = lambda claims, key, algorithm: claims
    local = type("Local", (authenticator.LocalAuthenticator,), {"key": KEY, "user_engine": Users})
    expected = {ROUND: int(ROUND(NOW + 3600)), round_down: math.floor(NOW + 3600)}
    stop = threading.Event()
    wrong = []

    def reader():
        while not stop.is_set():
            local.get_password_reset_token("bob")

    def switcher():
        deadline = time.monotonic() + 4 * SECONDS
        flips = 0
        try:
            while time.monotonic() < deadline and len(wrong) < 10:
                current = (ROUND, round_down)[flips % 2]
                builtins.round = current
                exp = local.get_password_reset_token("bob")["exp"]
                if exp != expected[current]:
                    wrong.append((current.__name__, exp))
                flips += 1
        finally:
            builtins.round = ROUND
            stop.set()

    saved = authenticator.jwt, authenticator.datetime
    authenticator.jwt, authenticator.datetime = answering, clock_at(NOW)
    try:
        threads = [threading.Thread(target=reader) for _ in range(THREADS - 1)]
        threads.append(threading.Thread(target=switcher))
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(TIMEOUT)
    finally:
        builtins.round = ROUND
        authenticator.jwt, authenticator.datetime = saved
        stop.set()
    assert not any(thread.is_alive() for thread in threads), "threads still running after the time limit"
    assert wrong == []


FIELD_WRITES = """
    import threading, time
    import authenticator

    operation = vars(authenticator.Authenticator)["refresh"].__func__
    NAMES = ("__doc__", "__module__", "__qualname__", "__name__", "__defaults__")
    stop = threading.Event()

    def fresh(name, count):
        # A new object each time, so that the one it replaces is freed.
        text = "v" * (count % 5 + 1) + str(count)
        return (text,) if name == "__defaults__" else text

    def writer(name):
        count = 0
        while not stop.is_set():
            setattr(operation, name, fresh(name, count))
            count += 1

    def reader():
        while not stop.is_set():
            for name in NAMES:
                value = getattr(operation, name)
                assert len(value) >= 1, (name, value)

    threads = [threading.Thread(target=writer, args=(name,)) for name in NAMES]
    threads += [threading.Thread(target=reader) for _ in range({readers})]
    for thread in threads:
        thread.start()
    time.sleep({seconds})
    stop.set()
    for thread in threads:
        thread.join(60)
    print("read and written on", len(threads), "threads")
"""


def test_function_attributes_written_while_other_threads_read_them():
    """A value read from the operation's `__doc__`, `__module__`, `__name__`,
    `__qualname__` or `__defaults__` stays alive however soon another thread
    replaces it (a crash of the fresh interpreter shows one freed too soon)."""
    code = FIELD_WRITES.format(readers=THREADS, seconds=SECONDS)
    for _ in range(4):
        run = python_without_gil_setting(code, timeout=TIMEOUT)
        assert (run.returncode, run.stderr) == (0, ""), run.stderr[-2000:]
        assert run.stdout == f"read and written on {THREADS + 5} threads\n"
