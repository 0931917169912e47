"""Reference and memory-block leak check of every operation, on every path.

Runs on a debug build of CPython (one with ``sys.gettotalrefcount``), with
the module built against it and the stand-in user store on the pure-Python
bcrypt of this folder; ``tools/leak-check.sh`` sets that up. It is not part of the normal suite.

Each case is one call of one operation on one path: a success, a refusal, an
exception that the module lets through, or a binding error. The answer of
each case is checked once; then the case is called many times after a
warm-up, and the interpreter's total reference count and its count of
allocated memory blocks must not grow. A leaked reference on a path grows
the reference count by one per call, and a leaked object grows both.
Warnings are ignored during those calls: the records that pytest keeps of
them would grow both counts too.
"""

from __future__ import annotations

import gc
import itertools
import os
import sys
import time
import types
import warnings
import weakref
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Callable

import jwt as real_jwt
import pytest

import authenticator
from helpers import Record
from kov_meta_auth.user import User

if not hasattr(sys, "gettotalrefcount"):
    pytest.skip("needs a debug build of the interpreter", allow_module_level=True)

# Calls per measured round, warm-up calls, and rounds tried before a case
# counts as leaking: a leak shows in every round, noise does not.
CALLS = int(os.environ.get("AUTHENTICATOR_LEAK_CALLS", "2000"))
WARMUP = max(50, CALLS // 10)
ROUNDS = 5
# Growth tolerated over a whole round: what the measuring itself allocates.
TOLERANCE = 4

KEY = "leak-check-key-" + "0123456789abcdef" * 4
OTHER_KEY = "other-leak-check-key-" + "fedcba9876543210" * 4
PASSWORD = "correct horse battery staple"
INFO = {"scope": "profile", "roles": ["reader"]}


class Users(User):
    bcrypt_rounds = 4


ALICE = Users.add("alice", PASSWORD, display_name="Alice", email="alice@example.org", team="blue")
Users.add("bob", PASSWORD)  # no extra fields: display data without "_unknown"
Users.add("carol", PASSWORD)  # her password changes after a reset token is issued
Users.add("dave", PASSWORD)  # removed after a reset token is issued


class Local(authenticator.LocalAuthenticator):
    key = KEY
    user_engine = Users


# --- user stores and records that fail in one particular way -------------


class StoreFailure(Exception):
    pass


class RaisingStore:
    @classmethod
    def load(cls, name):
        raise StoreFailure(name)


class LoadOnly:
    @classmethod
    def load(cls, name):
        return ALICE


class FalsehoodFails:
    def __bool__(self):
        raise StoreFailure("truth test")


def store_answering(record: object, *, valid: bool = True) -> type:
    class Store:
        @classmethod
        def load(cls, name):
            return record

        @classmethod
        def validate_htpasswd(cls, password, hashed):
            return valid

    return Store


class DisplayMapping:
    """Display data that is a mapping but not a dict."""

    def __init__(self, data: dict) -> None:
        self.data = dict(data)

    def pop(self, key, default):
        return self.data.pop(key, default)

    def keys(self):
        return self.data.keys()

    def __getitem__(self, key):
        return self.data[key]


def local_with(**settings: Any) -> type:
    return type("Configured", (Local,), settings)


NO_LOAD = local_with(user_engine=object)
RAISING = local_with(user_engine=RaisingStore)
NO_VALIDATE = local_with(user_engine=LoadOnly)
NAMELESS = local_with(user_engine=store_answering(Record(hashed_passwd="x")))
HASHLESS = local_with(user_engine=store_answering(Record(name="alice")))
BAD_TRUTH = local_with(user_engine=store_answering(FalsehoodFails()))
BAD_CALLBACK_LIFETIME = local_with(CALLBACK_TOKEN_LIFETIME="15")
BAD_PASSWORD_LIFETIME = local_with(PASSWORD_TOKEN_LIFETIME=None)
EMPTY_KEY = local_with(key="")
NUMBER_KEY = local_with(key=12345)
BYTES_KEY = local_with(key=KEY.encode())
LONG_KEY = local_with(key="longer-than-a-block-" * 10)  # hashed down to a block
OTHER_KEY_CLASS = local_with(key=OTHER_KEY)


def with_alternating_keys():
    """Each fingerprint under another key than the one before."""
    Local.get_password_reset_token("alice")
    return OTHER_KEY_CLASS.get_password_reset_token("alice")
OTHER_NAME = local_with(CALLBACK_TOKEN_NAME="another_token")


def display_store(data: Callable[[], object]) -> type:
    class Store:
        @classmethod
        def load(cls, name):
            return Record(get_display_data=data)

    return local_with(user_engine=Store)


NO_DISPLAY = local_with(user_engine=store_answering(Record(name="alice")))
DISPLAY_WITHOUT_POP = display_store(lambda: ("name", "alice"))
DISPLAY_MAPPING = display_store(lambda: DisplayMapping({"name": "alice", "hashed_passwd": "x"}))
UNKNOWN_WITHOUT_UPDATE = display_store(lambda: {"name": "alice", "_unknown": ("x",)})


class Payload(dict):
    """A dict subclass: its `pop` is looked up and called."""


class Text(str):
    """A str subclass: its own `encode` gives the token's bytes."""


# --- tokens ----------------------------------------------------------------


def signed(claims: dict, *, key: str = KEY, algorithm: str = "HS512", headers=None) -> str:
    return real_jwt.encode(claims, key, algorithm=algorithm, headers=headers)


def later(seconds: int = 7200) -> int:
    return int(time.time()) + seconds


CALLBACK_CLAIMS = {
    "user_id": "alice",
    "name": "kov_callback_token",
    "exp": later(),
    "token_info": INFO,
    "state": "/home",
}
CALLBACK = signed(CALLBACK_CLAIMS)
CALLBACK_WITHOUT_FIELDS = signed({"name": "kov_callback_token", "exp": later()})
CALLBACK_OTHER_KEY = signed(CALLBACK_CLAIMS, key=OTHER_KEY)
CALLBACK_HS256 = signed(CALLBACK_CLAIMS, algorithm="HS256")
CALLBACK_EXPIRED = signed({**CALLBACK_CLAIMS, "exp": later(-3600)})
CALLBACK_NO_EXP = signed({k: v for k, v in CALLBACK_CLAIMS.items() if k != "exp"})
CALLBACK_NO_NAME = signed({k: v for k, v in CALLBACK_CLAIMS.items() if k != "name"})
CALLBACK_TRUNCATED = CALLBACK[:-10]

RESET = Local.get_password_reset_token("alice")
RESET_CAROL = Local.get_password_reset_token("carol")
Users.set_password("carol", "a new password")
RESET_DAVE = Local.get_password_reset_token("dave")
Users.remove("dave")
RESET_NO_ID = signed({"pass": "x", "exp": later()})
RESET_NO_PASS = signed({"id": "alice", "exp": later()})
RESET_NUMBER_PASS = signed({"id": "alice", "pass": 7, "exp": later()})
RESET_SURROGATE_PASS = signed({"id": "alice", "pass": "\ud800", "exp": later()})
RESET_OTHER_KEY = signed(real_jwt.decode(RESET, KEY, algorithms=["HS512"]), key=OTHER_KEY)
RESET_EXPIRED = signed({**real_jwt.decode(RESET, KEY, algorithms=["HS512"]), "exp": later(-10)})


# --- stand-ins for `jwt` and `datetime` on the module ----------------------


class JWTFailure(Exception):
    pass


def failing(*args, **kwargs):
    raise JWTFailure("jwt failed")


RAISING_JWT = types.SimpleNamespace(
    encode=failing, decode=failing, PyJWTError=real_jwt.PyJWTError, InvalidKeyError=real_jwt.InvalidKeyError
)
# decode raises a token error, but the module's `jwt` has no PyJWTError to
# match it with: the lookup's AttributeError propagates.
JWT_WITHOUT_ERROR_CLASS = types.SimpleNamespace(
    decode=lambda *a, **k: real_jwt.decode(*a, **k), InvalidKeyError=real_jwt.InvalidKeyError
)
JWT_NON_DICT_CLAIMS = types.SimpleNamespace(
    decode=lambda *a, **k: ["not", "a", "dict"], PyJWTError=real_jwt.PyJWTError
)


def warning_each_call(function: Callable[..., object]) -> Callable[..., object]:
    """`function`, warning before every call, each time with a new text.

    As a library deprecating an argument does; the text changes so that no
    registry of warnings already shown can stop them.
    """
    calls = itertools.count()

    def warn_and_call(*args, **kwargs):
        warnings.warn(f"deprecated, call {next(calls)}", DeprecationWarning, stacklevel=2)
        return function(*args, **kwargs)

    return warn_and_call


# PyJWT itself, whose encode and decode warn on every call.
WARNING_JWT = types.SimpleNamespace(
    **{**vars(real_jwt), "encode": warning_each_call(real_jwt.encode), "decode": warning_each_call(real_jwt.decode)}
)


class BrokenClock:
    @staticmethod
    def now():
        raise RuntimeError("no clock")


def with_module(name: str, value: object, call: Callable[[], object]) -> Callable[[], object]:
    """`call` with the module's `name` replaced by `value` (or removed, for None)."""

    def run():
        saved = authenticator.__dict__[name]
        if value is None:
            del authenticator.__dict__[name]
        else:
            authenticator.__dict__[name] = value
        try:
            return call()
        finally:
            authenticator.__dict__[name] = saved

    return run


# --- the cases -------------------------------------------------------------


@dataclass
class Case:
    id: str
    call: Callable[[], object]
    # The answer, compared with ==, or the exception class it raises.
    answer: object = None
    raises: type[BaseException] | None = None


EMPTY_ANSWER = ("", {}, "")


def is_token(answer: object) -> bool:
    return isinstance(answer, str) and answer.count(".") == 2


class TokenAnswer:
    """Compares equal to any compact JWT text."""

    def __eq__(self, other):
        return is_token(other)

    def __repr__(self):
        return "<a token>"


TOKEN = TokenAnswer()


def sign_in(username="alice", password=PASSWORD, **extra):
    payload = {"username": username, "password": password, "state": "/home", **extra}
    return payload


def cb(token):
    return {"token": token, "state": "ignored"}


CASES = [
    # Authenticator.refresh
    Case("refresh/loaded", lambda: Local.refresh("alice", INFO),
         ({"team": "blue", "name": "alice", "display_name": "Alice", "email": "alice@example.org"}, INFO)),
    Case("refresh/without-unknown", lambda: Local.refresh("bob", INFO),
         ({"name": "bob", "display_name": None, "email": None}, INFO)),
    Case("refresh/record-given", lambda: NO_LOAD.refresh(None, INFO, ALICE),
         ({"team": "blue", "name": "alice", "display_name": "Alice", "email": "alice@example.org"}, INFO)),
    Case("refresh/by-keyword", lambda: Local.refresh(user_id="bob", token_info=INFO, user_object=None),
         ({"name": "bob", "display_name": None, "email": None}, INFO)),
    Case("refresh/unknown-user", lambda: Local.refresh("nobody", INFO), ({}, {})),
    Case("refresh/no-load", lambda: NO_LOAD.refresh("alice", INFO), raises=AttributeError),
    Case("refresh/store-raises", lambda: RAISING.refresh("alice", INFO), raises=StoreFailure),
    Case("refresh/truth-test-raises", lambda: BAD_TRUTH.refresh("alice", INFO), raises=StoreFailure),
    Case("refresh/no-display-data", lambda: NO_DISPLAY.refresh("alice", INFO), raises=AttributeError),
    Case("refresh/display-without-pop", lambda: DISPLAY_WITHOUT_POP.refresh("alice", INFO),
         raises=AttributeError),
    Case("refresh/display-mapping", lambda: DISPLAY_MAPPING.refresh("alice", INFO), ({"name": "alice"}, INFO)),
    Case("refresh/unknown-without-update", lambda: UNKNOWN_WITHOUT_UPDATE.refresh("alice", INFO),
         raises=AttributeError),
    Case("refresh/User-missing", with_module("User", None, lambda: Local.refresh("alice", INFO)),
         raises=NameError),
    Case("refresh/User-not-a-class", with_module("User", 42, lambda: Local.refresh("alice", INFO)),
         raises=TypeError),
    # Authenticator's hooks
    Case("hook/authenticate", lambda: authenticator.Authenticator.authenticate({}, {}), None),
    Case("hook/parse_callback", lambda: authenticator.Authenticator.parse_callback({}), None),
    # LocalAuthenticator.authenticate
    Case("authenticate/success", lambda: Local.authenticate(sign_in(), INFO), TOKEN),
    Case("authenticate/mapping-payload", lambda: Local.authenticate(Payload(sign_in()), INFO), TOKEN),
    Case("authenticate/no-username", lambda: Local.authenticate({"password": PASSWORD}, INFO), ""),
    Case("authenticate/empty-password", lambda: Local.authenticate(sign_in(password=""), INFO), ""),
    Case("authenticate/unknown-user", lambda: Local.authenticate(sign_in("nobody"), INFO), ""),
    Case("authenticate/wrong-password", lambda: Local.authenticate(sign_in(password="wrong"), INFO), ""),
    Case("authenticate/no-load", lambda: NO_LOAD.authenticate(sign_in(), INFO), raises=AttributeError),
    Case("authenticate/store-raises", lambda: RAISING.authenticate(sign_in(), INFO), raises=StoreFailure),
    Case("authenticate/truth-test-raises", lambda: BAD_TRUTH.authenticate(sign_in(), INFO),
         raises=StoreFailure),
    Case("authenticate/no-validate", lambda: NO_VALIDATE.authenticate(sign_in(), INFO),
         raises=AttributeError),
    Case("authenticate/record-without-name", lambda: NAMELESS.authenticate(sign_in(), INFO),
         raises=AttributeError),
    Case("authenticate/record-without-hash", lambda: HASHLESS.authenticate(sign_in(), INFO),
         raises=AttributeError),
    Case("authenticate/bad-lifetime", lambda: BAD_CALLBACK_LIFETIME.authenticate(sign_in(), INFO),
         raises=TypeError),
    Case("authenticate/clock-raises",
         with_module("datetime", BrokenClock, lambda: Local.authenticate(sign_in(), INFO)),
         raises=RuntimeError),
    Case("authenticate/unencodable-info", lambda: Local.authenticate(sign_in(), {"x": object()}),
         raises=TypeError),
    Case("authenticate/jwt-raises", with_module("jwt", RAISING_JWT, lambda: Local.authenticate(sign_in(), INFO)),
         raises=JWTFailure),
    Case("authenticate/jwt-warns", with_module("jwt", WARNING_JWT, lambda: Local.authenticate(sign_in(), INFO)),
         TOKEN),
    Case("authenticate/empty-key", lambda: EMPTY_KEY.authenticate(sign_in(), INFO),
         raises=real_jwt.InvalidKeyError),
    Case("authenticate/number-key", lambda: NUMBER_KEY.authenticate(sign_in(), INFO), raises=TypeError),
    Case("authenticate/payload-without-pop", lambda: Local.authenticate(("alice",), INFO),
         raises=AttributeError),
    # LocalAuthenticator.parse_callback
    Case("parse_callback/success", lambda: Local.parse_callback(cb(CALLBACK)), ("alice", INFO, "/home")),
    Case("parse_callback/mapping-payload", lambda: Local.parse_callback(Payload(cb(CALLBACK))),
         ("alice", INFO, "/home")),
    Case("parse_callback/text-subclass", lambda: Local.parse_callback(cb(Text(CALLBACK))),
         ("alice", INFO, "/home")),
    Case("parse_callback/claims-absent", lambda: Local.parse_callback(cb(CALLBACK_WITHOUT_FIELDS)), ("", {}, "")),
    Case("parse_callback/no-token", lambda: Local.parse_callback({"state": "x"}), EMPTY_ANSWER),
    Case("parse_callback/empty-token", lambda: Local.parse_callback(cb("")), EMPTY_ANSWER),
    Case("parse_callback/malformed", lambda: Local.parse_callback(cb("not.a.token")), EMPTY_ANSWER),
    Case("parse_callback/truncated", lambda: Local.parse_callback(cb(CALLBACK_TRUNCATED)), EMPTY_ANSWER),
    Case("parse_callback/other-key", lambda: Local.parse_callback(cb(CALLBACK_OTHER_KEY)), EMPTY_ANSWER),
    Case("parse_callback/HS256", lambda: Local.parse_callback(cb(CALLBACK_HS256)), EMPTY_ANSWER),
    Case("parse_callback/expired", lambda: Local.parse_callback(cb(CALLBACK_EXPIRED)), EMPTY_ANSWER),
    Case("parse_callback/no-exp", lambda: Local.parse_callback(cb(CALLBACK_NO_EXP)), EMPTY_ANSWER),
    Case("parse_callback/no-name", lambda: Local.parse_callback(cb(CALLBACK_NO_NAME)), EMPTY_ANSWER),
    Case("parse_callback/other-name", lambda: OTHER_NAME.parse_callback(cb(CALLBACK)), EMPTY_ANSWER),
    Case("parse_callback/reset-token", lambda: Local.parse_callback(cb(RESET)), EMPTY_ANSWER),
    Case("parse_callback/empty-key", lambda: EMPTY_KEY.parse_callback(cb(CALLBACK)), EMPTY_ANSWER),
    Case("parse_callback/bytes-token", lambda: Local.parse_callback(cb(CALLBACK.encode())),
         raises=AttributeError),
    Case("parse_callback/number-token", lambda: Local.parse_callback(cb(12345)), raises=AttributeError),
    Case("parse_callback/lone-surrogate", lambda: Local.parse_callback(cb("ab\ud800cd")),
         raises=UnicodeEncodeError),
    Case("parse_callback/number-key", lambda: NUMBER_KEY.parse_callback(cb(CALLBACK)), raises=TypeError),
    Case("parse_callback/jwt-raises", with_module("jwt", RAISING_JWT, lambda: Local.parse_callback(cb(CALLBACK))),
         raises=JWTFailure),
    Case("parse_callback/jwt-warns", with_module("jwt", WARNING_JWT, lambda: Local.parse_callback(cb(CALLBACK))),
         ("alice", INFO, "/home")),
    Case("parse_callback/jwt-without-error-class",
         with_module("jwt", JWT_WITHOUT_ERROR_CLASS, lambda: Local.parse_callback(cb(CALLBACK_OTHER_KEY))),
         raises=AttributeError),
    Case("parse_callback/claims-not-a-dict",
         with_module("jwt", JWT_NON_DICT_CLAIMS, lambda: Local.parse_callback(cb(CALLBACK))),
         raises=AttributeError),
    Case("parse_callback/payload-without-pop", lambda: Local.parse_callback(object()), raises=AttributeError),
    # LocalAuthenticator.get_password_reset_token
    Case("get_reset/success", lambda: Local.get_password_reset_token("alice"), TOKEN),
    Case("get_reset/unknown-user", lambda: Local.get_password_reset_token("nobody"), ""),
    Case("get_reset/unknown-user-bad-lifetime", lambda: BAD_PASSWORD_LIFETIME.get_password_reset_token("nobody"), ""),
    Case("get_reset/no-load", lambda: NO_LOAD.get_password_reset_token("alice"), raises=AttributeError),
    Case("get_reset/store-raises", lambda: RAISING.get_password_reset_token("alice"), raises=StoreFailure),
    Case("get_reset/truth-test-raises", lambda: BAD_TRUTH.get_password_reset_token("alice"), raises=StoreFailure),
    Case("get_reset/record-without-hash", lambda: HASHLESS.get_password_reset_token("alice"),
         raises=AttributeError),
    Case("get_reset/bad-lifetime", lambda: BAD_PASSWORD_LIFETIME.get_password_reset_token("alice"),
         raises=TypeError),
    Case("get_reset/number-key", lambda: NUMBER_KEY.get_password_reset_token("alice"), raises=TypeError),
    Case("get_reset/bytes-key", lambda: BYTES_KEY.get_password_reset_token("alice"), TOKEN),
    Case("get_reset/long-key", lambda: LONG_KEY.get_password_reset_token("alice"), TOKEN),
    Case("get_reset/alternating-keys", with_alternating_keys, TOKEN),
    Case("get_reset/empty-key", lambda: EMPTY_KEY.get_password_reset_token("alice"),
         raises=real_jwt.InvalidKeyError),
    Case("get_reset/jwt-raises",
         with_module("jwt", RAISING_JWT, lambda: Local.get_password_reset_token("alice")), raises=JWTFailure),
    Case("get_reset/jwt-warns", with_module("jwt", WARNING_JWT, lambda: Local.get_password_reset_token("alice")),
         TOKEN),
    # LocalAuthenticator.parse_password_reset_token
    Case("parse_reset/success", lambda: Local.parse_password_reset_token(cb(RESET)), ALICE),
    Case("parse_reset/mapping-payload", lambda: Local.parse_password_reset_token(Payload(cb(RESET))), ALICE),
    Case("parse_reset/no-token", lambda: Local.parse_password_reset_token({}), ""),
    Case("parse_reset/empty-token", lambda: Local.parse_password_reset_token(cb("")), ""),
    Case("parse_reset/malformed", lambda: Local.parse_password_reset_token(cb("x.y.z")), ""),
    Case("parse_reset/other-key", lambda: Local.parse_password_reset_token(cb(RESET_OTHER_KEY)), ""),
    Case("parse_reset/expired", lambda: Local.parse_password_reset_token(cb(RESET_EXPIRED)), ""),
    Case("parse_reset/callback-token", lambda: Local.parse_password_reset_token(cb(CALLBACK)), ""),
    Case("parse_reset/no-id", lambda: Local.parse_password_reset_token(cb(RESET_NO_ID)), ""),
    Case("parse_reset/user-removed", lambda: Local.parse_password_reset_token(cb(RESET_DAVE)), ""),
    Case("parse_reset/password-changed", lambda: Local.parse_password_reset_token(cb(RESET_CAROL)), ""),
    Case("parse_reset/no-pass", lambda: Local.parse_password_reset_token(cb(RESET_NO_PASS)), ""),
    Case("parse_reset/number-pass", lambda: Local.parse_password_reset_token(cb(RESET_NUMBER_PASS)), ""),
    Case("parse_reset/surrogate-pass", lambda: Local.parse_password_reset_token(cb(RESET_SURROGATE_PASS)), ""),
    Case("parse_reset/empty-key", lambda: EMPTY_KEY.parse_password_reset_token(cb(RESET)), ""),
    Case("parse_reset/no-load", lambda: NO_LOAD.parse_password_reset_token(cb(RESET)), raises=AttributeError),
    Case("parse_reset/store-raises", lambda: RAISING.parse_password_reset_token(cb(RESET)), raises=StoreFailure),
    Case("parse_reset/record-without-hash", lambda: HASHLESS.parse_password_reset_token(cb(RESET)),
         raises=AttributeError),
    Case("parse_reset/number-key", lambda: NUMBER_KEY.parse_password_reset_token(cb(RESET)), raises=TypeError),
    Case("parse_reset/bytes-token", lambda: Local.parse_password_reset_token(cb(RESET.encode())),
         raises=AttributeError),
    Case("parse_reset/lone-surrogate", lambda: Local.parse_password_reset_token(cb("\udfff")),
         raises=UnicodeEncodeError),
    Case("parse_reset/jwt-raises",
         with_module("jwt", RAISING_JWT, lambda: Local.parse_password_reset_token(cb(RESET))), raises=JWTFailure),
    Case("parse_reset/jwt-warns",
         with_module("jwt", WARNING_JWT, lambda: Local.parse_password_reset_token(cb(RESET))), ALICE),
    Case("parse_reset/jwt-without-error-class",
         with_module("jwt", JWT_WITHOUT_ERROR_CLASS, lambda: Local.parse_password_reset_token(cb("x.y.z"))),
         raises=AttributeError),
    Case("parse_reset/payload-without-pop", lambda: Local.parse_password_reset_token(42), raises=AttributeError),
]

# The operation as a function: weak references to it and attributes on it.
AUTHENTICATE = vars(authenticator.LocalAuthenticator)["authenticate"].__func__


def set_and_delete_attribute():
    AUTHENTICATE.marker = [1]
    del AUTHENTICATE.marker
    return vars(AUTHENTICATE)


def weak_method_of_a_dying_class():
    # The class dies in the collection that each measured round ends with.
    return weakref.WeakMethod(local_with().parse_callback)() is not None


CASES += [
    Case("function/weak-method", lambda: weakref.WeakMethod(Local.authenticate)().__func__, AUTHENTICATE),
    Case("function/weak-reference-with-callback", lambda: weakref.ref(AUTHENTICATE, len)(), AUTHENTICATE),
    Case("function/weak-method-of-a-dying-class", weak_method_of_a_dying_class, True),
    Case("function/set-and-delete-attribute", set_and_delete_attribute, {}),
]

# Binding errors: each kind, on each operation.
OPERATIONS = {
    "refresh": (Local.refresh, ("alice", INFO, None)),
    "Authenticator.authenticate": (authenticator.Authenticator.authenticate, ({}, {})),
    "Authenticator.parse_callback": (authenticator.Authenticator.parse_callback, ({},)),
    "authenticate": (Local.authenticate, ({}, {})),
    "parse_callback": (Local.parse_callback, ({},)),
    "get_password_reset_token": (Local.get_password_reset_token, ("nobody",)),
    "parse_password_reset_token": (Local.parse_password_reset_token, ({},)),
}
for _name, (_operation, _arguments) in OPERATIONS.items():
    CASES += [
        Case(f"binding/{_name}/missing", lambda op=_operation: op(), raises=TypeError),
        Case(f"binding/{_name}/too-many", lambda op=_operation, a=_arguments: op(*a, 1), raises=TypeError),
        Case(f"binding/{_name}/unexpected-keyword", lambda op=_operation, a=_arguments: op(*a, extra=1),
             raises=TypeError),
        Case(f"binding/{_name}/multiple-values", lambda op=_operation, a=_arguments: op(*a, cls=1),
             raises=TypeError),
        Case(f"binding/{_name}/keyword-not-text", lambda op=_operation, a=_arguments: op(*a, **{1: 2}),
             raises=TypeError),
    ]


def call_once(case: Case) -> None:
    """One call, checked: its answer or its exception."""
    if case.raises is not None:
        with pytest.raises(case.raises):
            case.call()
    else:
        assert case.call() == case.answer


def run(case: Case, count: int) -> None:
    call, expected = case.call, case.raises or ()
    for _ in range(count):
        try:
            call()
        except expected:
            pass


# The interpreter's caches of type attributes (and, from 3.13 on, of its
# other internal caches), emptied before each count; the older name warns
# from 3.15 on.
_clear_caches = getattr(sys, "_clear_internal_caches", None) or sys._clear_type_cache


def snapshot() -> tuple[int, int]:
    _clear_caches()
    gc.collect()
    return sys.gettotalrefcount(), sys.getallocatedblocks()


def steady(refs: int, blocks: int) -> bool:
    # References that go missing are as much a fault as leaked ones: an
    # object released once too often dies while it is still in use.
    return abs(refs) <= TOLERANCE and blocks <= TOLERANCE


def growth_of(case: Case) -> list[tuple[int, int]]:
    """(references, blocks) gained in each measured round, up to the first
    steady one, after a warm-up.

    Warnings are ignored meanwhile, whoever issues them: pytest records
    every warning that reaches it, so a library that warns on each call (a
    deprecated argument, say) would grow both counts by its records, not
    by anything the module keeps. "ignore" is the one action that keeps
    nothing; "default" and "once" remember each text they have shown, and
    a text that names a value is new at every call. An ignored warning is
    still made and then dropped, so whatever a leak keeps is counted all
    the same.
    """
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        run(case, WARMUP)
        growth = []
        for _ in range(ROUNDS):
            refs_before, blocks_before = snapshot()
            run(case, CALLS)
            refs_after, blocks_after = snapshot()
            growth.append((refs_after - refs_before, blocks_after - blocks_before))
            if steady(*growth[-1]):
                break
    return growth


@pytest.mark.parametrize("case", CASES, ids=[case.id for case in CASES])
def test_no_growth(case: Case) -> None:
    call_once(case)
    growth = growth_of(case)
    if not steady(*growth[-1]):
        pytest.fail(f"{case.id}: (references, blocks) changed by {growth} over rounds of {CALLS} calls")


def test_a_leak_shows_through_warnings() -> None:
    """Ignoring warnings hides no leak: what a warning call keeps is counted."""
    kept = []
    growth = growth_of(Case("warns-and-keeps", warning_each_call(lambda: kept.append(object()))))
    assert len(growth) == ROUNDS
    assert all(refs >= CALLS and blocks >= CALLS for refs, blocks in growth)


def test_the_module_counts_its_references() -> None:
    """The module's own reference counting shows in the interpreter's total.

    A module compiled without the debug build's headers (its pyconfig.h)
    still loads, but its increments and decrements bypass the total, and
    every leak in it would go unseen.
    """
    # Py_DECREF of a debug build checks for negative counts out of line.
    assert b"_Py_NegativeRefcount" in Path(authenticator.__file__).read_bytes()
    if sys.version_info >= (3, 12):
        return  # None is immortal: its references are not counted
    hook = authenticator.Authenticator.parse_callback
    refs_before, _ = snapshot()
    answers = [hook({}) for _ in range(1000)]  # each answer: a new reference to None
    refs_after, _ = snapshot()
    assert answers == [None] * 1000
    assert 1000 <= refs_after - refs_before <= 1000 + 2 * TOLERANCE
