"""The module against its pure-Python twin (tests/twin.py).

The module takes fast paths (authenticator/runtime/fast_paths.h) for the exact,
usual objects: it reads attributes of plain classes and modules, calls the user
class's classmethods, pops entries of plain dicts, tests texts, calls
`datetime.now()`, adds the lifetime and rounds in quicker ways than the general
C API does. Here both run on those objects and on the odd ones next to them,
with every attribute read and call that reaches Python code logged: the module
must answer, raise and log exactly as the twin does. Each fast path names the
case here that covers it.
"""

from __future__ import annotations

import builtins
import functools
import hashlib
import hmac
import inspect
import types
from datetime import datetime as real_datetime

import jwt as real_jwt
import pytest

import authenticator
from helpers import KEY, Clock, assert_same, make_twin, outcome, prepared_key, run_both
from kov_meta_auth.user import User
from tables import (CALLBACK_CLAIMS, CLAIMED_NAMES, ENGINES, EXPECTED_NAMES, FINGERPRINT_REFUSALS, JWTS, KEY_CLASSES,
                    LIFETIMES, TIMESTAMP, TIMESTAMPS, UNKNOWN_KEYWORDS, FloatWithRadd, HashRecord, LoggedRecord,
                    LoggingMeta, make_engine, make_jwt, make_key_class)


def deploy(implementation, engine, metaclass=type, **settings):
    values = {"key": KEY, "user_engine": engine, **settings}
    return metaclass("Deployed", (implementation.LocalAuthenticator,), values)


def use(patch, implementation, *, jwt=None, datetime=None):
    if jwt is not None:
        patch.setattr(implementation, "jwt", jwt, raising=False)
    if datetime is not None:
        patch.setattr(implementation, "datetime", datetime, raising=False)
    patch.setattr(implementation, "User", User, raising=False)


@pytest.mark.parametrize("engine_kind", ENGINES)
@pytest.mark.parametrize("operation", ["authenticate", "refresh", "get_password_reset_token"])
def test_user_class_calls_match_the_twin(monkeypatch, engine_kind, operation):
    def scenario(implementation, log, patch):
        use(patch, implementation, jwt=make_jwt("module", log), datetime=Clock(TIMESTAMP, log))
        cls = deploy(implementation, make_engine(engine_kind, log))
        if operation == "authenticate":
            payload = {"username": "alice", "password": "secret", "state": "/next"}
            return cls.authenticate(payload, {"scope": "all"}), payload
        if operation == "refresh":
            return cls.refresh("alice", {"scope": "all"})
        return cls.get_password_reset_token("alice")

    module, twin = run_both(monkeypatch, scenario)
    assert_same(module, twin)


# The ways to reach an operation, each as (what it answers, the arguments it
# is called with first): the operations are classmethods, whose function
# binds as a Python function does, also where up to 3.12 the classmethod
# hands the binding on to it.
BINDINGS = {
    "through the class": lambda cls, stored: (getattr(cls, "refresh"), ()),
    "through an instance": lambda cls, stored: (getattr(cls(), "refresh"), ()),
    "the wrapper bound to the class": lambda cls, stored: (stored.__get__(None, cls), ()),
    "the wrapper bound to an instance": lambda cls, stored: (stored.__get__(cls()), ()),
    "the function bound to the class": lambda cls, stored: (stored.__func__.__get__(cls), ()),
    "the function bound to an instance": lambda cls, stored: (stored.__func__.__get__(cls(), cls), ()),
    "the function read through the class": lambda cls, stored: (stored.__func__.__get__(None, cls), (cls,)),
    "the function itself": lambda cls, stored: (stored.__func__, (cls,)),
    "the function as a plain method": lambda cls, stored: (
        getattr(type("Sub", (cls,), {"call": stored.__func__})(), "call"), ()),
    "the function as a partialmethod": lambda cls, stored: (
        getattr(type("Sub", (cls,), {"call": functools.partialmethod(stored.__func__)})(), "call"), ()),
    "a classmethod of the wrapper": lambda cls, stored: (
        getattr(type("Sub", (cls,), {"call": classmethod(stored)}), "call"), ()),
}


@pytest.mark.parametrize("binding", BINDINGS)
def test_binding_matches_the_twin(monkeypatch, binding):
    def scenario(implementation, log, patch):
        use(patch, implementation, jwt=make_jwt("module", log), datetime=Clock(TIMESTAMP, log))
        cls = deploy(implementation, make_engine("classmethod", log))
        stored = vars(implementation.LocalAuthenticator)["refresh"]
        reached, first = BINDINGS[binding](cls, stored)
        bound_to = getattr(reached, "__self__", None)
        return (inspect.isroutine(reached), callable(reached), isinstance(reached, types.MethodType),
                type(bound_to).__name__ if isinstance(bound_to, cls) else bound_to is cls,
                str(inspect.signature(reached)), outcome(lambda: reached(*first, "alice", {"scope": "all"})))

    module, twin = run_both(monkeypatch, scenario)
    assert_same(module, twin)


@pytest.mark.parametrize("jwt_kind", JWTS)
@pytest.mark.parametrize("operation", ["authenticate", "parse_callback"])
def test_jwt_reads_match_the_twin(monkeypatch, jwt_kind, operation):
    def scenario(implementation, log, patch):
        use(patch, implementation, jwt=make_jwt(jwt_kind, log, CALLBACK_CLAIMS), datetime=Clock(TIMESTAMP, log))
        cls = deploy(implementation, make_engine("classmethod", log))
        if operation == "authenticate":
            return cls.authenticate({"username": "alice", "password": "secret"}, {})
        return cls.parse_callback({"token": "header.claims.signature"})

    module, twin = run_both(monkeypatch, scenario)
    assert_same(module, twin)


class TextKey(str):
    pass


SECRETS = [
    pytest.param(KEY, id="text"),
    pytest.param(KEY.encode(), id="bytes"),
    pytest.param(TextKey(KEY), id="text subclass"),
    pytest.param("\ud800" + KEY, id="lone surrogate"),
    pytest.param(7, id="int"),
]


def equal_copy(secret):
    """An object of the same type and value as `secret`, not `secret` itself."""
    if type(secret) is bytes:
        copy = bytes(bytearray(secret))
    elif isinstance(secret, str):
        copy = type(secret)("".join(list(secret)))
    else:
        return secret
    assert copy is not secret and copy == secret
    return copy


@pytest.mark.parametrize("secret", SECRETS)
@pytest.mark.parametrize("key_kind", KEY_CLASSES)
def test_key_preparation_matches_the_twin(monkeypatch, key_kind, secret):
    """A `jwt` with `Key.load` gets the key prepared once per key value,
    `jwt` and `Key`; every other key, or `jwt`, the key itself."""

    def scenario(implementation, log, patch):
        jwt = make_jwt("module", log, CALLBACK_CLAIMS)
        jwt.Key = make_key_class(key_kind, log)
        use(patch, implementation, jwt=jwt, datetime=Clock(TIMESTAMP, log))
        cls = deploy(implementation, make_engine("classmethod", log), key=secret)
        form = {"username": "alice", "password": "secret"}
        answers = [outcome(lambda: cls.authenticate(dict(form), {})) for _ in range(2)]
        answers.append(outcome(lambda: cls.parse_callback({"token": "header.claims.signature"})))
        # The same value in another object is the same key.
        cls.key = equal_copy(secret)
        answers.append(outcome(lambda: cls.authenticate(dict(form), {})))
        cls.key = "another-" + KEY
        answers.append(outcome(lambda: cls.authenticate(dict(form), {})))
        jwt.Key = make_key_class(key_kind, log)
        answers.append(outcome(lambda: cls.parse_callback({"token": "header.claims.signature"})))
        return answers

    module, twin = run_both(monkeypatch, scenario)
    assert_same(module, twin)
    loads = [event for event in module[1] if event[0] == "Key.load"]
    if key_kind in ("staticmethod", "classmethod", "object") and type(secret) in (str, bytes) \
            and "\ud800" not in str(secret):
        # The first key, the other key, and the other key under a new Key.
        assert [event[1] for event in loads] == [secret, "another-" + KEY, "another-" + KEY]


class LoggingDescriptor:
    """A class attribute whose reads through the class are logged."""

    def __init__(self, value):
        self.value = value

    def __get__(self, instance, owner):
        owner._log.note("descriptor", self.value)
        return self.value


@pytest.mark.parametrize("metaclass", [type, LoggingMeta])
@pytest.mark.parametrize("descriptors", [False, True])
def test_setting_reads_match_the_twin(monkeypatch, metaclass, descriptors):
    claims = {"user_id": "alice", "name": "kov_callback_token"}

    def scenario(implementation, log, patch):
        use(patch, implementation, jwt=make_jwt("module", log, claims), datetime=Clock(TIMESTAMP, log))
        settings = {"_log": log}
        if descriptors:
            settings.update(key=LoggingDescriptor(KEY),
                            CALLBACK_TOKEN_LIFETIME=LoggingDescriptor(15),
                            CALLBACK_TOKEN_NAME=LoggingDescriptor("kov_callback_token"))
        cls = deploy(implementation, make_engine("classmethod", log), metaclass, **settings)
        token = cls.authenticate({"username": "alice", "password": "secret"}, {})
        return token, cls.parse_callback({"token": "t"}), cls.get_password_reset_token("bob")

    module, twin = run_both(monkeypatch, scenario)
    assert_same(module, twin)


@pytest.mark.parametrize("lifetime", LIFETIMES)
@pytest.mark.parametrize("timestamp", TIMESTAMPS)
@pytest.mark.parametrize("round_kind", ["builtin round", "replaced round"])
def test_expiry_sums_match_the_twin(monkeypatch, lifetime, timestamp, round_kind):
    builtin_round = builtins.round

    def scenario(implementation, log, patch):
        if round_kind == "replaced round":
            def logged_round(number):
                log.note("round", repr(number))
                return builtin_round(number) + 1

            patch.setattr(builtins, "round", logged_round)
        use(patch, implementation, jwt=make_jwt("module", log), datetime=Clock(timestamp, log))
        cls = deploy(implementation, make_engine("classmethod", log),
                     CALLBACK_TOKEN_LIFETIME=lifetime, PASSWORD_TOKEN_LIFETIME=lifetime)
        first = outcome(lambda: cls.authenticate({"username": "a", "password": "p"}, {}))
        return first, cls.get_password_reset_token("alice")

    module, twin = run_both(monkeypatch, scenario)
    assert_same(module, twin)


class SameHashAsRound:
    """A key of the built-ins whose hash is that of "round": a lookup of
    "round" that meets it first asks its __eq__, which raises once armed."""

    armed = False

    def __hash__(self):
        return hash("round")

    def __eq__(self, other):
        if SameHashAsRound.armed:
            raise LookupError("no comparing")
        return NotImplemented


@pytest.fixture
def round_lookup_fails():
    """The built-ins with `round` looked up through a failing comparison: the
    key goes in where `round` was, and `round` back in after it."""
    namespace = vars(builtins)
    builtin_round = namespace.pop("round")
    blocker = SameHashAsRound()
    namespace[blocker] = None
    namespace["round"] = builtin_round
    SameHashAsRound.armed = True
    try:
        yield
    finally:
        SameHashAsRound.armed = False
        del namespace[blocker]


@pytest.mark.parametrize("lifetime", [pytest.param(15, id="int"), pytest.param(14.5, id="float"),
                                      pytest.param(FloatWithRadd(15.0), id="float subclass")])
def test_a_failing_round_lookup_raises_as_in_the_twin(monkeypatch, round_lookup_fails, lifetime):
    def scenario(implementation, log, patch):
        use(patch, implementation, jwt=make_jwt("module", log), datetime=Clock(TIMESTAMP, log))
        cls = deploy(implementation, make_engine("classmethod", log),
                     CALLBACK_TOKEN_LIFETIME=lifetime, PASSWORD_TOKEN_LIFETIME=lifetime)
        return (outcome(lambda: cls.get_password_reset_token("alice")),
                outcome(lambda: cls.authenticate({"username": "a", "password": "p"}, {})))

    (module, _), (twin, _) = run_both(monkeypatch, scenario)
    assert module == twin
    assert module[1][0][:3] == ("raised", LookupError, "no comparing")


class OwnNow(real_datetime):
    @classmethod
    def now(cls, tz=None):
        return real_datetime.fromtimestamp(TIMESTAMP)


class OwnTimestamp(real_datetime):
    def timestamp(self):
        return TIMESTAMP


class PlainSubclass(real_datetime):
    pass


@pytest.mark.parametrize("clock", [real_datetime, PlainSubclass, OwnNow, OwnTimestamp])
def test_clock_reads_match_the_twin(monkeypatch, clock):
    """The standard `datetime` and its subclasses: the expiry comes from the
    same clock reading the twin makes (to the second, as the two calls are
    made one after the other)."""

    def scenario(implementation, log, patch):
        use(patch, implementation, jwt=make_jwt("module", log), datetime=clock)
        cls = deploy(implementation, make_engine("classmethod", log), CALLBACK_TOKEN_LIFETIME=0)
        cls.authenticate({"username": "alice", "password": "secret"}, {})
        return None

    (module_answer, module_log), (twin_answer, twin_log) = run_both(monkeypatch, scenario)
    assert module_answer == twin_answer
    module_exp = module_log[-1][1].pop("exp")
    twin_exp = twin_log[-1][1].pop("exp")
    assert type(module_exp) is int and abs(module_exp - twin_exp) <= 1
    if clock in (OwnNow, OwnTimestamp):
        assert module_exp == twin_exp == round(TIMESTAMP)
    assert module_log == twin_log


@pytest.mark.parametrize("claimed", CLAIMED_NAMES)
@pytest.mark.parametrize("expected", EXPECTED_NAMES)
def test_token_name_comparisons_match_the_twin(monkeypatch, claimed, expected):
    def scenario(implementation, log, patch):
        claims = {"user_id": "alice", "name": claimed, "token_info": {}, "state": ""}
        use(patch, implementation, jwt=make_jwt("module", log, claims))
        cls = deploy(implementation, object, CALLBACK_TOKEN_NAME=expected)
        return cls.parse_callback({"token": "t"})

    module, twin = run_both(monkeypatch, scenario)
    assert_same(module, twin)


def test_reset_fingerprint_is_the_twins(monkeypatch):
    """The fingerprint text the module writes is HMAC-SHA512 in hex, an ASCII
    text equal to the twin's."""

    def scenario(implementation, log, patch):
        use(patch, implementation, jwt=make_jwt("module", log), datetime=Clock(TIMESTAMP, log))
        cls = deploy(implementation, make_engine("classmethod", log))
        cls.get_password_reset_token("alice")
        return None

    (_, module_log), (_, twin_log) = run_both(monkeypatch, scenario)
    assert module_log == twin_log
    fingerprint = module_log[-1][1]["pass"]
    expected = hmac.new(KEY.encode(), b"stored-hash", hashlib.sha512).hexdigest()
    assert fingerprint == expected and fingerprint.isascii()


def test_builtin_types_lack_the_names_looked_past():
    """The quicker reads skip the lookup on `type`, `object` and ModuleType,
    which holds only while those built-in types lack these names."""
    names = ["user_engine", "load", "validate_htpasswd", "key", "CALLBACK_TOKEN_LIFETIME",
             "PASSWORD_TOKEN_LIFETIME", "CALLBACK_TOKEN_NAME", "encode", "decode", "now"]
    for owner in (type, object, types.ModuleType):
        assert [name for name in names if hasattr(owner, name)] == []


class LoggingDict(dict):
    """A mapping of a dict subclass whose pop and get are logged."""

    def __init__(self, log, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self._log = log

    def pop(self, key, *default):
        self._log.note("pop", key, *default)
        return super().pop(key, *default)

    def get(self, key, default=None):
        self._log.note("get", key, default)
        return super().get(key, default)


class LoggingText(str):
    """A text of a str subclass whose truth test and encoding are logged."""

    def __new__(cls, log, value):
        text = super().__new__(cls, value)
        text._log = log
        return text

    def __len__(self):
        self._log.note("len", str(self))
        return super().__len__()

    def encode(self, *args):
        self._log.note("encode", str(self))
        return super().encode(*args)


@pytest.mark.parametrize("operation", ["authenticate", "parse_callback",
                                       "parse_password_reset_token"])
@pytest.mark.parametrize("odd", ["payload", "texts", "claims"])
def test_odd_inputs_match_the_twin(monkeypatch, operation, odd):
    """Mappings that are dict subclasses and texts that are str subclasses
    take the general protocol, with every method call made as the twin makes
    it: payloads, entries of the payload, and the decoded claims."""

    def scenario(implementation, log, patch):
        fingerprint = hmac.new(KEY.encode(), b"stored-hash", hashlib.sha512).hexdigest()
        claims = {"user_id": "alice", "name": "kov_callback_token", "token_info": {"a": 1},
                  "state": "s", "id": "alice", "pass": fingerprint}
        if odd == "claims":
            claims = LoggingDict(log, claims)
        decoded = make_jwt("module", log, claims)
        if odd == "claims":
            decoded.decode = lambda *args, **kwargs: (log.note("decode"), claims)[1]
        use(patch, implementation, jwt=decoded, datetime=Clock(TIMESTAMP, log))
        cls = deploy(implementation, make_engine("classmethod", log))
        text = (lambda value: LoggingText(log, value)) if odd == "texts" else str
        if operation == "authenticate":
            entries = {"username": text("alice"), "password": text("secret"), "state": text("/")}
        else:
            entries = {"token": text("header.claims.signature")}
        payload = LoggingDict(log, entries) if odd == "payload" else dict(entries)
        if operation == "authenticate":
            answer = cls.authenticate(payload, {})
        else:
            answer = getattr(cls, operation)(payload)
        return (answer if not isinstance(answer, LoggedRecord) else answer._name), dict(payload)

    module, twin = run_both(monkeypatch, scenario)
    assert_same(module, twin)


class InstanceCheckMeta(type):
    """A metaclass whose isinstance() answers are logged."""

    log = None

    def __instancecheck__(cls, instance):
        InstanceCheckMeta.log.note("isinstance", type(instance).__name__)
        return False


@pytest.mark.parametrize("user_class", ["plain", "metaclass __instancecheck__"])
@pytest.mark.parametrize("user_object", [None, "record", 0])
def test_user_object_checks_match_the_twin(monkeypatch, user_class, user_object):
    """refresh's isinstance(user_object, User): None, the default, against a
    plain class, and everything else through the general test."""

    def scenario(implementation, log, patch):
        use(patch, implementation, jwt=make_jwt("module", log), datetime=Clock(TIMESTAMP, log))
        if user_class == "plain":
            users = type("Users", (), {})
        else:
            InstanceCheckMeta.log = log
            users = InstanceCheckMeta("Users", (), {})
        patch.setattr(implementation, "User", users)
        cls = deploy(implementation, make_engine("classmethod", log))
        given = LoggedRecord(log, "bob") if user_object == "record" else user_object
        return cls.refresh("alice", {"scope": "all"}, given)

    module, twin = run_both(monkeypatch, scenario)
    assert_same(module, twin)


@pytest.mark.parametrize("key, stored_hash", FINGERPRINT_REFUSALS)
@pytest.mark.parametrize("operation", ["get_password_reset_token", "parse_password_reset_token"])
def test_fingerprint_refusals_match_the_twin(monkeypatch, key, stored_hash, operation):
    """A key or stored hash that is neither str nor bytes is refused by the
    fingerprint with the same TypeError, even where HMAC itself would take
    it (None as no message, a bytearray)."""
    token = real_jwt.encode({"id": "alice", "pass": "f" * 128, "exp": 2**40}, prepared_key(KEY), algorithm="HS512")

    def scenario(implementation, log, patch):
        claims = {"id": "alice", "pass": "f" * 128}
        use(patch, implementation, jwt=make_jwt("module", log, claims), datetime=Clock(TIMESTAMP, log))
        engine = type("Users", (), {"load": classmethod(lambda cls, name: HashRecord(stored_hash))})
        cls = deploy(implementation, engine, key=key)
        if operation == "get_password_reset_token":
            return cls.get_password_reset_token("alice")
        return cls.parse_password_reset_token({"token": token})

    module, twin = run_both(monkeypatch, scenario)
    assert module[0][0] == "raised" and module[0][1] is TypeError
    assert_same(module, twin)


@pytest.mark.parametrize(("operation", "args", "keyword"), UNKNOWN_KEYWORDS)
def test_unknown_keyword_refusals_match_the_twin(monkeypatch, operation, args, keyword):
    """The unexpected keyword message, whatever the interpreter suggests
    after it for the twin's function (DELIBERATE_DIFFERENCES)."""

    def scenario(implementation, log, patch):
        cls = deploy(implementation, object)
        return getattr(cls, operation)(*args, **{keyword: 1})

    module, twin = run_both(monkeypatch, scenario)
    qualname = getattr(authenticator.LocalAuthenticator, operation).__qualname__
    assert module[0] == ("raised", TypeError, f"{qualname}() got an unexpected keyword argument '{keyword}'")
    assert_same(module, twin)
