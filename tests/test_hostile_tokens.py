"""Hostile tokens: whatever text arrives as a token, `parse_callback` and
`parse_password_reset_token` answer their empty answer, or, for a token that
`jwt` verifies (signed HS512 under the class's key, `exp` present and in the
future), exactly what the token's claims say. Nothing else comes out of them,
except the UnicodeEncodeError of a text that has no UTF-8 form.

Every check compares the module with an oracle that follows the documented
verification step by step with the real `jwt`, so forged, malformed and
valid tokens are all judged the same way.

The fuzz tests run a bounded number of examples each; before a release, run
them longer, for example:

    AUTHENTICATOR_FUZZ_EXAMPLES=20000 .venv/py3.10/bin/pytest -q -p no:cacheprovider \
        tests/test_hostile_tokens.py --hypothesis-show-statistics
"""

from __future__ import annotations

import base64
import hashlib
import hmac
import json
import os
import time

import jwt as real_jwt
import pytest
from hypothesis import HealthCheck, assume, currently_in_test_context, event, given, settings
from hypothesis import strategies as st

import authenticator
from helpers import KEY, OTHER_KEY, PASSWORD, TOKEN_NAME, b64, callback_claims, claims_of, prepared_key
from kov_meta_auth.user import User

FUZZ = settings(
    max_examples=int(os.environ.get("AUTHENTICATOR_FUZZ_EXAMPLES", "200")),
    deadline=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)

EMPTY = ("", {}, "")
NOW = int(time.time())


class Users(User):
    bcrypt_rounds = 4


ALICE = Users.add("alice", PASSWORD, display_name="Alice", email="alice@example.org")
BOB = Users.add("bob", PASSWORD)


class Local(authenticator.LocalAuthenticator):
    key = KEY
    user_engine = Users


class LongLived(Local):
    """Issues callback tokens that stay valid for the whole run."""

    CALLBACK_TOKEN_LIFETIME = 86400


GENUINE_CALLBACK = LongLived.authenticate(
    {"username": "alice", "password": PASSWORD, "state": "/after"}, {"scope": ["mail"], "n": 1}
)
GENUINE_RESET = Local.get_password_reset_token("alice")
# The fingerprint each user's reset tokens carry, taken from tokens the
# module issued, so that the oracle needs no knowledge of how it is made.
PASS_OF = {name: claims_of(Local.get_password_reset_token(name))["pass"] for name in ("alice", "bob")}


# --- the oracle ---------------------------------------------------------------


def verified_claims(token: str):
    """The claims `jwt` verifies for the token, or None when it refuses it."""
    try:
        return real_jwt.decode(token.encode(), prepared_key(KEY), algorithms=["HS512"], options={"require": ["exp"]})
    except real_jwt.PyJWTError:
        return None


def expected_callback(token: str):
    claims = verified_claims(token) if token else None
    if claims is None or claims.get("name", "") != TOKEN_NAME:
        return EMPTY
    return (claims.get("user_id", ""), claims.get("token_info", {}), claims.get("state", ""))


def expected_reset(token: str):
    claims = verified_claims(token) if token else None
    if claims is None or not claims.get("id", ""):
        return ""
    record = Users.load(name=claims["id"])
    if not record:
        return ""
    claimed = claims.get("pass", "")
    return record if isinstance(claimed, str) and claimed == PASS_OF[record.name] else ""


def outcome(label: str) -> None:
    """Counts the outcome in the fuzz statistics (--hypothesis-show-statistics)."""
    if currently_in_test_context():
        event(label)


def check_both(token: str) -> None:
    """Both operations answer for `token` what the oracle says, and each
    takes only `token` out of the payload."""
    payload = {"token": token, "state": "/kept", "other": [1]}
    answer = Local.parse_callback(payload)
    assert payload == {"state": "/kept", "other": [1]}
    assert type(answer) is tuple
    expected = expected_callback(token)
    assert answer == expected
    outcome("parse_callback " + ("refused" if expected == EMPTY else "answered the claims"))

    payload = {"token": token, "state": "/kept"}
    answer = Local.parse_password_reset_token(payload)
    assert payload == {"state": "/kept"}
    expected = expected_reset(token)
    outcome("parse_password_reset_token " + ("refused" if expected == "" else "answered the record"))
    if expected == "":
        assert answer == "" and type(answer) is str
    else:
        assert answer is expected


# --- building tokens by hand ----------------------------------------------------


def jws(header_json: str, payload_json: str, *, digest=hashlib.sha512, key: str = KEY) -> str:
    """A compact JWS over the exact JSON texts given, signed with HMAC."""
    signing_input = b64(header_json.encode()) + "." + b64(payload_json.encode())
    mac = hmac.new(key.encode(), signing_input.encode(), digest).digest()
    return signing_input + "." + b64(mac)


def hs512(claims: dict, **header) -> str:
    return jws(json.dumps({"alg": "HS512", "typ": "JWT", **header}), json.dumps(claims))


def reset_claims(**changes) -> dict:
    return {"id": "alice", "pass": PASS_OF["alice"], "exp": NOW + 3600, **changes}


# --- strategies -----------------------------------------------------------------

BASE64URL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"

# Texts with no UTF-8 form are tested on their own (below).
encodable_text = st.text(st.characters(blacklist_categories=["Cs"]))

# Claim texts may hold lone surrogates: JSON writes them as \\ud800 escapes.
json_text = st.text(st.characters(), max_size=20)
json_scalar = (
    st.none() | st.booleans() | st.integers() | st.floats(allow_nan=False) | json_text
)
json_value = st.recursive(
    json_scalar,
    lambda children: st.lists(children, max_size=4) | st.dictionaries(json_text, children, max_size=4),
    max_leaves=12,
)
# Far enough from now that the oracle and the module never disagree on it.
expiry = st.one_of(
    st.integers(NOW + 600, 2**40),
    st.integers(-(2**40), NOW - 600),
    json_value,
)
claim_key = st.sampled_from(
    ["user_id", "name", "exp", "token_info", "state", "id", "pass", "nbf", "iat", "aud", "iss", "jti"]
) | json_text


@st.composite
def claims_sets(draw):
    """Claims that sometimes have the shape of a genuine callback or reset
    token, so that valid tokens are drawn as well as refused ones."""
    claims = draw(st.dictionaries(claim_key, json_value, max_size=5))
    shape = draw(st.sampled_from(["callback", "reset", "free"]))
    if shape == "callback":
        claims.setdefault("name", draw(st.sampled_from([TOKEN_NAME, TOKEN_NAME.upper(), ""])))
        claims.setdefault("user_id", draw(st.sampled_from(["alice", "bob", ""]) | json_value))
    elif shape == "reset":
        claims.setdefault("id", draw(st.sampled_from(["alice", "bob", "nobody", ""]) | json_value))
        claims.setdefault("pass", draw(st.sampled_from([*PASS_OF.values(), ""]) | json_value))
    if draw(st.booleans()):
        claims["exp"] = draw(expiry)
    for early in ("nbf", "iat"):
        if early in claims and draw(st.booleans()):
            claims[early] = NOW - 600
    return claims


@st.composite
def headers(draw):
    """A JOSE header: usually HS512, sometimes another or no algorithm, with
    `crit`, `b64`, `kid` and other members, or not a JSON object at all."""
    if draw(st.integers(0, 9)) == 0:
        return draw(json_value)
    header = {"alg": draw(st.sampled_from(["HS512", "HS512", "HS384", "HS256", "none", "hs512", ""]) | json_value)}
    if draw(st.booleans()):
        header["typ"] = "JWT"
    extras = draw(
        st.dictionaries(
            st.sampled_from(["crit", "b64", "kid", "jku", "x5u", "cty", "zip"]) | json_text,
            st.sampled_from([["b64"], ["exp"], [], True, False, "HS512"]) | json_value,
            max_size=3,
        )
    )
    return {**header, **extras}


benign_claim_key = json_text.filter(lambda k: k not in ("exp", "nbf", "iat", "aud"))


@st.composite
def valid_claims(draw):
    """Claims that `jwt` accepts: a callback or a reset token's, with any
    values where the answer carries them and further claims beside."""
    if draw(st.booleans()):
        claims = {"user_id": draw(json_value), "name": TOKEN_NAME, "token_info": draw(json_value),
                  "state": draw(json_value)}
        for name in draw(st.sets(st.sampled_from(["user_id", "token_info", "state"]))):
            del claims[name]
    else:
        user = draw(st.sampled_from(["alice", "bob"]))
        claims = {"id": user, "pass": PASS_OF[user]}
    claims["exp"] = draw(st.integers(NOW + 600, 2**40))
    extra = draw(st.dictionaries(benign_claim_key, json_value, max_size=3))
    return {**extra, **claims} if draw(st.booleans()) else {**claims, **extra}


@st.composite
def forged_tokens(draw):
    """Tokens made by hand: validly signed ones, ones with exactly one thing
    wrong (algorithm, key, signature, header, a claim, the payload's type),
    and ones where anything goes."""
    header = {"alg": "HS512", "typ": "JWT"}
    claims = draw(valid_claims())
    payload = None
    digest, key, signature = hashlib.sha512, KEY, "keep"
    wrong = draw(st.sampled_from(["nothing", "nothing", "algorithm", "key", "signature", "header",
                                  "claim", "payload", "anything"]))
    if wrong == "algorithm":
        header["alg"] = draw(st.sampled_from(["HS256", "HS384", "none", "hs512", "", None]) | json_value)
        digest = draw(st.sampled_from([hashlib.sha512, hashlib.sha384, hashlib.sha256]))
        if draw(st.booleans()):
            del header["alg"]
    elif wrong == "key":
        key = draw(st.sampled_from([OTHER_KEY, "", KEY[:-1], KEY + " "]))
    elif wrong == "signature":
        digest = draw(st.sampled_from([hashlib.sha384, hashlib.sha256]))
        signature = draw(st.sampled_from(["keep", "empty", "random"]))
    elif wrong == "header":
        header.update(
            draw(
                st.dictionaries(
                    st.sampled_from(["crit", "b64", "kid"]),
                    st.sampled_from([["b64"], ["exp"], [], "b64", True, False, 7]) | json_value,
                    min_size=1,
                    max_size=3,
                )
            )
        )
    elif wrong == "claim":
        claim = draw(st.sampled_from(["exp", "name", "id", "pass", "nbf", "iat", "aud"]))
        if claim in claims and draw(st.booleans()):
            del claims[claim]
        else:
            claims[claim] = draw(
                expiry if claim == "exp" else st.integers(NOW + 600, 2**40) | json_value
            )
    elif wrong == "payload":
        payload = draw(json_value.filter(lambda value: not isinstance(value, dict)))
    elif wrong == "anything":
        header = draw(headers())
        payload = draw(st.one_of(claims_sets(), json_value))
        digest = draw(st.sampled_from([hashlib.sha512, hashlib.sha384, hashlib.sha256]))
        key = draw(st.sampled_from([KEY, OTHER_KEY, ""]))
        signature = draw(st.sampled_from(["keep", "empty", "random"]))
    token = jws(json.dumps(header), json.dumps(claims if payload is None else payload), digest=digest, key=key)
    if signature == "empty":
        token = token.rsplit(".", 1)[0] + "."
    elif signature == "random":
        token = token.rsplit(".", 1)[0] + "." + b64(draw(st.binary(max_size=80)))
    return token


@st.composite
def mutated(draw, genuine: str):
    """A genuine token with one of its three segments changed."""
    segments = genuine.split(".")
    index = draw(st.integers(0, 2))
    segment = segments[index]
    kind = draw(st.sampled_from(["replace", "insert", "delete", "truncate", "new", "padding", "text"]))
    if kind in ("replace", "insert", "delete") and segment:
        at = draw(st.integers(0, len(segment) - 1))
        char = draw(st.sampled_from(BASE64URL + "=+/.") | st.characters(blacklist_categories=["Cs"]))
        if kind == "replace":
            assume(char != segment[at])
            segment = segment[:at] + char + segment[at + 1 :]
        elif kind == "insert":
            segment = segment[:at] + char + segment[at:]
        else:
            segment = segment[:at] + segment[at + 1 :]
    elif kind == "truncate":
        segment = segment[: draw(st.integers(0, max(0, len(segment) - 1)))]
    elif kind == "new":
        segment = b64(draw(st.binary(max_size=200)))
    elif kind == "padding":
        segment += "=" * draw(st.integers(1, 3))
    else:
        segment = draw(encodable_text)
    segments[index] = segment
    return ".".join(segments)


dotted_text = st.lists(st.text(BASE64URL + "=", max_size=40), min_size=1, max_size=5).map(".".join)


# --- fuzz tests -------------------------------------------------------------------


@FUZZ
@given(encodable_text | dotted_text)
def test_any_text_is_refused(token):
    check_both(token)


@FUZZ
@given(mutated(GENUINE_CALLBACK) | mutated(GENUINE_RESET))
def test_genuine_token_with_one_segment_changed(token):
    check_both(token)


@FUZZ
@given(forged_tokens())
def test_forged_or_resigned_token(token):
    check_both(token)


@FUZZ
@given(encodable_text, st.characters(whitelist_categories=["Cs"]), encodable_text)
def test_text_with_a_lone_surrogate_raises_unicode_encode_error(before, surrogate, after):
    token = before + surrogate + after
    for operation in (Local.parse_callback, Local.parse_password_reset_token):
        payload = {"token": token, "state": "/kept"}
        with pytest.raises(UnicodeEncodeError):
            operation(payload)
        assert payload == {"state": "/kept"}


# --- the shapes the fuzz tests may rarely draw, each once -------------------------


def test_genuine_tokens_are_accepted():
    """The oracle's own control: both genuine tokens pass."""
    assert Local.parse_callback({"token": GENUINE_CALLBACK}) == ("alice", {"scope": ["mail"], "n": 1}, "/after")
    assert Local.parse_password_reset_token({"token": GENUINE_RESET}) is ALICE


def nested(depth: int) -> str:
    return "[" * depth + "]" * depth


UNSIGNED_HEADER = b64(b'{"alg":"none","typ":"JWT"}')


@pytest.mark.parametrize(
    "token",
    [
        pytest.param(UNSIGNED_HEADER + "." + b64(json.dumps(callback_claims()).encode()) + ".", id="alg-none-callback"),
        pytest.param(UNSIGNED_HEADER + "." + b64(json.dumps(reset_claims()).encode()) + ".", id="alg-none-reset"),
        pytest.param(jws('{"typ":"JWT"}', json.dumps(callback_claims())), id="no-alg"),
        pytest.param(jws('{"alg":"HS256"}', json.dumps(callback_claims()), digest=hashlib.sha256), id="HS256-callback"),
        pytest.param(jws('{"alg":"HS384"}', json.dumps(callback_claims()), digest=hashlib.sha384), id="HS384-callback"),
        pytest.param(jws('{"alg":"HS256"}', json.dumps(reset_claims()), digest=hashlib.sha256), id="HS256-reset"),
        pytest.param(jws('{"alg":"HS384"}', json.dumps(reset_claims()), digest=hashlib.sha384), id="HS384-reset"),
        pytest.param(jws('{"alg":"HS512"}', json.dumps(callback_claims()), digest=hashlib.sha384), id="HS512-header-HS384-mac"),
        pytest.param(hs512(callback_claims(), crit=["exp"]), id="crit-unknown-extension"),
        pytest.param(hs512(callback_claims(), crit=["zip"], zip="DEF"), id="crit-unsupported-listed"),
        pytest.param(hs512(callback_claims(), crit=[]), id="crit-empty"),
        pytest.param(hs512(callback_claims(), crit="b64", b64=True), id="crit-not-a-list"),
        pytest.param(hs512(callback_claims(), crit=["b64"], b64=False), id="crit-b64-false"),
        pytest.param(hs512(reset_claims(), crit=["exp"]), id="crit-reset"),
        pytest.param(hs512(callback_claims(), kid=7), id="kid-not-text"),
        pytest.param(jws('["HS512"]', json.dumps(callback_claims())), id="header-not-an-object"),
        pytest.param(jws('{"alg":"HS512"}', "[1, 2, 3]"), id="payload-list"),
        pytest.param(jws('{"alg":"HS512"}', '"kov_callback_token"'), id="payload-text"),
        pytest.param(jws('{"alg":"HS512"}', "4102444800"), id="payload-number"),
        pytest.param(jws('{"alg":"HS512"}', "null"), id="payload-null"),
        pytest.param(jws('{"alg":"HS512"}', "not json"), id="payload-not-json"),
        pytest.param(jws('{"alg":"HS512", "a":' + nested(100_000) + "}", json.dumps(callback_claims())),
                     id="header-nested-100000"),
        pytest.param(jws('{"alg":"HS512"}', '{"exp": 4102444800, "name": "kov_callback_token", "token_info": '
                         + nested(100_000) + "}"), id="claims-nested-100000"),
        pytest.param(jws('{"alg":"HS512"}', '{"exp": 1e999, "name": "kov_callback_token"}'), id="exp-infinite"),
        pytest.param(jws('{"alg":"HS512"}', '{"exp": NaN, "name": "kov_callback_token"}'), id="exp-nan"),
        pytest.param(jws('{"alg":"HS512"}', '{"exp": ' + "9" * 5000 + ', "name": "kov_callback_token"}'),
                     id="exp-5000-digits"),
        pytest.param(jws('{"alg":"HS512"}', '{"exp": "4102444800", "name": "kov_callback_token"}'), id="exp-text"),
    ],
)
def test_hostile_shape_is_refused(token):
    assert Local.parse_callback({"token": token}) == EMPTY
    assert Local.parse_password_reset_token({"token": token}) == ""
    check_both(token)


@pytest.mark.parametrize(
    "claims, answer",
    [
        pytest.param(callback_claims(token_info={"deep": json.loads(nested(500))}),
                     ("alice", {"deep": json.loads(nested(500))}, "/s"), id="nested-500"),
        pytest.param(callback_claims(token_info={f"k{i}": i for i in range(100_000)}),
                     ("alice", {f"k{i}": i for i in range(100_000)}, "/s"), id="100000-entries"),
        pytest.param(callback_claims(user_id=["not", "text"], state={"x": None}, token_info="text"),
                     (["not", "text"], "text", {"x": None}), id="claims-of-other-types"),
        pytest.param(callback_claims(user_id="\ud800", state="\udfff"), ("\ud800", {"a": 1}, "\udfff"),
                     id="surrogates-inside-the-claims"),
        pytest.param(callback_claims(extra=[1, 2], iss="elsewhere"), ("alice", {"a": 1}, "/s"),
                     id="further-claims-ignored"),
    ],
)
def test_validly_signed_unusual_claims_are_answered_as_carried(claims, answer):
    token = hs512(claims)
    assert Local.parse_callback({"token": token}) == answer
    check_both(token)


MEGABYTE = 1 << 20


@pytest.mark.parametrize(
    "token",
    [
        pytest.param("a" * MEGABYTE, id="letters"),
        pytest.param(".".join(["A" * (MEGABYTE // 3)] * 3), id="three-segments"),
        pytest.param(GENUINE_CALLBACK[:-4] + "A" * MEGABYTE, id="genuine-with-long-signature"),
        pytest.param(hs512(callback_claims())[:-1] + "." * MEGABYTE, id="dots"),
        pytest.param(hs512(callback_claims(state="s" * MEGABYTE), alg="HS256"), id="HS256-header"),
        pytest.param(jws('{"alg":"HS512"}', json.dumps(callback_claims(state="s" * MEGABYTE)), key=OTHER_KEY),
                     id="other-key"),
        pytest.param("é" * (MEGABYTE // 2), id="two-byte-characters"),
    ],
)
def test_megabyte_token_is_refused(token):
    assert len(token.encode()) >= MEGABYTE
    assert Local.parse_callback({"token": token}) == EMPTY
    assert Local.parse_password_reset_token({"token": token}) == ""


def test_megabyte_token_validly_signed_is_answered():
    token = hs512(callback_claims(state="s" * MEGABYTE))
    assert len(token) > MEGABYTE
    assert Local.parse_callback({"token": token}) == ("alice", {"a": 1}, "s" * MEGABYTE)
