"""The tables of cases that the tests run and that the fuzz targets' seeds
are made from (tests/fuzz/cases.py), with the stand-ins that the cases hold
or that build them: the user stores and `jwt` modules of the differential
tests (test_twin_differential.py), which log every call they get, the odd
lifetimes, clock readings, token names and fingerprint inputs; the payloads,
token information, user stores and lifetimes of the bad-input tests
(test_bad_input.py); and the operations' declarations and wrong calls of the
operation tests (test_operations.py)."""

from __future__ import annotations

import ast
import collections
import datetime as real_datetime
import functools
import inspect
import math
import types
from collections.abc import Mapping, MutableMapping
from decimal import Decimal
from pathlib import Path

import jwt as real_jwt
import pytest

import twin
from authenticator import Authenticator, LocalAuthenticator
from helpers import KEY, PASSWORD


# --- stand-ins and cases of the differential tests --------------------------------


TIMESTAMP = 1_700_000_000.25


class LoggedRecord:
    """A user record whose attribute reads are logged."""

    def __init__(self, log, name):
        self._log = log
        self._name = name

    @property
    def name(self):
        self._log.note("record.name")
        return self._name

    @property
    def hashed_passwd(self):
        self._log.note("record.hashed_passwd")
        return "stored-hash"

    def get_display_data(self):
        self._log.note("record.get_display_data")
        return {"name": self._name, "hashed_passwd": "stored-hash", "_unknown": {"team": "blue"}}


class LoggingMeta(type):
    """A metaclass whose __getattribute__ logs every read on its classes."""

    def __getattribute__(cls, name):
        if not name.startswith("__"):
            type.__getattribute__(cls, "_log").note("read", name)
        return type.__getattribute__(cls, name)


class MethodsMeta(type):
    """A metaclass that itself provides `load` and `validate_htpasswd`."""

    def load(cls, name):
        cls._log.note("meta load", name)
        return LoggedRecord(cls._log, name)

    def validate_htpasswd(cls, password, hashed):
        cls._log.note("meta validate", password, hashed)
        return True


def make_engine(kind, log):
    """A user class (or object) of the given kind, logging its calls."""

    def load(*args, **kwargs):
        log.note("load", args[1:] if args and isinstance(args[0], type) else args, kwargs)
        return LoggedRecord(log, kwargs.get("name"))

    def validate(*args):
        log.note("validate", args[-2:])
        return True

    def plain_load(name):
        log.note("load", (), {"name": name})
        return LoggedRecord(log, name)

    def plain_validate(password, hashed):
        log.note("validate", (password, hashed))
        return True

    if kind == "classmethod":
        return type("Users", (), {"load": classmethod(load), "validate_htpasswd": classmethod(validate)})
    if kind == "inherited classmethod":
        base = type("Base", (), {"load": classmethod(load), "validate_htpasswd": classmethod(validate)})
        return type("Users", (base,), {})
    if kind == "staticmethod":
        return type("Users", (), {"load": staticmethod(plain_load),
                                  "validate_htpasswd": staticmethod(plain_validate)})
    if kind == "plain function":
        return type("Users", (), {"load": plain_load, "validate_htpasswd": plain_validate})
    if kind == "instance":
        users = type("Users", (), {"load": classmethod(load), "validate_htpasswd": classmethod(validate)})
        return users()
    if kind == "instance attribute":
        users = type("Users", (), {})()
        users.load = plain_load
        users.validate_htpasswd = plain_validate
        return users
    if kind == "partial":
        return type("Users", (), {"load": functools.partial(plain_load),
                                  "validate_htpasswd": functools.partial(plain_validate)})
    if kind == "classmethod of a partial":
        return type("Users", (), {"load": classmethod(functools.partial(load)),
                                  "validate_htpasswd": classmethod(functools.partial(validate))})
    if kind == "metaclass __getattribute__":
        return LoggingMeta("Users", (), {"_log": log, "load": classmethod(load),
                                         "validate_htpasswd": classmethod(validate)})
    if kind == "metaclass methods":
        return MethodsMeta("Users", (), {"_log": log})
    if kind == "no load":
        return object
    raise AssertionError(kind)


ENGINES = [
    "classmethod", "inherited classmethod", "staticmethod", "plain function", "instance",
    "instance attribute", "partial", "classmethod of a partial", "metaclass __getattribute__",
    "metaclass methods", "no load",
]


def make_jwt(kind, log, claims=None):
    """A `jwt` of the given kind whose encode and decode log their calls."""

    def encode(payload, key, algorithm=None):
        log.note("encode", dict(payload), key, algorithm)
        return "signed"

    def decode(data, key, algorithms=None, options=None):
        log.note("decode", data, key, algorithms, options)
        if claims is None:
            raise real_jwt.InvalidSignatureError("bad signature")
        return dict(claims)

    members = {"encode": encode, "decode": decode, "PyJWTError": real_jwt.PyJWTError,
               "InvalidKeyError": real_jwt.InvalidKeyError}
    if kind == "module":
        module = types.ModuleType("jwt")
        module.__dict__.update(members)
        return module
    if kind == "object":
        return types.SimpleNamespace(**members)
    if kind == "module subclass":
        class LoggingModule(types.ModuleType):
            def __getattribute__(self, name):
                if not name.startswith("__"):
                    log.note("jwt read", name)
                return super().__getattribute__(name)

        module = LoggingModule("jwt")
        module.__dict__.update(members)
        return module
    if kind == "module __getattr__":
        module = types.ModuleType("jwt")
        module.PyJWTError = real_jwt.PyJWTError
        module.InvalidKeyError = real_jwt.InvalidKeyError

        def lazy(name):
            log.note("jwt __getattr__", name)
            if name in members:
                return members[name]
            raise AttributeError(name)

        module.__getattr__ = lazy
        return module
    if kind == "bare module":
        return types.ModuleType.__new__(types.ModuleType)
    raise AssertionError(kind)


JWTS = ["module", "object", "module subclass", "module __getattr__", "bare module"]


# The claims of a callback token that the `jwt` stand-ins decode.
CALLBACK_CLAIMS = {"user_id": "alice", "name": "kov_callback_token", "token_info": {"a": 1}, "state": "s"}


def make_key_class(kind, log):
    """A `jwt.Key` of the given kind whose `load` logs its calls and answers
    a value that tells which key it prepared."""

    def load(key, algorithm):
        log.note("Key.load", key, algorithm)
        if kind == "refusing":
            raise real_jwt.InvalidKeyError("not an HMAC secret")
        if kind == "failing":
            raise RuntimeError("Key.load failed")
        return ("prepared", key)

    if kind in ("staticmethod", "refusing", "failing"):
        return type("Key", (), {"load": staticmethod(load)})
    if kind == "classmethod":
        return type("Key", (), {"load": classmethod(lambda cls, key, algorithm: load(key, algorithm))})
    if kind == "object":
        return types.SimpleNamespace(load=load)
    if kind == "without load":
        return type("Key", (), {})
    if kind == "load is None":
        return type("Key", (), {"load": None})
    if kind == "None":
        return None
    raise AssertionError(kind)


KEY_CLASSES = ["staticmethod", "classmethod", "object", "without load", "load is None", "None",
               "refusing", "failing"]


class IntWithAdd(int):
    def __add__(self, other):
        return 100

    def __radd__(self, other):
        return 200


class FloatWithRadd(float):
    def __radd__(self, other):
        return 300.5


LIFETIMES = [
    pytest.param(15, id="int"),
    pytest.param(14.5, id="float"),
    pytest.param(-0.75, id="negative float"),
    pytest.param(True, id="bool"),
    pytest.param(10**400, id="huge int"),
    pytest.param(2**53 + 1, id="int beyond float precision"),
    pytest.param("15", id="text"),
    pytest.param(None, id="None"),
    pytest.param(IntWithAdd(15), id="int subclass with __add__ and __radd__"),
    pytest.param(FloatWithRadd(15.0), id="float subclass with __radd__"),
    pytest.param(math.nan, id="NaN"),
    pytest.param(math.inf, id="infinity"),
    pytest.param(-math.inf, id="minus infinity"),
    pytest.param(1.7976931348623157e308, id="largest float"),
]


# Clock readings at the rounding's edges: a quarter, a half to even below and
# above, a float whose sum with a lifetime rounds away.
TIMESTAMPS = [TIMESTAMP, 1_700_000_000.5, 1_700_000_001.5, 2**60 + 0.0]


class NeverEqual(str):
    def __ne__(self, other):
        return True


CLAIMED_NAMES = [
    "kov_callback_token", "kov_callback_tokem", "kov_callback", "", "ĸov_callback_token",
    NeverEqual("kov_callback_token"), 7, None,
]
EXPECTED_NAMES = ["kov_callback_token", NeverEqual("kov_callback_token")]


class HashRecord:
    def __init__(self, hashed_passwd):
        self.name = "alice"
        self.hashed_passwd = hashed_passwd


FINGERPRINT_REFUSALS = [
    pytest.param(KEY, None, id="no stored hash"),
    pytest.param(KEY, bytearray(b"stored-hash"), id="bytearray stored hash"),
    pytest.param(7, "stored-hash", id="int key"),
    pytest.param(bytearray(KEY.encode()), "stored-hash", id="bytearray key"),
]


# An unknown keyword of an operation, after the arguments the operation
# needs: one far from every parameter, two close to one, and close ones that
# hold a line break or a quote, which 3.13 and later suggest a parameter for
# all the same.
UNKNOWN_KEYWORDS = [
    ("parse_callback", ({},), "extra"),
    ("parse_callback", ({},), "ls"),
    ("parse_callback", ({},), "payloads"),
    ("parse_callback", ({},), "payload\n"),
    ("refresh", ("alice", {}), "user_\n"),
    ("refresh", ("alice", {}), "token_info'"),
]


# --- bad input: payloads, token information, user stores, lifetimes ---------------


class MappingWithoutPop(Mapping):
    def __init__(self, data):
        self.data = dict(data)

    def __getitem__(self, key):
        return self.data[key]

    def __iter__(self):
        return iter(self.data)

    def __len__(self):
        return len(self.data)


class PopNotCallable:
    pop = 3


class PopOfOneArgument:
    def pop(self, key):
        return None


ENTRIES = {"username": "alice", "password": PASSWORD, "token": "a.b.c", "keep": 1}
NOT_MAPPINGS = [
    pytest.param(None, id="None"),
    pytest.param(42, id="int"),
    pytest.param(4.2, id="float"),
    pytest.param("username=alice&token=a.b.c", id="str"),
    pytest.param(b"token", id="bytes"),
    pytest.param(["username", "token"], id="list"),
    pytest.param(("username", "token"), id="tuple"),
    pytest.param({"username", "token"}, id="set"),
    pytest.param(range(3), id="range"),
    pytest.param(types.MappingProxyType(dict(ENTRIES)), id="mappingproxy"),
    pytest.param(MappingWithoutPop(ENTRIES), id="mapping-without-pop"),
    pytest.param(PopNotCallable(), id="pop-not-callable"),
    pytest.param(PopOfOneArgument(), id="pop-of-one-argument"),
]


class Store(MutableMapping):
    """A mutable mapping that is not a dict; `pop` comes from the ABC."""

    def __init__(self, data):
        self.data = dict(data)

    def __getitem__(self, key):
        return self.data[key]

    def __setitem__(self, key, value):
        self.data[key] = value

    def __delitem__(self, key):
        del self.data[key]

    def __iter__(self):
        return iter(self.data)

    def __len__(self):
        return len(self.data)


class DictSubclass(dict):
    pass


MAPPING_TYPES = [
    pytest.param(DictSubclass, id="dict-subclass"),
    pytest.param(collections.OrderedDict, id="OrderedDict"),
    pytest.param(lambda data: collections.defaultdict(list, data), id="defaultdict"),
    pytest.param(collections.UserDict, id="UserDict"),
    pytest.param(Store, id="MutableMapping"),
]


def circular():
    data = {}
    data["self"] = data
    return data


def deeply_nested(depth):
    value = []
    for _ in range(depth):
        value = [value]
    return value


UNENCODABLE = [
    pytest.param(object(), id="object"),
    pytest.param({1, 2}, id="set"),
    pytest.param(b"bytes", id="bytes"),
    pytest.param(1j, id="complex"),
    pytest.param(Decimal("1.5"), id="Decimal"),
    pytest.param(real_datetime.datetime(2030, 1, 1), id="datetime"),
    pytest.param({("a", "b"): 1}, id="tuple-key"),
    pytest.param({"nested": [1, {"deeper": object()}]}, id="unencodable-inside"),
    pytest.param(circular(), id="circular"),
    pytest.param(deeply_nested(100_000), id="nested-100000"),
]


class OnlyValidate:
    @classmethod
    def validate_htpasswd(cls, password, hashed):
        return True


class LoadNotCallable:
    load = 5


class LoadByUsername:
    @classmethod
    def load(cls, username):
        return None


ENGINES_WITHOUT_LOAD = [
    pytest.param(object, id="object"),
    pytest.param(None, id="None"),
    pytest.param(42, id="int"),
    pytest.param(OnlyValidate, id="no-load"),
    pytest.param(LoadNotCallable, id="load-not-callable"),
    pytest.param(LoadByUsername, id="load-without-name"),
]


# Lifetimes that the expiry's sum or rounding refuses.
WRONG_LIFETIMES = [
    pytest.param("15", id="str"),
    pytest.param(None, id="None"),
    pytest.param([15], id="list"),
    pytest.param(Decimal("15"), id="Decimal"),
    pytest.param(15j, id="complex"),
    pytest.param(float("inf"), id="inf"),
    pytest.param(float("nan"), id="nan"),
    pytest.param(10**400, id="int-too-large-for-float"),
    pytest.param(real_datetime.timedelta(seconds=15), id="timedelta"),
]


# --- the operations' declarations and the calls they refuse -----------------------


def operations_of_the_twin() -> list[tuple]:
    """(class, name, parameters after cls, defaults, annotations, docstring) of
    each operation, in the order of its class, as the twin (tests/twin.py)
    declares it. The docstrings come from the twin's source as written: from
    3.13 on the compiler strips their indentation from `__doc__`."""
    source = ast.parse(Path(twin.__file__).read_text())
    written = {
        (node.name, item.name): ast.get_docstring(item, clean=False)
        for node in source.body if isinstance(node, ast.ClassDef)
        for item in node.body if isinstance(item, ast.FunctionDef)
    }
    table = []
    for twin_class, cls in ((twin.Authenticator, Authenticator),
                            (twin.LocalAuthenticator, LocalAuthenticator)):
        for name, attribute in vars(twin_class).items():
            if isinstance(attribute, classmethod):
                function = attribute.__func__
                parameters = list(inspect.signature(function).parameters)[1:]
                table.append((cls, name, parameters, function.__defaults__,
                              dict(function.__annotations__), written[cls.__name__, name]))
    return table


OPERATIONS = operations_of_the_twin()


# Names far from every parameter, so that no interpreter suggests one.
WRONG_CALLS = [
    ("Authenticator", "refresh", (), {}),
    ("Authenticator", "refresh", (1,), {}),
    ("Authenticator", "refresh", (), {"token_info": 1}),
    ("Authenticator", "refresh", (1, 2, 3, 4), {}),
    ("Authenticator", "refresh", (1, 2, 3, 4, 5, 6), {}),
    ("Authenticator", "refresh", (1, 2), {"qqqq": 3}),
    ("Authenticator", "refresh", (1,), {"user_id": 2}),
    ("Authenticator", "refresh", (1, 2, 3, 4), {"xyzzy": 5}),
    ("Authenticator", "refresh", (1, 2, 3, 4), {"user_id": 5}),
    ("Authenticator", "refresh", (), {"cls": 1, "user_id": 2, "token_info": 3}),
    ("Authenticator", "refresh", (), {"xyzzy": 1}),
    ("Authenticator", "authenticate", (), {}),
    ("Authenticator", "authenticate", (1, 2, 3), {}),
    ("Authenticator", "parse_callback", (1, 2), {}),
    ("LocalAuthenticator", "authenticate", (), {}),
    ("LocalAuthenticator", "authenticate", (1,), {}),
    ("LocalAuthenticator", "authenticate", (), {"payload": 1, "qqqq": 2, "token_info": 3}),
    ("LocalAuthenticator", "authenticate", (1,), {"payload": 2, "token_info": 3}),
    ("LocalAuthenticator", "parse_callback", (1, 2), {}),
    ("LocalAuthenticator", "parse_callback", (1,), {"xyzzy": 2}),
    ("LocalAuthenticator", "parse_callback", (), {}),
    ("LocalAuthenticator", "get_password_reset_token", (), {}),
    ("LocalAuthenticator", "get_password_reset_token", (1, 2), {}),
    ("LocalAuthenticator", "parse_password_reset_token", (), {"token": 1}),
]
