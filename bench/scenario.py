"""What the benchmarks run: a user store that costs almost nothing, the four
implementations of the authenticator classes (the module, its pure-Python
twin, and the twin compiled with Cython and with mypyc), and one case per
operation with its floor, the external calls that the operation cannot avoid.

The floor makes those calls as they are written in Python, in the order the
operation makes them: `users.load(name=...)`, `users.validate_htpasswd(...)`,
`record.get_display_data()`, `datetime.now().timestamp()`, `jwt.encode(...)`
or `jwt.decode(...)`. The objects they are made on are local variables, and
their arguments (claims, token bytes, keyword values, the key as the module
gives it to PyJWT) are built beforehand.
Everything else an operation does (reading its settings through `cls`,
looking up `jwt` and `datetime`, taking entries out of the payload, building
the claims and the answer, the fingerprint, the call itself) is its own cost.

Every measurement runs a loop generated from a one-line body, so that the
module, its twins and the floor pay exactly the same loop overhead:

    for p in items:
        BODY

`items` holds one fresh argument per call (payloads are consumed by the
operations), built before the clock starts.
"""

from __future__ import annotations

import importlib
import importlib.machinery
import sys
import types
import warnings
from dataclasses import dataclass, field
from datetime import datetime
from pathlib import Path
from typing import Any, Callable

import jwt as real_jwt
from kov_meta_auth.user import User

import authenticator

BENCH_DIR = Path(__file__).resolve().parent
# The module's twin and the key as PyJWT gets it, shared with the tests.
TWIN_DIR = BENCH_DIR.parent / "tests"
if str(TWIN_DIR) not in sys.path:
    sys.path.insert(0, str(TWIN_DIR))
from helpers import prepared_key  # noqa: E402 - found through TWIN_DIR

# PyJWT 2.16 deprecates text and bytes keys, which PyJWT 3 will refuse. The
# bench passes PyJWT what the module passes (a prepared `jwt.Key` where `jwt`
# has `Key`), so a raw key reaching PyJWT is a fault of the bench, and stops
# it rather than warning.
_RAW_KEY_WARNING = getattr(getattr(real_jwt, "warnings", None), "RemovedInPyjwt3Warning", None)
if _RAW_KEY_WARNING is not None:
    warnings.filterwarnings("error", category=_RAW_KEY_WARNING)

# A signing key of the length HMAC-SHA512 wants (64 bytes and more).
KEY = "bench-signing-key-" + "0123456789abcdef" * 4
# What the module gives jwt.encode and jwt.decode for KEY: jwt.Key.load(KEY,
# "HS512"), made once, where `jwt` has `Key` (PyJWT 2.16 on); KEY before.
SIGNING_KEY = prepared_key(KEY)
USER = "alice"
PASSWORD = "correct horse battery staple"
STATE = "/after/sign-in"
# Callback tokens made once must stay valid for the whole run.
CALLBACK_LIFETIME = 86400
# A small token_info, as a host would pass.
TOKEN_INFO = {"session": "3f9c2a", "scope": "profile mail"}
TOKEN_INFO_SIZES = (1, 10, 100, 1000)

IMPLEMENTATIONS = ("module", "twin", "cython", "mypyc")


class BenchUsers(User):
    """A user store whose calls cost almost nothing: `load` answers a record
    built beforehand, and `validate_htpasswd` compares texts (the stored
    "hash" is the password itself). `load` reads the records by subscript:
    a free-threaded 3.13 reads a dict so without a lock, where `dict.get`
    locks it, and threads calling `load` at once would queue on that lock."""

    records: dict = {}

    @classmethod
    def load(cls, name):
        try:
            return cls.records[name]
        except KeyError:
            return None

    @classmethod
    def validate_htpasswd(cls, password, hashed):
        return password == hashed


BenchUsers.records[USER] = BenchUsers(
    USER, PASSWORD, display_name="Alice Liddell", email="alice@example.org", team="blue"
)
RECORD = BenchUsers.records[USER]


def load_implementations(cython_dir: str | None,
                         mypyc_dir: str | None = None) -> dict[str, types.ModuleType]:
    """The module, the pure-Python twin and, when built, the Cython and the
    mypyc twins (cython_twin and mypyc_twin, compiled into those folders)."""
    found = {"module": authenticator, "twin": importlib.import_module("twin")}
    for impl, folder in (("cython", cython_dir), ("mypyc", mypyc_dir)):
        if folder:
            sys.path.insert(0, folder)
            compiled = importlib.import_module(f"{impl}_twin")
            if not compiled.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES)):
                raise SystemExit(f"{impl}_twin is not compiled: {compiled.__file__}")
            found[impl] = compiled
    return found


def load_limit(folder: str) -> types.ModuleType:
    """The probe of bench/limit_probe.c, compiled into `folder`, dressed as
    an implementation: its functions wrapped in `classmethod` on two classes
    shaped like the module's, and the names it reads in its namespace."""
    sys.path.insert(0, folder)
    probe = importlib.import_module("limit_probe")
    probe.datetime = datetime
    probe.jwt = real_jwt
    probe.User = User
    probe.Authenticator = type("Authenticator", (), {
        "user_engine": object,
        "refresh": classmethod(probe.refresh),
        "authenticate": classmethod(probe.hook),
        "parse_callback": classmethod(probe.hook),
    })
    probe.LocalAuthenticator = type("LocalAuthenticator", (probe.Authenticator,), {
        "key": "",
        "PASSWORD_TOKEN_LIFETIME": 3600,
        "CALLBACK_TOKEN_LIFETIME": 15,
        "CALLBACK_TOKEN_NAME": "kov_callback_token",
        **{name: classmethod(getattr(probe, name)) for name in (
            "authenticate", "parse_callback", "get_password_reset_token",
            "parse_password_reset_token")},
    })
    return probe


def deployment(module: types.ModuleType) -> tuple[type, type]:
    """The classes a deployment would use: the base class for the hooks, and
    a LocalAuthenticator with its key, user store and lifetimes."""
    local = type(
        "SignIn",
        (module.LocalAuthenticator,),
        {"key": KEY, "user_engine": BenchUsers, "CALLBACK_TOKEN_LIFETIME": CALLBACK_LIFETIME},
    )
    return module.Authenticator, local


def sized_token_info(size: int) -> dict:
    return {f"field{i:04d}": f"value of field {i}" for i in range(size)}


def expiry(lifetime: int) -> int:
    return int(round(datetime.now().timestamp() + lifetime))


def copier(value: Any) -> Callable[[Any], Any]:
    """A function that copies `value` (or anything of its shape) with every
    dict and list in it made anew, the texts and numbers shared: what a JSON
    parser answers for the same document, less the parsing. A dict or list
    that holds no container is copied by its own `copy`, in C, so that a
    large `token_info` costs the stand-in little."""
    if type(value) not in (dict, list):
        return lambda same: same
    if type(value) is list:
        if not any(type(item) in (dict, list) for item in value):
            return list.copy
        items = [copier(item) for item in value]
        return lambda same: [copy(item) for copy, item in zip(items, same)]
    nested = [(key, copier(item)) for key, item in value.items() if type(item) in (dict, list)]
    if not nested:
        return dict.copy

    def copy_dict(same: dict) -> dict:
        fresh = same.copy()
        for key, copy in nested:
            fresh[key] = copy(same[key])
        return fresh

    return copy_dict


def standin_jwt(token: str, claims: dict) -> types.ModuleType:
    """A `jwt` whose encode and decode answer at once: `encode` the token
    text given here, `decode` a fresh copy of the claims given here (new
    dicts at each call, as PyJWT's decode answers, so that threads calling
    it at once share no dict, and an operation that changed what it was
    given would not change the next call's claims). With it the floor is
    almost nothing, and what is left of an operation is its own cost."""
    standin = types.ModuleType("jwt")
    copy = copier(claims)

    def encode(payload, key, algorithm=None):
        return token

    def decode(jwt, key, algorithms=None, options=None):
        return copy(claims)

    standin.encode = encode
    standin.decode = decode
    # The real `Key`, where PyJWT has it, so that the implementations prepare
    # the key with the stand-in as they do with PyJWT.
    if hasattr(real_jwt, "Key"):
        standin.Key = real_jwt.Key
    standin.PyJWTError = real_jwt.PyJWTError
    standin.InvalidKeyError = real_jwt.InvalidKeyError
    return standin


@dataclass
class Case:
    """One operation to measure: how to make its per-call arguments, the loop
    body for each implementation and for the floor, and the names the bodies
    use."""

    name: str
    label: str
    make_item: Callable[[], Any]
    bodies: dict[str, str]
    env: dict[str, Any]
    jwt: Any = real_jwt
    # Whether make_item answers a new object per call (payloads are consumed).
    fresh: bool = True
    info: dict = field(default_factory=dict)
    # The length of the callback token, for the cases that carry one.
    token_bytes: int = 0

    def items(self, count: int) -> list:
        if self.fresh:
            return [self.make_item() for _ in range(count)]
        return [self.make_item()] * count


def install_jwt(implementations: dict[str, types.ModuleType], jwt_module: Any) -> None:
    """Makes every implementation look up `jwt_module` as its `jwt`."""
    for module in implementations.values():
        module.jwt = jwt_module


def _env(classes: dict[str, tuple[type, type]]) -> dict[str, Any]:
    env: dict[str, Any] = {}
    for impl, (base, local) in classes.items():
        env[f"{impl}_base"] = base
        env[f"{impl}_local"] = local
    return env


def _bodies(classes, call: str, floor: str) -> dict[str, str]:
    """`call` is written for `A`, the implementation's deployment class."""
    bodies = {impl: call.replace("A.", f"{impl}_local.") for impl in classes}
    bodies["floor"] = floor
    bodies["loop"] = "pass"
    return bodies


def build_cases(implementations: dict[str, types.ModuleType], *, standin: bool = False,
                sizes: tuple[int, ...] = ()) -> list[Case]:
    """The five operations (and, with `standin`, the same with the `jwt`
    stand-in), or with `sizes` the two token_info carrying operations for
    each size of token_info."""
    classes = {impl: deployment(module) for impl, module in implementations.items()}
    local = classes["module"][1]
    common = {
        "users": BenchUsers,
        "datetime": datetime,
        "key": SIGNING_KEY,
        "user": USER,
        "password": PASSWORD,
        "stored": RECORD.hashed_passwd,
        "algorithms": ["HS512"],
        "options": {"require": ["exp"]},
        **_env(classes),
    }
    install_jwt(implementations, real_jwt)

    def callback_case(info: dict, name: str, label: str) -> tuple[Case, Case]:
        claims = {
            "user_id": USER,
            "name": local.CALLBACK_TOKEN_NAME,
            "exp": expiry(CALLBACK_LIFETIME),
            "token_info": info,
            "state": STATE,
        }
        token = local.authenticate({"username": USER, "password": PASSWORD, "state": STATE}, info)
        decoded = real_jwt.decode(token, SIGNING_KEY, algorithms=["HS512"])
        fake = standin_jwt(token, decoded) if standin else real_jwt
        issue = Case(
            f"authenticate{name}",
            f"authenticate{label}",
            lambda: {"username": USER, "password": PASSWORD, "state": STATE},
            _bodies(
                classes,
                "A.authenticate(p, info)",
                "users.load(name=user); users.validate_htpasswd(password, stored); "
                "datetime.now().timestamp(); jwt.encode(claims, key, algorithm='HS512')",
            ),
            {**common, "info": info, "claims": claims, "jwt": fake},
            jwt=fake,
            info=info,
            token_bytes=len(token),
        )
        parse = Case(
            f"parse_callback{name}",
            f"parse_callback{label}",
            lambda: {"token": token},
            _bodies(
                classes,
                "A.parse_callback(p)",
                "jwt.decode(data, key, algorithms=algorithms, options=options)",
            ),
            {**common, "data": token.encode(), "jwt": fake},
            jwt=fake,
            info=info,
            token_bytes=len(token),
        )
        return issue, parse

    if sizes:
        cases = []
        for size in sizes:
            cases.extend(callback_case(sized_token_info(size), f"@{size}", f", token_info of {size}"))
        if standin:
            for case in cases:
                case.name += "~"
        return cases

    issue, parse = callback_case(TOKEN_INFO, "", "")

    reset_claims = {
        "id": USER,
        "pass": implementations["twin"].password_fingerprint(KEY, RECORD.hashed_passwd),
        "exp": expiry(local.PASSWORD_TOKEN_LIFETIME),
    }
    reset_token = local.get_password_reset_token(USER)
    reset_decoded = real_jwt.decode(reset_token, SIGNING_KEY, algorithms=["HS512"])
    reset_fake = standin_jwt(reset_token, reset_decoded) if standin else real_jwt

    cases = [
        Case(
            "refresh",
            "refresh",
            lambda: USER,
            _bodies(classes, "A.refresh(p, info)", "users.load(name=p).get_display_data()"),
            {**common, "info": TOKEN_INFO},
            fresh=False,
        ),
        issue,
        parse,
        Case(
            "get_password_reset_token",
            "get_password_reset_token",
            lambda: USER,
            _bodies(
                classes,
                "A.get_password_reset_token(p)",
                "users.load(name=p); datetime.now().timestamp(); "
                "jwt.encode(claims, key, algorithm='HS512')",
            ),
            {**common, "claims": reset_claims, "jwt": reset_fake},
            jwt=reset_fake,
            fresh=False,
        ),
        Case(
            "parse_password_reset_token",
            "parse_password_reset_token",
            lambda: {"token": reset_token},
            _bodies(
                classes,
                "A.parse_password_reset_token(p)",
                "jwt.decode(data, key, algorithms=algorithms, options=options); "
                "users.load(name=user)",
            ),
            {**common, "data": reset_token.encode(), "jwt": reset_fake},
            jwt=reset_fake,
        ),
    ]
    if standin:
        for case in cases:
            case.name += "~"
            case.label += " (jwt stand-in)"
    return cases


def bind_cases(implementations: dict[str, types.ModuleType]) -> list[Case]:
    """`Authenticator.authenticate(payload, token_info)`, which only binds its
    arguments and answers None, positional and by keyword. Its floor is the
    empty loop."""
    classes = {impl: deployment(module) for impl, module in implementations.items()}
    env = {**_env(classes), "info": TOKEN_INFO}
    cases = []
    for name, call in (
        ("bind", "B.authenticate(p, info)"),
        ("bind_keywords", "B.authenticate(payload=p, token_info=info)"),
    ):
        bodies = {impl: call.replace("B.", f"{impl}_base.") for impl in classes}
        bodies["floor"] = "pass"
        bodies["loop"] = "pass"
        label = "Authenticator.authenticate(payload, token_info)"
        if name == "bind_keywords":
            label = "Authenticator.authenticate(payload=…, token_info=…)"
        cases.append(Case(name, label, lambda: {"username": USER}, bodies, env, fresh=False))
    return cases


def make_runner(body: str, env: dict[str, Any]) -> Callable[[list, Callable[[], int]], int]:
    """run(items, clock) runs `body` once per item and answers the clock's
    difference. The names of `env` become the loop's local variables."""
    names = sorted(env)
    source = (
        f"def run(items, clock, {', '.join(f'{n}={n}' for n in names)}):\n"
        "    start = clock()\n"
        "    for p in items:\n"
        f"        {body}\n"
        "    return clock() - start\n"
    )
    namespace = dict(env)
    exec(compile(source, f"<loop: {body}>", "exec"), namespace)
    return namespace["run"]


def check_equivalence(implementations: dict[str, types.ModuleType]) -> list[str]:
    """Runs every operation on every implementation with the real `jwt` and
    answers the differences found (an empty list when they all agree)."""
    install_jwt(implementations, real_jwt)
    problems = []
    answers: dict[str, dict[str, Any]] = {}
    for impl, module in implementations.items():
        base, local = deployment(module)
        got: dict[str, Any] = {}
        payload = {"username": USER, "password": PASSWORD, "state": STATE, "other": 1}
        token = local.authenticate(payload, TOKEN_INFO)
        claims = real_jwt.decode(token, SIGNING_KEY, algorithms=["HS512"])
        claims.pop("exp")
        got["authenticate"] = (claims, payload)
        got["parse_callback"] = local.parse_callback({"token": token})
        got["refresh"] = local.refresh(USER, TOKEN_INFO)
        reset = local.get_password_reset_token(USER)
        reset_claims = real_jwt.decode(reset, SIGNING_KEY, algorithms=["HS512"])
        reset_claims.pop("exp")
        got["get_password_reset_token"] = reset_claims
        got["parse_password_reset_token"] = local.parse_password_reset_token({"token": reset})
        got["refusals"] = (
            local.authenticate({"username": USER, "password": "wrong"}, TOKEN_INFO),
            local.parse_callback({"token": token[:-4]}),
            local.refresh("nobody", TOKEN_INFO),
            local.get_password_reset_token("nobody"),
            local.parse_password_reset_token({"token": token}),
        )
        got["hooks"] = (base.authenticate({}, {}), base.parse_callback({}))
        answers[impl] = got
    reference = answers["module"]
    for impl, got in answers.items():
        for operation, answer in got.items():
            if answer != reference[operation]:
                problems.append(f"{impl} {operation}: {answer!r} != module's {reference[operation]!r}")
    return problems
