"""Tests of the callback token: LocalAuthenticator.authenticate issues it after
a user name / password check, LocalAuthenticator.parse_callback verifies it
when the browser comes back to the host's callback."""

from __future__ import annotations

import base64
import hashlib
import hmac
import json
import time
import types
from decimal import Decimal

import jwt as real_jwt
import pytest

import authenticator
from helpers import (KEY, OTHER_KEY, PASSWORD, TOKEN_NAME, Record, b64, callback_claims,
                     claims_of, deployment, form, header_of, is_prepared, prepared_key)

EMPTY = ("", {}, "")
# The record of alice that the stand-in stores answer.
ALICE = {"name": "alice", "hashed_passwd": "stored-hash"}
CLAIM_ORDER = ["user_id", "name", "exp", "token_info", "state"]
EVEN = 1_700_000_000
ODD = 1_700_000_001


def sign(claims, key=KEY, algorithm="HS512"):
    return real_jwt.encode(claims, prepared_key(key, algorithm), algorithm=algorithm)


def hs512_by_hand(claims, key: bytes) -> str:
    """An HS512 token made without the jwt package, which refuses empty keys."""
    signing_input = b64(b'{"alg":"HS512","typ":"JWT"}') + "." + b64(json.dumps(claims).encode())
    mac = hmac.new(key, signing_input.encode("ascii"), hashlib.sha512).digest()
    return signing_input + "." + b64(mac)


def recording_store(record=None, accepts=True):
    """A user class that records every call and answers `record` to load and
    `accepts` to validate_htpasswd."""

    class Store:
        calls: list = []

        @classmethod
        def load(cls, *args, **kwargs):
            cls.calls.append(("load", args, kwargs))
            return record

        @classmethod
        def validate_htpasswd(cls, *args, **kwargs):
            cls.calls.append(("validate_htpasswd", args, kwargs))
            return accepts

    return Store


def fake_jwt(**members):
    """A stand-in for the module's `jwt` with the real exception classes."""
    return types.SimpleNamespace(
        PyJWTError=real_jwt.PyJWTError, InvalidKeyError=real_jwt.InvalidKeyError, **members
    )


# --- payload handling -------------------------------------------------------


@pytest.mark.parametrize(
    "payload, issued, state",
    [
        (form(), True, "/after/sign-in"),
        ({"username": "alice", "password": PASSWORD}, True, ""),
        ({"password": PASSWORD, "state": "/s"}, False, None),
        ({"username": "alice", "state": "/s"}, False, None),
        ({"username": "alice", "password": "wrong", "state": "/s"}, False, None),
        ({"username": "bob", "password": PASSWORD, "state": "/s"}, False, None),
        ({}, False, None),
    ],
)
def test_authenticate_takes_its_three_entries_whatever_the_answer(local, payload, issued, state):
    payload = {**payload, "keep": [1], "token": "t"}
    token = local.authenticate(payload, {})
    assert payload == {"keep": [1], "token": "t"}
    if issued:
        assert type(token) is str and token
        assert claims_of(token)["state"] == state
    else:
        assert token == "" and type(token) is str


def test_parse_callback_without_token_leaves_the_payload_alone(local):
    payload = {"state": "/elsewhere", "keep": 1}
    assert local.parse_callback(payload) == EMPTY
    assert payload == {"state": "/elsewhere", "keep": 1}


@pytest.mark.parametrize("false_token", ["", None, 0])
def test_parse_callback_removes_a_false_token(local, false_token):
    payload = {"token": false_token, "keep": 1}
    assert local.parse_callback(payload) == EMPTY
    assert payload == {"keep": 1}


def test_parse_callback_ignores_the_payloads_own_state(local):
    token = local.authenticate(form(), {"a": 1})
    payload = {"token": token, "state": "/evil", "keep": 1}
    assert local.parse_callback(payload) == ("alice", {"a": 1}, "/after/sign-in")
    assert payload == {"state": "/evil", "keep": 1}


# --- the user store ---------------------------------------------------------

ABSENT = object()
FALSE_VALUES = [None, "", 0, [], ABSENT]


@pytest.mark.parametrize("field", ["username", "password"])
@pytest.mark.parametrize("value", FALSE_VALUES)
def test_no_user_name_or_password_asks_the_store_nothing(clock, field, value):
    store = recording_store(Record(**ALICE))
    payload = form()
    if value is ABSENT:
        del payload[field]
    else:
        payload[field] = value
    assert deployment(user_engine=store).authenticate(payload, {}) == ""
    assert store.calls == []
    assert clock.calls == 0


def test_user_name_is_tested_before_the_password():
    class Untestable:
        def __bool__(self):
            raise ZeroDivisionError

    store = recording_store(Record(**ALICE))
    assert deployment(user_engine=store).authenticate({"username": "", "password": Untestable()}, {}) == ""
    with pytest.raises(ZeroDivisionError):
        deployment(user_engine=store).authenticate({"username": "alice", "password": Untestable()}, {})
    assert store.calls == []


@pytest.mark.parametrize(
    "record, accepts, expected_calls, issued",
    [
        (Record(**ALICE), True, 2, True),
        (Record(**ALICE), "yes", 2, True),
        (Record(**ALICE), False, 2, False),
        (Record(**ALICE), 0, 2, False),
        (None, True, 1, False),
        (Record(truth=False, **ALICE), True, 1, False),
    ],
)
def test_store_calls(clock, record, accepts, expected_calls, issued):
    store = recording_store(record, accepts)
    token = deployment(user_engine=store).authenticate(form(), {})
    calls = [
        ("load", (), {"name": "alice"}),
        ("validate_htpasswd", (PASSWORD, "stored-hash"), {}),
    ]
    assert store.calls == calls[:expected_calls]
    assert bool(token) is issued
    assert clock.calls == (1 if issued else 0)


def test_user_id_is_the_name_the_store_holds():
    store = recording_store(Record(name="Alice.Liddell", hashed_passwd="stored-hash"))
    local = deployment(user_engine=store)
    token = local.authenticate({"username": " ALICE ", "password": "pw"}, {})
    assert store.calls[0] == ("load", (), {"name": " ALICE "})
    assert claims_of(token)["user_id"] == "Alice.Liddell"
    assert local.parse_callback({"token": token})[0] == "Alice.Liddell"


# --- the token --------------------------------------------------------------


def test_claims_and_header(local, clock):
    info = {"refresh": "r-1", "scopes": ["read", "write"], "nested": {"n": 3}}
    token = local.authenticate(form(), info)
    claims = claims_of(token)
    assert list(claims) == CLAIM_ORDER
    assert claims == {
        "user_id": "alice",
        "name": TOKEN_NAME,
        "exp": int(clock.value) + 15,
        "token_info": info,
        "state": "/after/sign-in",
    }
    assert type(claims["exp"]) is int
    assert header_of(token) == header_of(sign({}))
    assert header_of(token)["alg"] == "HS512"


@pytest.mark.parametrize(
    "timestamp, lifetime, exp",
    [
        (EVEN + 0.5, 15, EVEN + 16),
        (ODD + 0.5, 15, ODD + 15),
        (EVEN + 0.4, 15, EVEN + 15),
        (ODD + 0.4, 15, ODD + 15),
        (EVEN + 0.6, 15, EVEN + 16),
        (ODD + 0.6, 15, ODD + 16),
        (EVEN + 0.25, 2.5, EVEN + 3),
        # The lifetime is added before rounding: round(n+.3) + round(.3) would be n.
        (EVEN + 0.3, 0.3, EVEN + 1),
        (Decimal(EVEN) + Decimal("0.5"), 15, EVEN + 16),
        (Decimal(ODD) + Decimal("0.5"), 15, ODD + 15),
        (Decimal(EVEN) + Decimal("0.25"), Decimal("0.25"), EVEN),
        (Decimal(EVEN) + Decimal("0.25"), Decimal("0.5"), EVEN + 1),
        (EVEN, 15, EVEN + 15),
    ],
)
def test_expiry_rounding(clock, users, timestamp, lifetime, exp):
    clock.value = timestamp
    local = deployment(user_engine=users, CALLBACK_TOKEN_LIFETIME=lifetime)
    token = local.authenticate(form(), {})
    assert claims_of(token)["exp"] == exp
    assert type(claims_of(token)["exp"]) is int
    assert clock.calls == 1


def test_expiry_is_fifteen_seconds_on_the_real_clock(local):
    before = time.time()
    exp = claims_of(local.authenticate(form(), {}))["exp"]
    after = time.time()
    assert before + 14.5 <= exp <= after + 15.5


def test_arguments_given_to_jwt(local, recording_jwt):
    info = {"refresh": "r-1"}
    token = local.authenticate(form(), info)
    again = local.authenticate(form(), info)
    (name, args, kwargs), _ = recording_jwt.calls
    assert name == "encode"
    assert len(args) == 2 and is_prepared(args[1], KEY)
    claims = args[0]
    assert type(claims) is dict and list(claims) == CLAIM_ORDER
    assert claims["token_info"] is info
    assert kwargs == {"algorithm": "HS512"}

    recording_jwt.calls.clear()
    assert local.parse_callback({"token": token}) == ("alice", info, "/after/sign-in")
    assert local.parse_callback({"token": again}) == ("alice", info, "/after/sign-in")
    first, second = recording_jwt.calls
    for (name, args, kwargs), text in zip((first, second), (token, again)):
        assert name == "decode"
        assert args[0] == text.encode("utf-8") and type(args[0]) is bytes
        assert len(args) == 2 and is_prepared(args[1], KEY)
        assert kwargs == {"algorithms": ["HS512"], "options": {"require": ["exp"]}}
    assert first[2]["algorithms"] is not second[2]["algorithms"]
    assert first[2]["options"] is not second[2]["options"]
    assert first[2]["options"]["require"] is not second[2]["options"]["require"]

    recording_jwt.calls.clear()
    assert local.parse_callback({"token": "h\u00e9ader.b\u00f6dy.sig"}) == EMPTY
    assert recording_jwt.calls[0][1][0] == "h\u00e9ader.b\u00f6dy.sig".encode("utf-8")


needs_key = pytest.mark.skipif(not hasattr(real_jwt, "Key"), reason="PyJWT before 2.16 has no jwt.Key")


@needs_key
def test_key_is_prepared_once_while_it_stays_the_same(local, monkeypatch):
    loads = []
    load = real_jwt.Key.load

    def counting_load(key, algorithm):
        loads.append((key, algorithm))
        return load(key, algorithm)

    monkeypatch.setattr(real_jwt.Key, "load", counting_load)
    # Keys no other test has used, so that none was prepared before.
    first, second = "prepared-once-" + KEY, "prepared-again-" + KEY
    monkeypatch.setattr(local, "key", first)
    tokens = [local.authenticate(form(), {}) for _ in range(3)]
    assert [local.parse_callback({"token": token})[0] for token in tokens] == ["alice"] * 3
    assert local.parse_password_reset_token({"token": local.get_password_reset_token("alice")})
    assert loads == [(first, "HS512")]
    monkeypatch.setattr(local, "key", second)
    assert local.parse_callback({"token": tokens[0]}) == EMPTY
    assert local.parse_callback({"token": local.authenticate(form(), {})})[0] == "alice"
    assert loads == [(first, "HS512"), (second, "HS512")]


# A secret that PyJWT takes for a public key, and refuses as an HMAC secret,
# with or without a prepared key.
PUBLIC_KEY = "-----BEGIN PUBLIC KEY-----\nMFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE\n-----END PUBLIC KEY-----\n"


def test_a_secret_that_looks_like_a_public_key_is_refused_as_pyjwt_refuses_it(local, monkeypatch):
    token = local.authenticate(form(), {})
    reset = local.get_password_reset_token("alice")
    monkeypatch.setattr(local, "key", PUBLIC_KEY)
    text = "The specified key is an asymmetric key or x509 certificate and should not be used as an HMAC secret."
    with pytest.raises(real_jwt.InvalidKeyError) as issuing:
        local.authenticate(form(), {})
    assert str(issuing.value) == text
    with pytest.raises(real_jwt.InvalidKeyError) as issuing:
        local.get_password_reset_token("alice")
    assert str(issuing.value) == text
    assert local.parse_callback({"token": token}) == EMPTY
    assert local.parse_password_reset_token({"token": reset}) == ""


def test_answer_is_what_jwt_encode_answers(local, monkeypatch):
    issued = object()
    monkeypatch.setattr(authenticator, "jwt", fake_jwt(encode=lambda *a, **k: issued))
    assert local.authenticate(form(), {}) is issued


# --- parsing ----------------------------------------------------------------


def test_round_trip_and_reuse(local):
    info = {"refresh": "r-1", "scopes": ["read"], "n": 1.5, "none": None}
    token = local.authenticate(form(), info)
    first = local.parse_callback({"token": token})
    assert type(first) is tuple
    assert first == ("alice", info, "/after/sign-in")
    assert local.parse_callback({"token": token}) == first


def test_token_outlives_changes_in_the_store(local, users):
    token = local.authenticate(form(), {})
    users.set_password("alice", "a new password")
    assert local.parse_callback({"token": token})[0] == "alice"
    users.remove("alice")
    assert local.parse_callback({"token": token})[0] == "alice"


def test_expired_token_is_refused(local, clock):
    clock.value = time.time()
    fresh = local.authenticate(form(), {})
    clock.value = time.time() - 20
    stale = local.authenticate(form(), {})
    assert local.parse_callback({"token": fresh})[0] == "alice"
    assert local.parse_callback({"token": stale}) == EMPTY


def _good():
    return sign(callback_claims())


def _cut(token, keep):
    return ".".join(token.split(".")[:keep])


REFUSED = {
    "foreign key": lambda local: sign(callback_claims(), OTHER_KEY),
    "HS256": lambda local: sign(callback_claims(), algorithm="HS256"),
    "HS384": lambda local: sign(callback_claims(), algorithm="HS384"),
    "alg none": lambda local: real_jwt.encode(callback_claims(), None, algorithm="none"),
    "no exp": lambda local: sign(callback_claims(exp=None)),
    "expired": lambda local: sign(callback_claims(exp=int(time.time()) - 10)),
    "no name": lambda local: sign(callback_claims(name=None)),
    "other name": lambda local: sign(callback_claims(name="kov_other_token")),
    "name not text": lambda local: sign(callback_claims(name=[TOKEN_NAME])),
    "password reset token": lambda local: local.get_password_reset_token("alice"),
    "garbage": lambda local: "not a token",
    "signature cut short": lambda local: _good()[:-4],
    "no signature": lambda local: _cut(_good(), 2),
    "empty signature": lambda local: _cut(_good(), 2) + ".",
    "header only": lambda local: _cut(_good(), 1),
    "half a token": lambda local: _good()[: len(_good()) // 2],
}


@pytest.mark.parametrize("case", REFUSED)
def test_refused_tokens(local, case):
    token = REFUSED[case](local)
    assert token and type(token) is str
    payload = {"token": token}
    assert local.parse_callback(payload) == EMPTY
    assert payload == {}


@pytest.mark.parametrize(
    "claims, answer",
    [
        ({}, EMPTY),
        ({"user_id": "bob"}, ("bob", {}, "")),
        ({"token_info": {"a": 1}}, ("", {"a": 1}, "")),
        ({"state": "/s"}, ("", {}, "/s")),
        ({"user_id": "bob", "iat": 1, "aud_x": "y", "extra": [1]}, ("bob", {}, "")),
    ],
)
def test_missing_claims_take_defaults(local, claims, answer):
    token = sign({"name": TOKEN_NAME, "exp": int(time.time()) + 60, **claims})
    first = local.parse_callback({"token": token})
    assert first == answer
    second = local.parse_callback({"token": token})
    if "token_info" not in claims:
        first[1]["changed"] = True
        assert second[1] == {}


@pytest.mark.parametrize(
    "refusal",
    [{}, {"token": ""}, {"token": "x.y.z"}, "other name"],
)
def test_each_refusal_is_a_new_answer(local, refusal):
    def payload():
        if refusal == "other name":
            return {"token": sign(callback_claims(name="other"))}
        return dict(refusal)

    first = local.parse_callback(payload())
    second = local.parse_callback(payload())
    assert first == second == EMPTY
    first[1]["user"] = "mallory"
    assert local.parse_callback(payload()) == EMPTY
    assert second[1] == {}


@pytest.mark.parametrize("token", [b"x.y.z", "valid as bytes", 12345, 1.5])
def test_non_text_token_raises(local, token):
    if token == "valid as bytes":
        token = sign(callback_claims()).encode()
    payload = {"token": token}
    with pytest.raises(AttributeError):
        local.parse_callback(payload)
    assert payload == {}


@pytest.mark.parametrize("token", ["\ud800", "valid+surrogate"])
def test_unencodable_token_raises(local, token):
    if token == "valid+surrogate":
        token = sign(callback_claims()) + "\udc80"
    with pytest.raises(UnicodeEncodeError):
        local.parse_callback({"token": token})


# --- settings ---------------------------------------------------------------


def test_subclass_key_is_its_own(local):
    class Other(local):
        key = OTHER_KEY

    base_token = local.authenticate(form(), {})
    other_token = Other.authenticate(form(), {})
    assert Other.parse_callback({"token": base_token}) == EMPTY
    assert local.parse_callback({"token": other_token}) == EMPTY
    assert Other.parse_callback({"token": other_token})[0] == "alice"
    assert local.parse_callback({"token": base_token})[0] == "alice"


def test_changing_the_key_invalidates_earlier_tokens(local, monkeypatch):
    before = local.authenticate(form(), {})
    monkeypatch.setattr(local, "key", OTHER_KEY)
    assert local.parse_callback({"token": before}) == EMPTY
    after = local.authenticate(form(), {})
    assert local.parse_callback({"token": after})[0] == "alice"
    assert real_jwt.decode(after, prepared_key(OTHER_KEY), algorithms=["HS512"])["user_id"] == "alice"


def test_callback_token_name(local, monkeypatch):
    class Renamed(local):
        CALLBACK_TOKEN_NAME = "kov_renamed"

    base_token = local.authenticate(form(), {})
    renamed_token = Renamed.authenticate(form(), {})
    assert claims_of(renamed_token)["name"] == "kov_renamed"
    assert Renamed.parse_callback({"token": renamed_token})[0] == "alice"
    assert Renamed.parse_callback({"token": base_token}) == EMPTY
    assert local.parse_callback({"token": renamed_token}) == EMPTY

    monkeypatch.setattr(local, "CALLBACK_TOKEN_NAME", "kov_changed")
    assert local.parse_callback({"token": base_token}) == EMPTY

    # An absent name claim reads as the empty text.
    monkeypatch.setattr(local, "CALLBACK_TOKEN_NAME", "")
    nameless = sign(callback_claims(name=None))
    assert local.parse_callback({"token": nameless})[0] == "alice"


def test_callback_token_lifetime_is_read_from_the_class(local, clock, monkeypatch):
    class Longer(local):
        CALLBACK_TOKEN_LIFETIME = 100

    start = int(clock.value)
    assert claims_of(Longer.authenticate(form(), {}))["exp"] == start + 100
    monkeypatch.setattr(authenticator.LocalAuthenticator, "CALLBACK_TOKEN_LIFETIME", 60)
    assert claims_of(local.authenticate(form(), {}))["exp"] == start + 60
    assert claims_of(Longer.authenticate(form(), {}))["exp"] == start + 100


# --- the default empty key --------------------------------------------------


@pytest.fixture
def unkeyed(monkeypatch, users):
    """The base LocalAuthenticator with a user store but its default key."""
    base = authenticator.LocalAuthenticator
    assert base.key == ""
    monkeypatch.setattr(base, "user_engine", users)
    return base


def test_empty_key_issues_nothing(unkeyed):
    payload = form()
    with pytest.raises(real_jwt.InvalidKeyError):
        unkeyed.authenticate(payload, {})
    assert payload == {}


def test_empty_key_accepts_nothing(unkeyed, monkeypatch):
    token = hs512_by_hand(callback_claims(), b"")
    assert unkeyed.parse_callback({"token": token}) == EMPTY

    permissive = fake_jwt(decode=lambda *args, **kwargs: callback_claims())
    monkeypatch.setattr(authenticator, "jwt", permissive)
    payload = {"token": token}
    assert unkeyed.parse_callback(payload) == EMPTY
    assert payload == {}


# --- failures that reach the caller -----------------------------------------


class Boom(Exception):
    pass


def raising(*args, **kwargs):
    raise Boom


def store_of(load=lambda **k: Record(**ALICE), validate_htpasswd=lambda *a: True):
    return types.SimpleNamespace(load=load, validate_htpasswd=validate_htpasswd)


class NoName:
    hashed_passwd = "stored-hash"


class NoHash:
    name = "alice"


@pytest.mark.parametrize(
    "store, error",
    [
        (store_of(load=raising), Boom),
        (store_of(validate_htpasswd=raising), Boom),
        (store_of(load=lambda **k: NoName()), AttributeError),
        (store_of(load=lambda **k: NoHash()), AttributeError),
        (types.SimpleNamespace(load=lambda **k: Record(**ALICE)), AttributeError),
        (object, AttributeError),
    ],
)
def test_store_failures_propagate(store, error):
    payload = form(keep=1)
    with pytest.raises(error):
        deployment(user_engine=store).authenticate(payload, {})
    assert payload == {"keep": 1}


def test_default_user_engine_raises(local):
    class Unconfigured(authenticator.LocalAuthenticator):
        key = KEY

    assert Unconfigured.user_engine is object
    with pytest.raises(AttributeError):
        Unconfigured.authenticate(form(), {})
    # Parsing never consults the store.
    token = local.authenticate(form(), {})
    assert Unconfigured.parse_callback({"token": token})[0] == "alice"


@pytest.mark.parametrize("payload", [types.MappingProxyType(form(token="t")), None, ("token",)])
def test_payload_without_pop_raises(local, payload):
    with pytest.raises(AttributeError):
        local.authenticate(payload, {})
    with pytest.raises(AttributeError):
        local.parse_callback(payload)


@pytest.mark.parametrize("token_info", [{"when": object()}, {1, 2}, {"b": b"bytes"}])
def test_token_info_that_json_cannot_encode_raises(local, token_info):
    with pytest.raises(TypeError):
        local.authenticate(form(), token_info)


@pytest.mark.parametrize("lifetime", ["15", None, [15], Decimal("15")])
def test_lifetime_that_is_not_a_number_raises(users, clock, lifetime):
    # The float timestamp is the left operand, and float + Decimal is undefined.
    with pytest.raises(TypeError):
        deployment(user_engine=users, CALLBACK_TOKEN_LIFETIME=lifetime).authenticate(form(), {})


class LocalTokenError(real_jwt.PyJWTError):
    pass


class ForeignTokenError(Exception):
    pass


@pytest.mark.parametrize(
    "error_class, raised, refused",
    [
        (real_jwt.PyJWTError, real_jwt.PyJWTError, True),
        (real_jwt.PyJWTError, real_jwt.ExpiredSignatureError, True),
        (real_jwt.PyJWTError, real_jwt.InvalidKeyError, True),
        (real_jwt.PyJWTError, LocalTokenError, True),
        (real_jwt.PyJWTError, ValueError, False),
        (real_jwt.PyJWTError, KeyError, False),
        # The error class is looked up on the module's jwt when it is matched.
        (ForeignTokenError, ForeignTokenError, True),
        (ForeignTokenError, real_jwt.DecodeError, False),
        ((ForeignTokenError, KeyError), KeyError, True),
    ],
)
def test_decode_errors(local, monkeypatch, error_class, raised, refused):
    def decode(*args, **kwargs):
        raise raised("refused")

    fake = types.SimpleNamespace(PyJWTError=error_class, decode=decode)
    monkeypatch.setattr(authenticator, "jwt", fake)
    if refused:
        assert local.parse_callback({"token": "a.b.c"}) == EMPTY
    else:
        with pytest.raises(raised):
            local.parse_callback({"token": "a.b.c"})


@pytest.mark.parametrize("error_class", ["PyJWTError", 5, (real_jwt.PyJWTError, None)])
def test_error_class_that_is_no_exception_class_raises_as_except_does(local, monkeypatch, error_class):
    def decode(*args, **kwargs):
        raise real_jwt.DecodeError("refused")

    monkeypatch.setattr(authenticator, "jwt", types.SimpleNamespace(PyJWTError=error_class, decode=decode))
    with pytest.raises(TypeError, match="^catching classes that do not inherit from BaseException") as raised:
        local.parse_callback({"token": "a.b.c"})
    assert type(raised.value.__context__) is real_jwt.DecodeError


@pytest.mark.parametrize("lost", ["error_class", "module"])
def test_error_class_that_cannot_be_had_raises_with_the_decode_error_as_context(local, monkeypatch, lost):
    def decode(*args, **kwargs):
        if lost == "module":
            monkeypatch.delattr(authenticator, "jwt")
        raise real_jwt.DecodeError("refused")

    monkeypatch.setattr(authenticator, "jwt", types.SimpleNamespace(decode=decode))
    expected = AttributeError if lost == "error_class" else NameError
    with pytest.raises(expected) as raised:
        local.parse_callback({"token": "a.b.c"})
    assert type(raised.value.__context__) is real_jwt.DecodeError


def test_encode_errors_are_not_caught(local, monkeypatch):
    def encode(*args, **kwargs):
        raise real_jwt.InvalidKeyError("no")

    monkeypatch.setattr(authenticator, "jwt", fake_jwt(encode=encode))
    with pytest.raises(real_jwt.InvalidKeyError):
        local.authenticate(form(), {})
