"""Password reset tokens: LocalAuthenticator.get_password_reset_token and
parse_password_reset_token.

A reset token is an HS512 JWT with the claims id, pass and exp. `pass` is
HMAC-SHA512 of the user's stored password hash under the class key, so the
token carries nothing of the hash yet dies as soon as the hash changes.
"""

from __future__ import annotations

import base64
import hashlib
import hmac
import json
import time
import types
import warnings

import jwt as real_jwt
import jwt.warnings
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import authenticator
from helpers import (
    KEY,
    OTHER_KEY,
    PASSWORD,
    RecordingJWT,
    b64,
    claims_of,
    header_of,
    is_prepared,
    prepared_key,
)

N_EVEN = 1_700_000_000
N_ODD = 1_700_000_001
BCRYPT_LIKE = "$2y$04$abcdefghijklmnopqrstuv0123456789ABCDEFGHIJKLMNOPQRSTU"


def as_bytes(value: str | bytes) -> bytes:
    return value.encode("utf-8") if isinstance(value, str) else value


def fingerprint(key: str | bytes, stored_hash: str | bytes) -> str:
    return hmac.new(as_bytes(key), as_bytes(stored_hash), hashlib.sha512).hexdigest()


def forge(claims: dict, key: str | bytes = KEY, alg: str = "HS512") -> str:
    """A JWT signed by hand, so that any key (the empty one too) and HS256 can
    be used."""
    digest = {"HS512": hashlib.sha512, "HS256": hashlib.sha256}[alg]
    header = b64(json.dumps({"alg": alg, "typ": "JWT"}).encode())
    body = b64(json.dumps(claims).encode())
    signature = hmac.new(as_bytes(key), f"{header}.{body}".encode(), digest).digest()
    return f"{header}.{body}.{b64(signature)}"


def valid_claims(record, key: str | bytes = KEY) -> dict:
    return {
        "id": record.name,
        "pass": fingerprint(key, record.hashed_passwd),
        "exp": int(time.time()) + 600,
    }


def parse(cls, token):
    return cls.parse_password_reset_token({"token": token})


def refused(answer) -> bool:
    return type(answer) is str and answer == ""


@pytest.fixture
def alice(users):
    return users.load(name="alice")


@pytest.fixture
def token(local):
    return local.get_password_reset_token("alice")


class Store:
    """A user store that looks names up ignoring case, so a record's name can
    differ from the name asked for, and that records every call of load."""

    def __init__(self, users) -> None:
        self.users = users
        self.loads: list[tuple[tuple, dict]] = []

    def load(self, *args, **kwargs):
        self.loads.append((args, kwargs))
        return self.users.load(kwargs["name"].lower())


@pytest.fixture
def store(local, users):
    local.user_engine = Store(users)
    return local.user_engine


def single_record_store(record):
    return types.SimpleNamespace(load=lambda name: record)


class TextKey(str):
    pass


class BytesKey(bytes):
    pass


# Sizes about SHA-512's 128-byte block: a key longer than a block is hashed
# first; a message of 112 bytes or more past a block boundary pads into a
# second block.
BOUNDARY_SIZES = [0, 1, 63, 64, 111, 112, 127, 128, 129, 239, 240, 255, 256, 257, 383, 384]
SOME_BYTES = st.one_of(
    st.binary(max_size=400),
    st.sampled_from(BOUNDARY_SIZES).flatmap(lambda n: st.binary(min_size=n, max_size=n)),
)
KEY_VALUES = st.one_of(
    st.tuples(SOME_BYTES, st.sampled_from([bytes, BytesKey])).map(lambda p: p[1](p[0])),
    # Text whose UTF-8 form crosses the same boundaries.
    st.tuples(SOME_BYTES, st.sampled_from([str, TextKey])).map(
        lambda p: p[1](p[0].decode("latin-1"))),
    st.tuples(st.text(max_size=200), st.sampled_from([str, TextKey])).map(lambda p: p[1](p[0])),
)


class UnsignedJWT(RecordingJWT):
    """A recording `jwt` whose encode signs nothing, so that no key is too
    short for it."""

    def encode(self, *args, **kwargs):
        self.calls.append(("encode", args, kwargs))
        return "header.claims.signature"


def claims_given_to_jwt(key, stored_hash) -> dict:
    """The claims that get_password_reset_token hands to jwt.encode."""
    record = types.SimpleNamespace(name="u", hashed_passwd=stored_hash)

    class Keyed(authenticator.LocalAuthenticator):
        user_engine = single_record_store(record)

    Keyed.key = key
    recorder = UnsignedJWT()
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(authenticator, "jwt", recorder)
        Keyed.get_password_reset_token("u")
    [(name, args, kwargs)] = recorder.calls
    assert name == "encode"
    return args[0] if args else kwargs["payload"]


class TestIssue:
    def test_claims_are_id_pass_exp_in_order_signed_hs512(self, local, alice, token):
        assert header_of(token)["alg"] == "HS512"
        claims = claims_of(token)
        assert list(claims) == ["id", "pass", "exp"]
        assert claims["id"] == "alice"
        assert claims["pass"] == fingerprint(KEY, alice.hashed_passwd)
        assert type(claims["exp"]) is int
        assert real_jwt.decode(token, prepared_key(KEY), algorithms=["HS512"]) == claims

    def test_id_is_the_name_as_asked_for_not_the_records(self, local, store, alice):
        token = local.get_password_reset_token("ALICE")
        assert claims_of(token)["id"] == "ALICE"
        assert parse(local, token) is alice
        # Issue and parse both ask the store by keyword `name` only.
        assert store.loads == [((), {"name": "ALICE"})] * 2

    def test_token_carries_no_part_of_the_stored_hash(self, alice, token):
        stored = alice.hashed_passwd
        texts = [token, json.dumps(claims_of(token))]
        for start in range(len(stored) - 7):
            piece = stored[start : start + 8]
            assert not any(piece in text for text in texts), piece

    @pytest.mark.parametrize(
        "key", [KEY, KEY.encode(), "schlüssel-" + "ß" * 60], ids=["text", "bytes", "non-ascii"]
    )
    @pytest.mark.parametrize(
        "stored_hash",
        [BCRYPT_LIKE, BCRYPT_LIKE.encode(), "h\u00e4sh-\u20ac-\U0001f511"],
        ids=["text", "bytes", "non-ascii"],
    )
    def test_pass_is_hmac_sha512_of_the_stored_hash(self, local, key, stored_hash):
        record = types.SimpleNamespace(name="alice", hashed_passwd=stored_hash)
        local.key = key
        local.user_engine = single_record_store(record)
        token = local.get_password_reset_token("alice")
        assert claims_of(token)["pass"] == fingerprint(key, stored_hash)
        assert parse(local, token) is record

    @settings(max_examples=60, deadline=None)
    @given(
        st.lists(
            st.tuples(st.binary(min_size=1, max_size=300), st.binary(max_size=300)),
            min_size=1,
            max_size=5,
        )
    )
    def test_pass_agrees_with_hmac_for_any_key_and_hash_in_turn(self, pairs):
        # Keys of every length (shorter, as long as and longer than a SHA-512
        # block), one after another, as a deployment that changes its key.
        for key, stored_hash in pairs:
            record = types.SimpleNamespace(name="u", hashed_passwd=stored_hash)

            class Keyed(authenticator.LocalAuthenticator):
                user_engine = single_record_store(record)

            Keyed.key = key
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", real_jwt.warnings.InsecureKeyLengthWarning)
                token = Keyed.get_password_reset_token("u")
                assert claims_of(token)["pass"] == fingerprint(key, stored_hash)
                assert parse(Keyed, token) is record

    @settings(max_examples=300, deadline=None)
    @given(key=KEY_VALUES.filter(len), stored_hash=KEY_VALUES)
    def test_pass_agrees_with_hmac_at_every_block_boundary(self, key, stored_hash):
        # Lengths on both sides of each SHA-512 block and padding boundary,
        # text and bytes and their subclasses (jwt refuses the empty key
        # before any fingerprint is made; the empty hash is a message).
        assert claims_given_to_jwt(key, stored_hash)["pass"] == fingerprint(key, stored_hash)

    @pytest.mark.parametrize(
        "key, stored_hash",
        [("k" * (1 << 20) + "\u00e9", "h" * ((3 << 20) + 17)),
         (bytes(range(256)) * 4099, b"\x00" * ((1 << 20) - 1))],
        ids=["text", "bytes"],
    )
    def test_pass_agrees_with_hmac_for_huge_key_and_hash(self, key, stored_hash):
        assert claims_given_to_jwt(key, stored_hash)["pass"] == fingerprint(key, stored_hash)

    @pytest.mark.parametrize(
        "key, stored_hash",
        [(12345, "hash"), (bytearray(KEY.encode()), "hash"), (KEY, None), (KEY, 12345)],
        ids=["int-key", "bytearray-key", "none-hash", "int-hash"],
    )
    def test_key_or_hash_of_another_type_raises_type_error(self, local, key, stored_hash):
        local.key = key
        local.user_engine = single_record_store(
            types.SimpleNamespace(name="alice", hashed_passwd=stored_hash)
        )
        with pytest.raises(TypeError):
            local.get_password_reset_token("alice")


class KeyRead(Exception):
    pass


class KeyTrap(type):
    @property
    def key(cls):
        raise KeyRead


class TestUnknownUser:
    @pytest.fixture(params=["lifetime", "key"])
    def trapped(self, request, local):
        """`local` with a lifetime that is no number, or a key that raises
        when read."""
        if request.param == "lifetime":
            return type("Trapped", (local,), {"PASSWORD_TOKEN_LIFETIME": "3600"}), TypeError
        return KeyTrap("Trapped", (local,), {}), KeyRead

    def test_reads_neither_clock_nor_lifetime_nor_key(self, trapped, clock):
        cls, trap = trapped
        assert refused(cls.get_password_reset_token("nobody"))
        assert clock.calls == 0
        # For a known user the trap springs, which shows it would have above.
        with pytest.raises(trap):
            cls.get_password_reset_token("alice")

    def test_a_record_false_by_truth_test_is_nobody(self, local, alice, clock):
        class FalseRecord:
            name = "alice"
            hashed_passwd = alice.hashed_passwd

            def __bool__(self):
                return False

        local.user_engine = single_record_store(FalseRecord())
        assert refused(local.get_password_reset_token("alice"))
        assert clock.calls == 0
        assert refused(parse(local, forge(valid_claims(alice))))


class TestExpiry:
    @pytest.mark.parametrize(
        "now, lifetime, exp",
        [
            (N_EVEN + 0.5, 3600, N_EVEN + 3600),  # a half goes to the even neighbour
            (N_ODD + 0.5, 3600, N_ODD + 3601),
            (N_EVEN + 0.4, 3600, N_EVEN + 3600),
            (N_EVEN + 0.6, 3600, N_EVEN + 3601),
            (N_EVEN + 0.3, 1.4, N_EVEN + 2),  # added before rounding
            (N_EVEN, 3600, N_EVEN + 3600),  # an integer timestamp
        ],
    )
    def test_exp_is_now_plus_lifetime_rounded(self, local, clock, now, lifetime, exp):
        clock.value = now
        local.PASSWORD_TOKEN_LIFETIME = lifetime
        claims = claims_of(local.get_password_reset_token("alice"))
        assert claims["exp"] == exp
        assert type(claims["exp"]) is int
        assert clock.calls == 1

    @pytest.mark.parametrize("issued_ago, accepted", [(3500, True), (3700, False)])
    def test_token_expires_after_its_lifetime(self, local, alice, clock, issued_ago, accepted):
        clock.value = time.time() - issued_ago
        token = local.get_password_reset_token("alice")
        answer = parse(local, token)
        if accepted:
            assert answer is alice
        else:
            assert refused(answer)


class TestRoundTrip:
    def test_answers_the_record_itself_on_every_parse(self, local, alice, token):
        assert parse(local, token) is alice
        assert parse(local, token) is alice

    @pytest.mark.parametrize(
        "change",
        [
            lambda users: users.set_password("alice", "a new password"),
            lambda users: users.set_password("alice", PASSWORD),  # new salt, new hash
            lambda users: users.remove("alice"),
            lambda users: (users.remove("alice"), users.add("alice", PASSWORD)),
        ],
        ids=["new-password", "same-password", "removed", "removed-and-added-again"],
    )
    def test_changed_password_or_removed_user_ends_the_token(self, local, users, token, change):
        assert parse(local, token) is users.load("alice")
        change(users)
        assert refused(parse(local, token))

    def test_key_change_ends_the_token(self, local, token):
        local.key = OTHER_KEY
        assert refused(parse(local, token))

    def test_reset_and_callback_tokens_do_not_pass_for_each_other(self, local, token):
        callback = local.authenticate({"username": "alice", "password": PASSWORD}, {"scope": "x"})
        assert callback
        assert refused(parse(local, callback))
        assert local.parse_callback({"token": token}) == ("", {}, "")

    def test_jwt_is_called_for_hs512_with_exp_required(self, local, alice, recording_jwt):
        token = local.get_password_reset_token("alice")
        parse(local, token)
        (_, enc_args, enc_kwargs), (_, dec_args, dec_kwargs) = recording_jwt.calls
        assert enc_args[0] == claims_of(token) and enc_kwargs == {"algorithm": "HS512"}
        assert dec_args[0] == token.encode()
        assert len(enc_args) == len(dec_args) == 2
        assert is_prepared(enc_args[1], KEY) and enc_args[1] is dec_args[1]
        assert dec_kwargs == {"algorithms": ["HS512"], "options": {"require": ["exp"]}}


def without(claims: dict, name: str) -> dict:
    return {k: v for k, v in claims.items() if k != name}


def resigned(claims: dict, signed: dict) -> str:
    """The body of `claims` under the signature made for `signed`."""
    body = forge(claims).rsplit(".", 1)[0]
    return body + "." + forge(signed).rsplit(".", 1)[1]


# Each case differs from a valid token for alice (claims c, record r) in one
# point only.
FORGED = {
    "other-key": lambda c, r: forge(c, key=OTHER_KEY),
    "hs256": lambda c, r: forge(c, alg="HS256"),
    "none-alg": lambda c, r: real_jwt.encode(c, None, algorithm="none"),
    "no-exp": lambda c, r: forge(without(c, "exp")),
    "expired": lambda c, r: forge({**c, "exp": int(time.time()) - 60}),
    "truncated": lambda c, r: forge(c)[:-6],
    "signature-of-other-claims": lambda c, r: resigned({**c, "exp": c["exp"] + 1}, c),
    "no-pass": lambda c, r: forge(without(c, "pass")),
    "pass-under-other-key": lambda c, r: forge(
        {**c, "pass": fingerprint(OTHER_KEY, r.hashed_passwd)}
    ),
    "pass-is-the-stored-hash": lambda c, r: forge({**c, "pass": r.hashed_passwd}),
    "pass-prefix": lambda c, r: forge({**c, "pass": c["pass"][:64]}),
    "pass-with-extra": lambda c, r: forge({**c, "pass": c["pass"] + "0"}),
    "pass-upper-case": lambda c, r: forge({**c, "pass": c["pass"].upper()}),
    "pass-number": lambda c, r: forge({**c, "pass": 12345}),
    "pass-list": lambda c, r: forge({**c, "pass": [c["pass"]]}),
    "pass-lone-surrogate": lambda c, r: forge({**c, "pass": "\ud800" + c["pass"][1:]}),
    "id-of-another-user": lambda c, r: forge({**c, "id": "bob"}),
    "garbage": lambda c, r: "not.a.token",
}

NO_ID = {
    "no-id": lambda c, r: forge(without(c, "id")),
    "empty-id": lambda c, r: forge({**c, "id": ""}),
}


class TestRefusals:
    def test_forged_control_token_is_accepted(self, local, alice):
        assert parse(local, forge(valid_claims(alice))) is alice

    @pytest.mark.parametrize("case", FORGED)
    def test_token_is_refused(self, local, users, alice, case):
        users.add("bob", "bob's password")
        assert refused(parse(local, FORGED[case](valid_claims(alice), alice)))

    @pytest.mark.parametrize("user_id", ["absent", "", None, 0, False, [], {}])
    def test_absent_or_false_id_is_refused_without_loading(self, local, store, alice, user_id):
        claims = valid_claims(alice)
        claims = without(claims, "id") if user_id == "absent" else {**claims, "id": user_id}
        assert refused(parse(local, forge(claims)))
        assert store.loads == []


class TestPayload:
    def test_token_entry_is_removed_and_others_kept(self, local, alice, token):
        payload = {"state": "/home", "token": token, "x": 1}
        assert local.parse_password_reset_token(payload) is alice
        assert payload == {"state": "/home", "x": 1}

    @pytest.mark.parametrize(
        "payload, left",
        [({"x": 1}, {"x": 1}), ({}, {}), ({"token": "", "x": 1}, {"x": 1}), ({"token": None}, {})],
        ids=["no-token", "empty-payload", "empty-token", "none-token"],
    )
    def test_missing_or_false_token_answers_empty_text(self, local, store, payload, left):
        assert refused(local.parse_password_reset_token(payload))
        assert payload == left
        assert store.loads == []

    @pytest.mark.parametrize("kind", ["bytes", "int", "list"])
    def test_token_that_is_not_text_raises_attribute_error(self, local, token, kind):
        bad = {"bytes": token.encode(), "int": 12345, "list": [token]}[kind]
        payload = {"token": bad}
        with pytest.raises(AttributeError):
            local.parse_password_reset_token(payload)
        assert payload == {}


class TestDefaultsAndFailures:
    @pytest.fixture
    def bare(self):
        """A deployment that set its key but not its user store."""

        class Bare(authenticator.LocalAuthenticator):
            key = KEY

        return Bare

    def test_default_user_engine_raises_on_issue(self, bare):
        with pytest.raises(AttributeError):
            bare.get_password_reset_token("alice")

    @pytest.mark.parametrize(
        "case", ["garbage", "truncated", "other-key", "hs256", "expired", "no-exp", *NO_ID]
    )
    def test_default_user_engine_refuses_before_loading(self, bare, alice, case):
        bad = {**FORGED, **NO_ID}[case](valid_claims(alice), alice)
        assert refused(parse(bare, bad))

    def test_default_user_engine_raises_once_a_user_must_be_loaded(self, bare, alice):
        with pytest.raises(AttributeError):
            parse(bare, forge(valid_claims(alice)))

    def test_store_exceptions_propagate(self, local, alice):
        class StoreDown(Exception):
            pass

        def load(**kwargs):
            raise StoreDown

        local.user_engine = types.SimpleNamespace(load=load)
        with pytest.raises(StoreDown):
            local.get_password_reset_token("alice")
        with pytest.raises(StoreDown):
            parse(local, forge(valid_claims(alice)))

    def test_hash_of_another_type_on_parse_raises_type_error(self, local, alice, token):
        alice.hashed_passwd = None
        with pytest.raises(TypeError):
            parse(local, token)

    @pytest.mark.parametrize("is_token_error", [True, False])
    def test_only_token_errors_of_the_modules_jwt_are_refusals(
        self, local, token, monkeypatch, is_token_error
    ):
        class TokenError(Exception):
            pass

        class Other(Exception):
            pass

        def decode(*args, **kwargs):
            raise TokenError if is_token_error else Other

        monkeypatch.setattr(
            authenticator, "jwt", types.SimpleNamespace(decode=decode, PyJWTError=TokenError)
        )
        if is_token_error:
            assert refused(parse(local, token))
        else:
            with pytest.raises(Other):
                parse(local, token)


class TestEmptyKey:
    @pytest.fixture(params=["default", "empty-bytes"])
    def unkeyed(self, request, users, monkeypatch):
        """LocalAuthenticator itself, with a user store but its default empty
        key (or an empty bytes key)."""
        cls = authenticator.LocalAuthenticator
        monkeypatch.setattr(cls, "user_engine", users)
        if request.param == "empty-bytes":
            monkeypatch.setattr(cls, "key", b"")
        return cls

    def test_issuing_raises_invalid_key_error(self, unkeyed):
        with pytest.raises(real_jwt.InvalidKeyError):
            unkeyed.get_password_reset_token("alice")

    def test_token_signed_with_the_empty_key_is_refused(self, unkeyed, alice):
        claims = valid_claims(alice, key=unkeyed.key)
        assert refused(parse(unkeyed, forge(claims, key=unkeyed.key)))
