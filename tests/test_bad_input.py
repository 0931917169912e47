"""Bad input from the host: payloads that are not mappings or have no usable
`pop`, token information that JSON cannot encode, user classes and records
that lack what the module calls, and settings of the wrong type.

Each case raises exactly the exception (type and message) that the same step
raises when written in Python, which the test computes by running that step;
nothing crashes and nothing answers as if the input were good. The caller's
payload loses only the entries the operation takes out of it, and only those
taken before the failure.
"""

from __future__ import annotations

from collections.abc import Mapping
from fractions import Fraction

import jwt as real_jwt
import pytest

from helpers import KEY, PASSWORD, Record, deployment, prepared_key
from helpers import form as signed_in_form
from tables import ENGINES_WITHOUT_LOAD, MAPPING_TYPES, NOT_MAPPINGS, UNENCODABLE, WRONG_LIFETIMES, MappingWithoutPop

TOKEN_NAME = "kov_callback_token"


def raised_by(step):
    """The exception that `step`, the Python form of what fails, raises."""
    try:
        step()
    except Exception as error:
        return error
    raise AssertionError("the step raised nothing")


def assert_raises_as(expected: BaseException, call) -> None:
    with pytest.raises(type(expected)) as caught:
        call()
    assert type(caught.value) is type(expected)
    assert str(caught.value) == str(expected)


def form(**extra):
    """alice's sign-in form with an entry that no operation takes."""
    return signed_in_form(**{"state": "/s", "keep": 1, **extra})


# --- payloads -------------------------------------------------------------------


# Each operation's first step: the entry it takes out, and its default.
FIRST_POP = {
    "authenticate": ("username", None),
    "parse_callback": ("token", ""),
    "parse_password_reset_token": ("token", ""),
}


def call_operation(cls, name, payload):
    if name == "authenticate":
        return cls.authenticate(payload, {})
    return getattr(cls, name)(payload)


@pytest.mark.parametrize("operation", FIRST_POP)
@pytest.mark.parametrize("payload", NOT_MAPPINGS)
def test_payload_without_usable_pop_raises_as_pop_does(local, operation, payload):
    key, default = FIRST_POP[operation]
    expected = raised_by(lambda: payload.pop(key, default))
    before = dict(payload) if isinstance(payload, Mapping) else None
    assert_raises_as(expected, lambda: call_operation(local, operation, payload))
    if before is not None:
        assert dict(payload) == before


@pytest.mark.parametrize("mapping", MAPPING_TYPES)
def test_mapping_with_pop_is_served_like_a_dict(local, clock, mapping):
    clock.value = 4_000_000_000.0  # far ahead: the tokens stay valid
    token = local.authenticate(form(), {"i": 1})
    reset = local.get_password_reset_token("alice")
    alice = local.user_engine.load(name="alice")
    cases = [
        (lambda p: local.authenticate(p, {"i": 1}), form(), token, {"keep": 1}),
        (lambda p: local.authenticate(p, {"i": 1}), form(password="wrong"), "", {"keep": 1}),
        (local.parse_callback, {"token": token, "state": "/ignored", "keep": 1}, ("alice", {"i": 1}, "/s"),
         {"state": "/ignored", "keep": 1}),
        (local.parse_callback, {"keep": 1}, ("", {}, ""), {"keep": 1}),
        (local.parse_password_reset_token, {"token": reset, "keep": 1}, alice, {"keep": 1}),
        (local.parse_password_reset_token, {"token": token, "keep": 1}, "", {"keep": 1}),
    ]
    for operation, entries, answer, left in cases:
        payload = mapping(entries)
        assert operation(payload) == answer
        assert dict(payload) == left


class Refused(Exception):
    pass


class PopFailsOn(dict):
    """A payload whose `pop` raises for one key."""

    def __init__(self, data, failing):
        super().__init__(data)
        self.failing = failing

    def pop(self, key, *default):
        if key == self.failing:
            raise Refused(key)
        return super().pop(key, *default)


@pytest.mark.parametrize(
    "operation, failing, taken",
    [
        ("authenticate", "username", set()),
        ("authenticate", "password", {"username"}),
        ("authenticate", "state", {"username", "password"}),
        ("parse_callback", "token", set()),
        ("parse_password_reset_token", "token", set()),
    ],
)
def test_failing_pop_propagates_and_keeps_what_was_not_taken(local, operation, failing, taken):
    entries = {**form(), "token": "a.b.c"}
    payload = PopFailsOn(entries, failing)
    with pytest.raises(Refused):
        call_operation(local, operation, payload)
    assert set(payload) == set(entries) - taken


# --- what jwt cannot encode -----------------------------------------------------


@pytest.mark.parametrize("where", ["token_info", "state"])
@pytest.mark.parametrize("value", UNENCODABLE)
def test_claims_that_json_cannot_encode_raise_as_jwt_encode_does(local, clock, where, value):
    token_info = value if where == "token_info" else {}
    state = value if where == "state" else "/s"
    claims = {"user_id": "alice", "name": TOKEN_NAME, "exp": int(round(clock.value + 15)),
              "token_info": token_info, "state": state}
    expected = raised_by(lambda: real_jwt.encode(claims, prepared_key(KEY), algorithm="HS512"))
    payload = form(state=state)
    assert_raises_as(expected, lambda: local.authenticate(payload, token_info))
    assert payload == {"keep": 1}


# --- user classes and records -----------------------------------------------------


def engine_answering(record, **members):
    namespace = {"load": classmethod(lambda cls, name: record),
                 "validate_htpasswd": classmethod(lambda cls, password, hashed: True), **members}
    return type("Engine", (), namespace)


def engine_load(engine):
    return lambda: engine.load(name="alice")


@pytest.fixture
def reset_token(local, clock):
    clock.value = 4_000_000_000.0  # far ahead: the token stays valid
    return local.get_password_reset_token("alice")


@pytest.mark.parametrize("engine", ENGINES_WITHOUT_LOAD)
def test_user_engine_without_usable_load_raises_as_load_does(local, reset_token, engine):
    expected = raised_by(engine_load(engine))
    broken = deployment(local, user_engine=engine)
    payload = form()
    assert_raises_as(expected, lambda: broken.authenticate(payload, {}))
    assert payload == {"keep": 1}
    assert_raises_as(expected, lambda: broken.refresh("alice", {}))
    assert_raises_as(expected, lambda: broken.get_password_reset_token("alice"))
    payload = {"token": reset_token, "keep": 1}
    assert_raises_as(expected, lambda: broken.parse_password_reset_token(payload))
    assert payload == {"keep": 1}


@pytest.mark.parametrize(
    "validate",
    [pytest.param(None, id="absent"), pytest.param("yes", id="not-callable"),
     pytest.param(classmethod(lambda cls, password: True), id="one-argument")],
)
def test_user_engine_without_usable_validate_htpasswd(local, validate):
    record = local.user_engine.load(name="alice")
    engine = engine_answering(record)
    if validate is None:
        del engine.validate_htpasswd
    else:
        engine.validate_htpasswd = validate
    expected = raised_by(lambda: engine.validate_htpasswd(PASSWORD, record.hashed_passwd))
    payload = form()
    assert_raises_as(expected, lambda: deployment(local, user_engine=engine).authenticate(payload, {}))
    assert payload == {"keep": 1}


@pytest.mark.parametrize(
    "record, operation",
    [
        pytest.param(Record(hashed_passwd="h"), "authenticate", id="no-name/authenticate"),
        pytest.param(Record(name="alice"), "authenticate", id="no-hash/authenticate"),
        pytest.param(Record(name="alice"), "get_password_reset_token", id="no-hash/get_reset"),
        pytest.param(Record(name="alice"), "parse_password_reset_token", id="no-hash/parse_reset"),
        pytest.param(Record(name="alice", hashed_passwd="h"), "refresh", id="no-get_display_data/refresh"),
    ],
)
def test_record_without_an_attribute_raises_attribute_error(local, reset_token, record, operation):
    broken = deployment(local, user_engine=engine_answering(record))
    missing = {"authenticate": "name" if not hasattr(record, "name") else "hashed_passwd",
               "get_password_reset_token": "hashed_passwd", "parse_password_reset_token": "hashed_passwd",
               "refresh": "get_display_data"}[operation]
    expected = raised_by(lambda: getattr(record, missing))
    calls = {
        "authenticate": lambda: broken.authenticate(form(), {}),
        "get_password_reset_token": lambda: broken.get_password_reset_token("alice"),
        "parse_password_reset_token": lambda: broken.parse_password_reset_token({"token": reset_token}),
        "refresh": lambda: broken.refresh("alice", {}),
    }
    assert_raises_as(expected, calls[operation])


@pytest.mark.parametrize(
    "name",
    [pytest.param(object(), id="object"), pytest.param(b"alice", id="bytes"), pytest.param({1, 2}, id="set")],
)
def test_record_name_that_json_cannot_encode(local, clock, name):
    record = Record(name=name, hashed_passwd="h")
    claims = {"user_id": name, "name": TOKEN_NAME, "exp": int(round(clock.value + 15)), "token_info": {},
              "state": "/s"}
    expected = raised_by(lambda: real_jwt.encode(claims, prepared_key(KEY), algorithm="HS512"))
    broken = deployment(local, user_engine=engine_answering(record))
    assert_raises_as(expected, lambda: broken.authenticate(form(), {}))


@pytest.mark.parametrize("stored_hash", [None, 123, ["h"]], ids=["None", "int", "list"])
def test_stored_hash_that_is_not_text_raises_type_error_for_reset_tokens(local, reset_token, stored_hash):
    broken = deployment(local, user_engine=engine_answering(Record(name="alice", hashed_passwd=stored_hash)))
    with pytest.raises(TypeError):
        broken.get_password_reset_token("alice")
    with pytest.raises(TypeError):
        broken.parse_password_reset_token({"token": reset_token})


def refresh_in_python(raw):
    """What refresh does with the display data, written in Python."""
    profile = raw.pop("_unknown", {})
    profile.update(raw)
    profile.pop("hashed_passwd", None)
    return profile


@pytest.mark.parametrize(
    "display_data",
    [
        pytest.param(lambda: None, id="None"),
        pytest.param(lambda: ["name", "alice"], id="list"),
        pytest.param(lambda: ("name", "alice"), id="tuple"),
        pytest.param(lambda: MappingWithoutPop({"name": "alice"}), id="mapping-without-pop"),
        pytest.param(lambda: {"name": "alice", "_unknown": ["x"]}, id="unknown-is-a-list"),
        pytest.param(lambda: {"name": "alice", "_unknown": "text"}, id="unknown-is-text"),
        pytest.param(lambda: {"name": "alice", "_unknown": MappingWithoutPop({})}, id="unknown-without-update"),
        pytest.param(lambda: {"name": "alice", "_unknown": {1: 2}, 3: 4}, id="unknown-without-str-keys-is-fine"),
    ],
)
def test_display_data_that_refresh_cannot_use(local, display_data):
    expected_data = display_data()
    try:
        expected = refresh_in_python(expected_data)
    except Exception as error:
        expected = error
    data = display_data()
    broken = deployment(local, user_engine=engine_answering(Record(get_display_data=lambda: data)))
    if isinstance(expected, Exception):
        assert_raises_as(expected, lambda: broken.refresh("alice", {}))
        # Whatever the Python form took out of the display data is gone here too.
        assert data == expected_data
    else:
        assert broken.refresh("alice", {}) == (expected, {})


# --- settings of the wrong type ------------------------------------------------------


@pytest.mark.parametrize(
    "key",
    [pytest.param(None, id="None"), pytest.param(123, id="int"), pytest.param([KEY], id="list"),
     pytest.param(bytearray(KEY.encode()), id="bytearray")],
)
def test_key_of_the_wrong_type(local, reset_token, key):
    callback_token = local.authenticate(form(), {})
    broken = deployment(local, key=key)
    expected = raised_by(lambda: real_jwt.encode({"x": 1}, key, algorithm="HS512"))
    payload = form()
    assert_raises_as(expected, lambda: broken.authenticate(payload, {}))
    assert payload == {"keep": 1}
    expected = raised_by(lambda: real_jwt.decode(callback_token.encode(), key, algorithms=["HS512"],
                                                 options={"require": ["exp"]}))
    assert not isinstance(expected, real_jwt.PyJWTError)
    payload = {"token": callback_token, "keep": 1}
    assert_raises_as(expected, lambda: broken.parse_callback(payload))
    assert payload == {"keep": 1}
    assert_raises_as(expected, lambda: broken.parse_password_reset_token({"token": reset_token}))
    # The reset token's password fingerprint is keyed with the key too.
    with pytest.raises(TypeError):
        broken.get_password_reset_token("alice")


@pytest.mark.parametrize("lifetime", WRONG_LIFETIMES)
def test_lifetime_of_the_wrong_type_raises_as_the_arithmetic_does(local, clock, lifetime):
    expected = raised_by(lambda: int(round(clock.value + lifetime)))
    payload = form()
    broken = deployment(local, CALLBACK_TOKEN_LIFETIME=lifetime, PASSWORD_TOKEN_LIFETIME=lifetime)
    assert_raises_as(expected, lambda: broken.authenticate(payload, {}))
    assert payload == {"keep": 1}
    assert_raises_as(expected, lambda: broken.get_password_reset_token("alice"))
    # For nobody, the lifetime is never read.
    assert broken.get_password_reset_token("nobody") == ""


def test_lifetime_that_is_a_number_of_another_kind_works(local, clock):
    clock.value = 1_000.5
    fractional = deployment(local, CALLBACK_TOKEN_LIFETIME=Fraction(31, 2), PASSWORD_TOKEN_LIFETIME=True)
    token = fractional.authenticate(form(), {})
    assert real_jwt.decode(token, prepared_key(KEY), algorithms=["HS512"], options={"verify_exp": False})["exp"] == 1016
    token = fractional.get_password_reset_token("alice")
    assert real_jwt.decode(token, prepared_key(KEY), algorithms=["HS512"], options={"verify_exp": False})["exp"] == 1002


@pytest.mark.parametrize("token_name", [pytest.param(object(), id="object"), pytest.param({1}, id="set")])
def test_callback_token_name_that_json_cannot_encode(local, clock, token_name):
    claims = {"user_id": "alice", "name": token_name, "exp": int(round(clock.value + 15)), "token_info": {},
              "state": "/s"}
    expected = raised_by(lambda: real_jwt.encode(claims, prepared_key(KEY), algorithm="HS512"))
    broken = deployment(local, CALLBACK_TOKEN_NAME=token_name)
    assert_raises_as(expected, lambda: broken.authenticate(form(), {}))


@pytest.mark.parametrize(
    "token",
    [pytest.param(b"a.b.c", id="bytes"), pytest.param(12345, id="int"), pytest.param(["a.b.c"], id="list"),
     pytest.param({"t": 1}, id="dict"), pytest.param(bytearray(b"a.b.c"), id="bytearray")],
)
def test_token_that_is_not_text_raises_as_encode_does(local, token):
    expected = raised_by(lambda: token.encode())
    for operation in (local.parse_callback, local.parse_password_reset_token):
        payload = {"token": token, "keep": 1}
        assert_raises_as(expected, lambda: operation(payload))
        assert payload == {"keep": 1}
