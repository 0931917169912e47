"""The objects that reach the module, built from the fuzzer's bytes.

A fuzz target draws every choice from an atheris FuzzedDataProvider through a
`Draw`, and builds with it the inputs of one call: the payload mapping and its
entries, the signing key and the other settings of the deployment's class, the
token texts, the user store and its records, the clock and `jwt`. The same
bytes build the same objects again, once for the module and once for the twin
(tests/twin.py), each run with its own log (helpers.Log): every call that
reaches an object of this file is noted there, every object handed over or
handed back is witnessed (its reference count is compared once the run is
over), and `describe` turns an answer into plain data in which a witnessed
object stands for itself by its place in the log.

A `Draw` may hold one of the suite's cases (cases.py): a builder whose
setting the case names builds the case's value, and where a choice would
make the call an odd one the builders take the usual sign-in instead, so
that a case's input alone runs the case as the suite's test does.
"""

from __future__ import annotations

import math
import re
import sys
from collections.abc import Mapping
from pathlib import Path

import jwt as real_jwt

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

from helpers import KEY, OTHER_KEY, TOKEN_NAME, form, prepared_key  # noqa: E402

# An object's address in its repr, which differs between the two runs.
ADDRESS = re.compile(r" at 0x[0-9a-fA-F]+")

# The clock reading of the stand-in clocks, and the real time against which
# PyJWT checks the expiry of the tokens built here: a token "for now" expires
# an hour later, one "expired" did a minute ago, far from either edge.
TIMESTAMP = 1_700_000_000.25


class Draw:
    """Choices taken from the fuzzer's bytes; once they are used up, every
    choice is the first option, so that a short input still builds."""

    def __init__(self, provider, case=None) -> None:
        self.provider = provider
        # The suite's case that the input names (cases.py), or {}.
        self.case = case or {}

    def index(self, count: int) -> int:
        if count <= 1 or self.provider.remaining_bytes() == 0:
            return 0
        return self.provider.ConsumeIntInRange(0, count - 1)

    def pick(self, options):
        return options[self.index(len(options))]

    def chance(self) -> bool:
        return self.index(2) == 1

    def text(self, longest: int = 24) -> str:
        if self.provider.remaining_bytes() == 0:
            return ""
        return self.provider.ConsumeUnicodeNoSurrogates(self.index(longest + 1))

    def raw_text(self, longest: int = 24) -> str:
        """A text that may hold lone surrogates, which have no UTF-8 form."""
        if self.provider.remaining_bytes() == 0:
            return ""
        return self.provider.ConsumeUnicode(self.index(longest + 1))

    def data(self, longest: int = 24) -> bytes:
        if self.provider.remaining_bytes() == 0:
            return b""
        return self.provider.ConsumeBytes(self.index(longest + 1))

    def integer(self) -> int:
        if self.provider.remaining_bytes() == 0:
            return 0
        return self.provider.ConsumeIntInRange(-(2**70), 2**70)


class Noted:
    """The log as the suite's own stand-ins (tables.py) see it:
    they note the objects they are handed, which are noted here by their
    repr, so that the module's log holds no reference to an object whose
    reference count the twin's run compares."""

    def __init__(self, log) -> None:
        self._log = log

    def note(self, *event):
        self._log.note(*(ADDRESS.sub("", repr(part)) for part in event))


class FuzzError(Exception):
    """What the stand-ins raise when they are told to fail."""


class FuzzLookupError(KeyError):
    pass


class FuzzJWTError(real_jwt.PyJWTError):
    pass


class Text(str):
    """A text of a str subclass whose truth test and encoding are logged."""

    log = None

    def __len__(self):
        if Text.log is not None:
            Text.log.note("len", str(self))
        return super().__len__()

    def encode(self, *args, **kwargs):
        if Text.log is not None:
            Text.log.note("encode", str(self))
        return super().encode(*args, **kwargs)


class PlainText(str):
    pass


class Data(bytes):
    pass


class Docstring(str):
    """A docstring that a target answers, compared as one
    (helpers.DELIBERATE_DIFFERENCES)."""


class Number(int):
    def __add__(self, other):
        return Number(int(self) + int(other) + 1)

    __radd__ = __add__


class Falsy:
    """An object that is false, or whose truth test raises."""

    def __init__(self, raises: bool) -> None:
        self.raises = raises

    def __repr__(self):
        return f"Falsy({self.raises})"

    def __bool__(self):
        if self.raises:
            raise FuzzError("truth test")
        return False


class Unencodable:
    """A value that JSON cannot encode."""

    def __repr__(self):
        return "<unencodable>"


def plain_values(draw: Draw, log):
    """One of the values that entries, claims and record attributes take."""
    kind = draw.index(16)
    if kind == 0:
        return draw.text()
    if kind == 1:
        return "alice"
    if kind == 2:
        return ""
    if kind == 3:
        return None
    if kind == 4:
        return Text(draw.text() or "alice")
    if kind == 5:
        return PlainText(draw.text())
    if kind == 6:
        return draw.data()
    if kind == 7:
        return Data(draw.data())
    if kind == 8:
        return draw.integer()
    if kind == 9:
        return draw.pick([0, 1, True, False, 0.0, -0.5, math.nan])
    if kind == 10:
        return draw.raw_text()
    if kind == 11:
        return "x" * draw.pick([10_000, 1_000_000])
    if kind == 12:
        return Falsy(draw.chance())
    if kind == 13:
        return [draw.text()]
    if kind == 14:
        return {"nested": draw.text()}
    return Unencodable()


# The names that the operations and the user store read of a mapping: of a
# payload, a record's display data, the claims and the token information.
ENTRY_NAMES = ["name", "hashed_passwd", "_unknown", "token", "username", "password", "state",
               "user_id", "token_info", "id", "pass", "exp"]


def entry_key(draw: Draw):
    """A key of a built mapping: a name that an operation reads, the same of a
    str subclass, any text, or no text at all."""
    kind = draw.index(4)
    if kind == 0:
        return draw.pick(ENTRY_NAMES)
    if kind == 1:
        return draw.text(8)
    if kind == 2:
        return PlainText(draw.pick(ENTRY_NAMES))
    return draw.pick([0, -1, None, b"name", (1, 2)])


def built_entries(draw: Draw, log, depth: int = 0) -> dict:
    """A dict of any size, none to 16 entries, each key drawn by entry_key
    and each value by plain_values or, two levels deep at most, a built
    mapping itself (display data's "_unknown", say)."""
    entries = {}
    for _ in range(draw.index(17)):
        key = entry_key(draw)
        if depth < 2 and draw.index(4) == 0:
            entries[key] = mapping_of(draw, log, built_entries(draw, log, depth + 1), "Nested")
        else:
            entries[key] = plain_values(draw, log)
    return entries


# ---------------------------------------------------------------------------
# Keys
# ---------------------------------------------------------------------------


def signing_key(draw: Draw):
    """The class setting `key`: the test key as text or bytes, of a subclass,
    another key, empty, huge, short, or no text at all."""
    return draw.pick([
        lambda: KEY, lambda: KEY.encode(), lambda: PlainText(KEY), lambda: Data(KEY.encode()),
        lambda: OTHER_KEY, lambda: "", lambda: b"", lambda: PlainText(""), lambda: Data(b""),
        lambda: KEY * 2000, lambda: "k", lambda: "ķėŷ-" + KEY, lambda: "\udc80" + KEY,
        lambda: 7, lambda: None, lambda: [KEY], lambda: draw.text(80), lambda: draw.data(80),
    ])()


# ---------------------------------------------------------------------------
# Tokens
# ---------------------------------------------------------------------------

TOKEN_KINDS = ["callback", "reset"]


def valid_claims(draw: Draw, kind: str, now: int, stored_hash, key):
    from twin import password_fingerprint

    exp = draw.pick([now + 3600, now - 60, None, "soon", now + 3600.5, 10**30])
    if kind == "callback":
        claims = {"user_id": draw.pick(["alice", "", None, draw.text(), 7]),
                  "name": draw.pick([TOKEN_NAME, "other_token", "", 0, None]),
                  "exp": exp,
                  "token_info": draw.pick([lambda: {"a": 1}, lambda: {}, lambda: None, lambda: [1, 2],
                                           lambda: "info", lambda: built_entries(draw, None)])(),
                  "state": draw.pick(["/s", "", None, draw.text()])}
    else:
        try:
            fingerprint = password_fingerprint(key, stored_hash)
        except Exception:  # noqa: BLE001 - an unusable key or hash: any text will do
            fingerprint = "f" * 128
        claims = {"id": draw.pick(["alice", "", None, draw.text(), 7]),
                  "pass": draw.pick([fingerprint, fingerprint.upper(), "", None, 5,
                                     fingerprint[:-1], fingerprint + "0", draw.text()]),
                  "exp": exp}
    for _ in range(draw.index(3)):
        name = draw.pick(list(claims) + ["extra"])
        if draw.chance():
            claims.pop(name, None)
        else:
            claims[name] = plain_values(draw, None)
    return {name: value for name, value in claims.items() if value is not None or draw.chance()}


def signed(claims, key, algorithm="HS512", headers=None) -> str:
    try:
        return real_jwt.encode(claims, prepared_key(key, algorithm), algorithm=algorithm, headers=headers)
    except Exception:  # noqa: BLE001 - claims or a key that PyJWT refuses
        return "refused.by.pyjwt"


def token_text(draw: Draw, now: int, stored_hash="stored-hash", kind=None):
    """A token text: a valid token of either kind (or of `kind`), one with its
    header, claims or signature changed, one signed under another key or
    algorithm, or junk."""
    kind = kind or draw.pick(TOKEN_KINDS)
    claims = valid_claims(draw, kind, now, stored_hash, KEY)
    how = draw.index(10)
    if how == 0:
        return signed(claims, KEY)
    if how == 1:
        return signed(claims, draw.pick([OTHER_KEY, KEY + "x", KEY.upper()]))
    if how == 2:
        return signed(claims, KEY, algorithm=draw.pick(["HS256", "HS384", "none"]))
    if how == 3:
        return signed(claims, KEY, headers=draw.pick([{"alg": "none"}, {"typ": 7}, {"kid": "x"}]))
    token = signed(claims, KEY)
    parts = token.split(".")
    if how == 4:
        # One character of one part changed, dropped or added.
        part = draw.index(len(parts))
        text = parts[part]
        where = draw.index(len(text) + 1)
        replacement = draw.pick(["", "A", "-", "_", "=", ".", "é", draw.text(2)])
        parts[part] = text[:where] + replacement + text[where + draw.index(2):]
        return ".".join(parts)
    if how == 5:
        return ".".join(parts[:draw.index(len(parts))])
    if how == 6:
        return token + draw.pick([".", "..x", " ", "\n", "\udc80"])
    if how == 7:
        return draw.raw_text(80)
    if how == 8:
        return ".".join([draw.text(12), draw.text(40), draw.text(12)])
    return draw.pick(["", "a.b.c", "..", "header.claims.signature", token.encode()])


# ---------------------------------------------------------------------------
# Payloads
# ---------------------------------------------------------------------------


class LoggingDict(dict):
    """A dict subclass whose pop and get are logged, and whose pop may take
    another default, answer something else, raise, or change the mapping."""

    def __init__(self, log, behaviour, entries) -> None:
        super().__init__(entries)
        self._log = log
        self._behaviour = behaviour

    def pop(self, key, *default):
        self._log.note("pop", repr(key), repr(default))
        behaviour = self._behaviour
        if behaviour == "raises":
            raise FuzzError("pop " + str(key))
        if behaviour == "raises KeyError":
            raise FuzzLookupError(key)
        if behaviour == "ignores default":
            return super().pop(key)
        if behaviour == "answers other":
            super().pop(key, None)
            return "other"
        if behaviour == "adds an entry":
            self["added-" + str(key)] = key
        if behaviour == "clears":
            self.clear()
            return default[0] if default else None
        if behaviour == "second pop raises" and len(self._log) > 1:
            raise FuzzError("second pop")
        return super().pop(key, *default)

    def get(self, key, default=None):
        self._log.note("get", repr(key), repr(default))
        return super().get(key, default)


class PopOnly:
    """A mapping that is no dict: only a logged pop."""

    def __repr__(self):
        return f"PopOnly({self.entries!r})"

    def __init__(self, log, entries) -> None:
        self._log = log
        self.entries = dict(entries)

    def pop(self, key, default=None):
        self._log.note("PopOnly.pop", repr(key), repr(default))
        return self.entries.pop(key, default)


POP_BEHAVIOURS = ["plain", "raises", "raises KeyError", "ignores default", "answers other",
                  "adds an entry", "clears", "second pop raises"]


def entries_of(draw: Draw, log, names, now, stored_hash="stored-hash", token_kind=None):
    """The entries of a payload: each of `names` present or not, with a value
    of the usual kind or an odd one, and any number of entries of other
    names. Under a case of the suite: the usual form, or a token of
    `token_kind`."""
    if draw.case:
        usual = form()
        return {name: token_text(draw, now, stored_hash, token_kind) if name == "token"
                else usual[name] for name in names}
    entries = {}
    for name in names:
        choice = draw.index(4)
        if choice == 0:
            continue
        if name == "token" and choice < 3:
            entries[name] = token_text(draw, now, stored_hash)
        elif choice < 3:
            entries[name] = draw.pick(["alice", "secret", "/after", Text("alice")])
        else:
            entries[name] = plain_values(draw, log)
    for _ in range(draw.index(9)):
        if draw.chance():
            entries[draw.pick(["extra", "Token", "user_name", draw.text(6)])] = draw.text()
        else:
            entries[entry_key(draw)] = plain_values(draw, log)
    return entries


def mapping_of(draw: Draw, log, entries, name: str):
    """The entries in a dict, a dict subclass of the given name, one whose pop
    misbehaves, or a mapping that is no dict."""
    kind = draw.index(5)
    if kind <= 1:
        return dict(entries)
    if kind == 2:
        return type(name, (dict,), {})(entries)
    if kind == 3:
        return LoggingDict(log, draw.pick(POP_BEHAVIOURS), entries)
    return PopOnly(log, entries)


def witnessed_entries(log, entries):
    """The entries, each value witnessed: handed to an operation inside a
    mapping, it is counted as the mapping is."""
    for value in entries.values():
        log.witness(value)
    return entries


def payload(draw: Draw, log, entries):
    """The caller's mapping: one that mapping_of makes, or no mapping at all."""
    witnessed_entries(log, entries)
    if "payload" in draw.case:
        return log.witness(draw.case["payload"])
    if "mapping type" in draw.case:
        return log.witness(draw.case["mapping type"](entries))
    if draw.index(6) == 5:
        return log.witness(draw.pick([None, [], "username", (("token", "t"),)]))
    return log.witness(mapping_of(draw, log, entries, "Payload"))


def payload_state(value):
    """What the caller sees of its payload after the call."""
    if isinstance(value, dict):
        return sorted((repr(key), repr(item)) for key, item in value.items())
    if isinstance(value, PopOnly):
        return sorted((repr(key), repr(item)) for key, item in value.entries.items())
    if isinstance(value, Mapping):
        return (type(value).__name__, sorted((repr(key), repr(item)) for key, item in value.items()))
    return ADDRESS.sub("", repr(value))


# ---------------------------------------------------------------------------
# User stores and records
# ---------------------------------------------------------------------------


def make_record(draw: Draw, log, name):
    """A user record with any number of attributes besides its name and stored
    hash, whose attributes answer odd values, raise, or change the record's
    class while they are read, and whose display data is one of a few odd
    shapes or a mapping of any size and content."""
    attributes = {}
    for _ in range(draw.index(5)):
        attribute = draw.pick(["display_name", "email", "groups", "is_active", draw.text(8)])
        if not attribute.startswith("__"):
            attributes[attribute] = log.witness(plain_values(draw, log))
    if draw.index(4) == 3:
        record_name = plain_values(draw, log)
    else:
        record_name = draw.pick([name, "alice", PlainText("alice"), "", 7, Unencodable(), None,
                                 draw.text(), "bob"])
    if "stored hash" in draw.case:
        stored_hash = draw.case["stored hash"]
    elif draw.index(4) == 3:
        stored_hash = plain_values(draw, log)
    else:
        stored_hash = draw.pick(["stored-hash", b"stored-hash", "", b"", PlainText("stored-hash"),
                                 Data(b"stored-hash"), 7, None, "\udc80", draw.text(), draw.data()])
    display = draw.index(9)

    def display_data(self):
        log.note("record.get_display_data")
        if display == 8:
            entries = built_entries(draw, log)
            if draw.chance():
                entries["hashed_passwd"] = stored_hash
            return log.witness(mapping_of(draw, log, witnessed_entries(log, entries), "Profile"))
        if display == 0:
            return log.witness({"name": "alice", "hashed_passwd": stored_hash,
                                "_unknown": {"team": "blue"}})
        if display == 1:
            return log.witness({"name": "alice"})
        if display == 2:
            return log.witness({"_unknown": draw.pick([None, [1], "x", {"hashed_passwd": 1}])})
        if display == 3:
            return log.witness(LoggingDict(log, draw.pick(POP_BEHAVIOURS),
                                           {"_unknown": {"a": 1}, "hashed_passwd": "h"}))
        if display == 4:
            return None
        if display == 5:
            raise FuzzError("get_display_data")
        if display == 6:
            return log.witness(type("Profile", (dict,), {})({"hashed_passwd": "h", "n": 1}))
        return log.witness(PopOnly(log, {"_unknown": {}}))

    def reader(attribute, value, how):
        def read(self):
            log.note("record." + attribute)
            if how == 1:
                raise FuzzError(attribute)
            if how == 2:
                # The record turns into one of another class while it is read.
                self.__class__ = Other
            return value

        return property(read)

    for attribute, value in (("name", record_name), ("hashed_passwd", stored_hash)):
        how = draw.index(5)
        if how == 4:
            continue  # the record lacks it
        attributes[attribute] = reader(attribute, log.witness(value), min(how, 2) if how < 3 else 0)
    attributes["get_display_data"] = display_data
    truth = draw.index(6)
    if truth == 5:
        attributes["__bool__"] = lambda self: (_ for _ in ()).throw(FuzzError("record truth"))
    elif truth == 4:
        attributes["__bool__"] = lambda self: False
    Other = type("OtherRecord", (), {"name": "changed", "hashed_passwd": b"changed",
                                     "get_display_data": lambda self: {"changed": True}})
    record_class = type("Record", (), attributes)
    return log.witness(record_class()), stored_hash


def make_store(draw: Draw, log, holder):
    """The deployment's user_engine: a class whose load and validate_htpasswd
    answer odd values, raise, or change the deployment's class mid-call, or
    something that lacks them. `holder` is a one-item list that will hold the
    deployment's class. Under a case of the suite, the case's store."""
    if "engine kind" in draw.case:
        from tables import make_engine

        return log.witness(make_engine(draw.case["engine kind"], Noted(log))), "stored-hash"
    if "engine" in draw.case:
        return log.witness(draw.case["engine"]), "stored-hash"
    load_kind = draw.index(9)
    check_kind = draw.index(8)
    record, stored_hash = make_record(draw, log, "alice")
    change = draw.index(6)

    def changed_mid_call():
        cls = holder[0]
        if change == 1:
            cls.key = OTHER_KEY
        elif change == 2:
            cls.CALLBACK_TOKEN_LIFETIME = "later"
        elif change == 3:
            cls.user_engine = object
        elif change == 4:
            cls.CALLBACK_TOKEN_NAME = "renamed"
            cls.PASSWORD_TOKEN_LIFETIME = -10**6

    def load(store, *args, **kwargs):
        log.note("load", repr(args), repr(sorted(kwargs.items(), key=repr)))
        changed_mid_call()
        if load_kind <= 2:
            return record
        if load_kind == 3:
            return None
        if load_kind == 4:
            return draw.pick([0, "", [], Falsy(False), Falsy(True)])
        if load_kind == 5:
            raise FuzzError("load")
        if load_kind == 6:
            return draw.pick(["alice", 7, b"record"])
        if load_kind == 7:
            raise FuzzLookupError(kwargs.get("name"))
        return record

    def validate(store, password, hashed):
        log.note("validate_htpasswd", repr(password), repr(hashed))
        if check_kind <= 2:
            return True
        if check_kind == 3:
            return False
        if check_kind == 4:
            return draw.pick([1, 0, "", "yes", None, Falsy(True), Falsy(False)])
        if check_kind == 5:
            raise FuzzError("validate_htpasswd")
        if check_kind == 6:
            # The store's class loses its method while the call runs.
            holder[0].user_engine = object
            return True
        return password == "secret"

    how = draw.index(8)
    if how <= 3:
        members = {"load": classmethod(load), "validate_htpasswd": classmethod(validate)}
        store = type("Users", (), members)
    elif how == 4:
        store = type("Users", (), {"load": staticmethod(lambda *a, **k: load(None, *a, **k)),
                                   "validate_htpasswd": staticmethod(
                                       lambda *a: validate(None, *a))})()
    elif how == 5:
        store = type("Users", (), {"load": classmethod(load)})
    elif how == 6:
        store = draw.pick([object, None, 7, type("Users", (), {"load": 5})])
    else:
        class Meta(type):
            def __getattribute__(cls, name):
                if not name.startswith("__"):
                    log.note("store read", name)
                return type.__getattribute__(cls, name)

        store = Meta("Users", (), {"load": classmethod(load),
                                   "validate_htpasswd": classmethod(validate)})
    return log.witness(store), stored_hash


# ---------------------------------------------------------------------------
# Clocks, lifetimes, jwt
# ---------------------------------------------------------------------------


def lifetime(draw: Draw):
    return draw.pick([
        lambda: 15, lambda: 3600, lambda: 14.5, lambda: -0.75, lambda: True, lambda: 10**400,
        lambda: 2**53 + 1, lambda: "15", lambda: None, lambda: Number(15), lambda: math.nan,
        lambda: math.inf, lambda: -math.inf, lambda: 1.7976931348623157e308, lambda: 0.5,
        lambda: draw.integer(), lambda: 0,
    ])()


class Clock:
    """Stands in for `datetime`: now().timestamp() answers a value, or the
    call raises."""

    def __init__(self, log, value, fails) -> None:
        self._log = log
        self._value = value
        self._fails = fails

    def now(self, *args):
        self._log.note("now", repr(args))
        if self._fails == "now":
            raise FuzzError("now")
        return self

    def timestamp(self):
        self._log.note("timestamp")
        if self._fails == "timestamp":
            raise FuzzError("timestamp")
        return self._value


def clock(draw: Draw, log):
    if "timestamp" in draw.case:
        return log.witness(Clock(log, draw.case["timestamp"], None))
    value = draw.pick([TIMESTAMP, 1_700_000_000.5, 1_700_000_001.5, 2.0**60, 0, -1.5,
                       1_700_000_000, math.nan, math.inf, "now", None, Number(5), 10**20])
    return log.witness(Clock(log, value, draw.pick([None, None, None, "now", "timestamp"])))


def key_stand_in(draw: Draw, log):
    """`jwt.Key`: a class whose `load` logs its calls and answers a prepared
    key that tells which key it was made from, refuses the key or fails; or
    None, or a class without `load`."""
    kind = draw.index(6)
    if kind == 4:
        return None
    if kind == 5:
        return type("Key", (), {})

    def load(key, algorithm):
        log.note("Key.load", repr(key), algorithm)
        if kind == 2:
            raise real_jwt.InvalidKeyError("not an HMAC secret")
        if kind == 3:
            raise FuzzError("Key.load")
        return log.witness(("prepared", key))

    return log.witness(type("Key", (), {"load": staticmethod(load)}))


def jwt_stand_in(draw: Draw, log):
    """`jwt`: PyJWT itself, or a module or object whose encode and decode log
    their calls and answer or raise as told, or one that lacks a member; or
    the stand-in of the suite's case, which decodes to the case's claims."""
    if "jwt" in draw.case:
        from tables import make_jwt

        kind, decoded = draw.case["jwt"]
        return log.witness(make_jwt(kind, Noted(log), decoded))
    kind = draw.index(6)
    if kind <= 1:
        return real_jwt
    encoded = draw.pick(["signed", b"signed", 7, None, PlainText("signed")])
    decode_kind = draw.index(7)
    claims = {"user_id": draw.pick(["alice", "", None]), "name": draw.pick([TOKEN_NAME, "x"]),
              "token_info": {"a": 1}, "state": "s", "id": draw.pick(["alice", "", 0]),
              "pass": "f" * 128}
    if draw.chance():
        claims.pop(draw.pick(list(claims)))

    def encode(payload, key, algorithm=None, **kwargs):
        log.note("encode", repr(payload), repr(key), algorithm, sorted(kwargs))
        log.witness(payload)
        if isinstance(payload, dict):
            # Not the name claim: unless the deployment sets it, it is the
            # class's own CALLBACK_TOKEN_NAME, a different long-lived text in
            # the module and in the twin.
            for name, value in payload.items():
                if name != "name":
                    log.witness(value)
        if encoded is None:
            raise FuzzJWTError("cannot encode")
        return log.witness(encoded)

    def decode(data, key, algorithms=None, options=None, **kwargs):
        log.note("decode", repr(data), repr(key), repr(algorithms), repr(options), sorted(kwargs))
        log.witness(data)
        if decode_kind == 0:
            return log.witness(dict(claims))
        if decode_kind == 1:
            raise real_jwt.InvalidSignatureError("bad signature")
        if decode_kind == 2:
            raise FuzzError("decode")
        if decode_kind == 3:
            return log.witness(LoggingDict(log, "plain", claims))
        if decode_kind == 4:
            return draw.pick([None, [], "claims"])
        if decode_kind == 5:
            raise real_jwt.ExpiredSignatureError("expired")
        return real_jwt.decode(data, key, algorithms=algorithms, options=options)

    members = {"encode": encode, "decode": decode, "PyJWTError": real_jwt.PyJWTError,
               "InvalidKeyError": real_jwt.InvalidKeyError}
    if draw.chance():
        members["Key"] = key_stand_in(draw, log)
    if draw.index(8) == 0:
        members.pop(draw.pick(["encode", "decode", "PyJWTError", "InvalidKeyError"]))
    if kind == 2:
        import types

        module = types.ModuleType("jwt")
        module.__dict__.update(members)
        return log.witness(module)
    if kind == 3:
        class Namespace:
            pass

        namespace = Namespace()
        namespace.__dict__.update(members)
        return log.witness(namespace)
    if kind == 4:
        return log.witness(type("JWT", (), {name: staticmethod(member) if callable(member)
                                            and not isinstance(member, type) else member
                                            for name, member in members.items()}))
    return log.witness(type("JWT", (), dict(members, PyJWTError=FuzzJWTError)))


# ---------------------------------------------------------------------------
# The deployment and the answer
# ---------------------------------------------------------------------------


def deployment(draw: Draw, implementation, log, patch, now, *, store=True):
    """Replaces `jwt`, `datetime` and `User` of the implementation as drawn
    and answers the deployment's class, with its stored password hash."""
    from kov_meta_auth.user import User

    patch.setattr(implementation, "jwt", jwt_stand_in(draw, log), raising=False)
    patch.setattr(implementation, "datetime", clock(draw, log), raising=False)
    patch.setattr(implementation, "User", User, raising=False)
    holder = [None]
    case = draw.case
    settings = {"key": log.witness(case["key"] if "key" in case else signing_key(draw))}
    for name in ("CALLBACK_TOKEN_LIFETIME", "PASSWORD_TOKEN_LIFETIME"):
        if "lifetime" in case:
            settings[name] = log.witness(case["lifetime"])
        elif draw.chance():
            settings[name] = log.witness(lifetime(draw))
    if "token name" in case:
        settings["CALLBACK_TOKEN_NAME"] = log.witness(case["token name"])
    elif draw.index(4) == 0:
        settings["CALLBACK_TOKEN_NAME"] = log.witness(draw.pick(
            [PlainText(TOKEN_NAME), "other_token", "", None, 7, Unencodable()]))
    stored_hash = "stored-hash"
    if store:
        settings["user_engine"], stored_hash = make_store(draw, log, holder)
    base = implementation.LocalAuthenticator
    if draw.index(6) == 0:
        base = type("Middle", (base,), {})
    cls = type("Deployed", (base,), settings)
    holder[0] = cls
    return log.witness(cls), stored_hash


def describe(value, log, depth=0):
    """An answer as plain data that compares between the two runs: witnessed
    objects by their place in the log, texts and numbers by type and repr,
    containers by their items."""
    for index, witnessed in enumerate(log.witnessed):
        if value is witnessed:
            return ("witnessed", index, type(value).__name__)
    if type(value) is Docstring:
        return ("docstring", str(value))
    if depth > 4:
        return ("deep", type(value).__name__)
    if isinstance(value, (tuple, list)):
        return (type(value).__name__, [describe(item, log, depth + 1) for item in value])
    if isinstance(value, dict):
        return (type(value).__name__, [(describe(key, log, depth + 1), describe(item, log, depth + 1))
                                       for key, item in value.items()])
    return (type(value).__name__, ADDRESS.sub("", repr(value)))


def token_info(draw: Draw, log):
    if "token info" in draw.case:
        return log.witness(draw.case["token info"])
    return log.witness(draw.pick([
        lambda: {"scope": "all"}, lambda: {}, lambda: None, lambda: [1, 2],
        lambda: type("Info", (dict,), {})(a=1), lambda: {"x": Unencodable()},
        lambda: {"t": draw.text()}, lambda: "info",
        lambda: mapping_of(draw, log, built_entries(draw, log), "Info"),
    ])())


def arrange(draw: Draw, names, values):
    """The arguments of a call in one of the ways that bind them all: the
    first few positional, the rest by keyword in any order."""
    positional = draw.index(len(names) + 1)
    keywords = list(zip(names[positional:], values[positional:]))
    if len(keywords) > 1 and draw.chance():
        keywords.reverse()
    return list(values[:positional]), dict(keywords)
