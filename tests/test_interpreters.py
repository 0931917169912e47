"""The module in an interpreter of its own only: sub-interpreters, in every
order of creating, importing, calling and destroying, never crash the process
and never run an operation on another interpreter's objects. The owner (the
interpreter whose import ran the entry first; from 3.13 on CPython runs a
sub-interpreter's import of a single-phase module in the main interpreter) keeps
working; every other interpreter gets ImportError. And the built-ins fallback
reads the interpreter's `builtins`, not the caller's `__builtins__`.

Each scenario runs in a fresh process: "W" is an operation that worked, "E" one
that raised the ImportError that names mod_wsgi's remedy, "I" an import that
raised it (where CPython runs the entry again), "S" an import that the
interpreter itself refused: a free-threaded build loads no single-phase module
in a sub-interpreter, so there the entry never runs in one."""

from __future__ import annotations

import builtins
import os
import sys
import sysconfig
import textwrap
import types

import pytest

import authenticator
from helpers import run_python

try:
    import _interpreters  # noqa: F401  (3.13 on)
except ImportError:
    _interpreters = None
try:
    import _xxsubinterpreters  # noqa: F401  (3.10 to 3.12)
except ImportError:
    _xxsubinterpreters = None

needs_subinterpreters = pytest.mark.skipif(
    _interpreters is None and _xxsubinterpreters is None,
    reason="no private sub-interpreter module in this CPython",
)

PRELUDE = '''
import sys
try:
    import _interpreters as _i
    def create():
        return _i.create("legacy")
    def run(interp, code):
        failure = _i.exec(interp, code)
        if failure is not None:
            print("sub failed:", failure.formatted, flush=True)
except ImportError:
    import _xxsubinterpreters as _i
    def create():
        return _i.create(isolated=False)
    def run(interp, code):
        try:
            _i.run_string(interp, code)
        except Exception as failure:
            print("sub failed:", failure, flush=True)
destroy = _i.destroy
'''

# An operation run in whichever interpreter calls it: "W" where it worked, "E"
# where it raised the ImportError that names mod_wsgi's remedy, "I" where the
# import raised it.
OPERATION = '''
def operation():
    try:
        import authenticator
    except ImportError as error:
        if "does not support loading in subinterpreters" in str(error):
            print("S", end="", flush=True)
            return
        assert "WSGIApplicationGroup %{GLOBAL}" in str(error), error
        print("I", end="", flush=True)
        return
    class Users:
        hashed_passwd = "$2b$04$" + "a" * 53
        @classmethod
        def load(cls, name):
            return cls()
    class Local(authenticator.LocalAuthenticator):
        key = "k" * 64
        user_engine = Users
    try:
        token = Local.get_password_reset_token("alice")
        assert Local.parse_password_reset_token({"token": token}) is not None
        print("W", end="", flush=True)
    except ImportError as error:
        assert "WSGIApplicationGroup %{GLOBAL}" in str(error), error
        assert "runs only in the interpreter that first imported it" in str(error), error
        import inspect
        try:
            inspect.signature(Local.get_password_reset_token)
        except ImportError:
            pass
        else:
            raise AssertionError("signature made in another interpreter")
        print("E", end="", flush=True)
'''
PRELUDE += f"OPERATION = {OPERATION!r}\nexec(OPERATION)\n"

# The three scenarios of the issue and the orders around them: the steps, then
# what they print before 3.13 (the first importer owns the module), from 3.13
# on (the main interpreter owns it whoever imports first), and on a
# free-threaded build (only the main interpreter loads it).
SCENARIOS = {
    # 3.13's crash: the main interpreter never imports; a legacy
    # sub-interpreter imports and calls. Then the main interpreter calls.
    "sub_imports_first": (
        """
        a = create()
        run(a, OPERATION + "operation()")
        operation()
        destroy(a)
        operation()
        """,
        "WEE",
        "EWW",
        "SWW",
    ),
    # 3.12's crash: the main interpreter imports; a sub-interpreter calls and
    # is destroyed; the main interpreter calls again.
    "sub_destroyed_after_main_imported": (
        """
        operation()
        a = create()
        run(a, OPERATION + "operation()")
        destroy(a)
        operation()
        """,
        "WEW",
        "WEW",
        "WSW",
    ),
    # 3.10's wrong answer: two sub-interpreters import and serve; the first is
    # destroyed, as mod_wsgi does when it recycles an application; the second
    # serves again, then a new sub-interpreter and the main interpreter
    # import (before 3.13 CPython runs the entry again once the owner is gone).
    "first_of_two_subs_destroyed": (
        """
        a = create()
        b = create()
        run(a, OPERATION + "operation()")
        run(b, OPERATION + "operation()")
        destroy(a)
        run(b, "operation()")
        c = create()
        run(c, OPERATION + "operation()")
        destroy(b)
        destroy(c)
        operation()
        """,
        "WEEII",
        "EEEEW",
        "SSSSW",
    ),
}


def _leak_detection_off() -> dict[str, str]:
    """Under the sanitizer run, no leak detection in these processes.

    When a sub-interpreter that imported the module is destroyed, CPython
    3.10 drops the namespace it copied from that import only after the
    sub-interpreter's last garbage collection, so what that namespace still
    reaches (the sub-interpreter's `jwt` module among it) stays allocated,
    and LeakSanitizer reports it at exit: the same blocks whether or not the
    module refuses to run there. Memory errors still stop these processes."""
    options = os.environ.get("ASAN_OPTIONS")
    if options is None or sys.version_info >= (3, 11):
        return {}
    return {"ASAN_OPTIONS": options + ":detect_leaks=0"}


@needs_subinterpreters
@pytest.mark.parametrize("scenario", sorted(SCENARIOS))
def test_sub_interpreters_never_crash_and_only_the_owner_runs(scenario):
    steps, before_313, from_313, free_threaded = SCENARIOS[scenario]
    result = run_python(
        PRELUDE + textwrap.dedent(steps) + 'print("|end")', env_overrides=_leak_detection_off()
    )
    assert result.returncode == 0, (result.returncode, result.stdout, result.stderr)
    expected = from_313 if sys.version_info >= (3, 13) else before_313
    if sysconfig.get_config_var("Py_GIL_DISABLED"):
        expected = free_threaded
    assert result.stdout == expected + "|end\n", result.stderr


@pytest.fixture
def without_module_user(monkeypatch):
    monkeypatch.delattr(authenticator, "User")


@pytest.mark.parametrize(
    "caller_builtins",
    [types.MappingProxyType(vars(builtins)), {"User": object}],
    ids=["mapping_proxy", "fake_user"],
)
def test_refresh_falls_back_on_the_interpreters_builtins_not_the_callers(
    without_module_user, caller_builtins
):
    class Store:
        @classmethod
        def load(cls, name):
            raise AssertionError("load must not be reached")

    class Configured(authenticator.Authenticator):
        user_engine = Store

    scope = {"__builtins__": caller_builtins, "Authenticator": Configured}
    with pytest.raises(NameError, match="^name 'User' is not defined$"):
        exec("Authenticator.refresh('a', {}, None)", scope)


class Lifetime:
    """A lifetime whose sum with the clock's timestamp is not a float, so
    that the expiry is rounded by the built-in `round`."""

    def __radd__(self, other):
        return self

    def __round__(self):
        raise AssertionError("the interpreter's round is never reached here")


@pytest.mark.parametrize(
    "caller_builtins",
    [types.MappingProxyType(vars(builtins)), {"round": lambda number: 0}],
    ids=["mapping_proxy", "fake_round"],
)
def test_round_falls_back_on_the_interpreters_builtins_not_the_callers(
    monkeypatch, caller_builtins
):
    monkeypatch.delitem(vars(builtins), "round")

    class Users:
        hashed_passwd = "$2b$04$" + "a" * 53

        @classmethod
        def load(cls, name):
            return cls()

    class Local(authenticator.LocalAuthenticator):
        key = "k" * 64
        user_engine = Users
        PASSWORD_TOKEN_LIFETIME = Lifetime()

    scope = {"__builtins__": caller_builtins, "Local": Local}
    with pytest.raises(NameError, match="^name 'round' is not defined$"):
        exec("Local.get_password_reset_token('alice')", scope)


@pytest.mark.skipif(sys.version_info < (3, 12), reason="isolated sub-interpreters from 3.12 on")
def test_an_import_refused_in_an_isolated_sub_interpreter_leaves_the_module_unclaimed():
    """CPython refuses a single-phase module in an isolated sub-interpreter;
    on 3.12 it runs the entry there first, which must take nothing, so that
    the main interpreter imports and runs the module afterwards."""
    code = """
    try:
        import _interpreters as _i
        isolated = _i.create()
        def run(interp, code):
            failure = _i.exec(interp, code)
            print("sub:", "ok" if failure is None else failure.formatted)
    except ImportError:
        import _xxsubinterpreters as _i
        isolated = _i.create(isolated=True)
        def run(interp, code):
            try:
                _i.run_string(interp, code)
                print("sub: ok")
            except Exception as failure:
                print("sub:", failure)
    run(isolated, "try:\\n    import authenticator\\n"
                  "except ImportError as error:\\n    print('refused:', error)\\n")
    _i.destroy(isolated)
    print("main: ", end="")
    operation()
    """
    result = run_python(OPERATION + textwrap.dedent(code), env_overrides=_leak_detection_off())
    assert result.returncode == 0, (result.stdout, result.stderr)
    assert result.stdout.splitlines() == [
        "refused: module authenticator does not support loading in subinterpreters",
        "sub: ok",
        "main: W",
    ], result.stderr


def test_the_builtins_are_the_interpreters_not_a_stand_in_in_the_module_table():
    """The built-ins are those of the interpreter, not whatever sits in
    sys.modules['builtins'] when the module is first imported: a name put
    into the real built-ins later is found there."""
    code = """
    import builtins, sys, types
    stand_in = types.ModuleType("builtins")
    stand_in.__dict__.update(vars(builtins))
    sys.modules["builtins"] = stand_in
    import authenticator
    sys.modules["builtins"] = builtins
    del authenticator.User
    class Record:
        def get_display_data(self):
            return {"name": "bob"}
    builtins.User = Record
    class Users:
        @classmethod
        def load(cls, name):
            return None
    class Configured(authenticator.Authenticator):
        user_engine = Users
    print(Configured.refresh("alice", {"a": 1}, Record()))
    print(Configured.refresh("alice", {"a": 1}))
    """
    result = run_python(code)
    assert result.returncode == 0, (result.stdout, result.stderr)
    assert result.stdout.splitlines() == ["({'name': 'bob'}, {'a': 1})", "({}, {})"], result.stderr


# The public sub-interpreters of 3.14 on (concurrent.interpreters) are
# isolated, and CPython refuses to load a module like this one in them. Every
# place of the main interpreter's import among a sub-interpreter's life
# (created, importing, calling an operation, closed): the sub-interpreter
# gets ImportError ("i") at each step, the main interpreter a working module
# ("W"), and nothing crashes. The main interpreter calls once more at the end.
PUBLIC_PRELUDE = '''
from concurrent import interpreters
''' + OPERATION + '''
def in_sub(interp, code):
    try:
        interp.exec(code)
    except interpreters.ExecutionFailed as failure:
        assert failure.excinfo.type.__name__ == "ImportError", failure
        assert "authenticator" in failure.excinfo.msg, failure
        print("i", end="", flush=True)
    else:
        print("sub ran it", end="", flush=True)

CALL = "import authenticator; authenticator.LocalAuthenticator.get_password_reset_token('a')"
'''

PUBLIC_STEPS = {
    "create": "interp = interpreters.create()",
    "import": 'in_sub(interp, "import authenticator")',
    "call": "in_sub(interp, CALL)",
    "close": "interp.close()",
}
SUB_LIFE = ["create", "import", "call", "close"]
MAIN_IMPORT_ORDERS = {
    f"main_imports_{'first' if at == 0 else 'after_' + SUB_LIFE[at - 1]}": at
    for at in range(len(SUB_LIFE) + 1)
}


@pytest.mark.skipif(sys.version_info < (3, 14), reason="concurrent.interpreters is 3.14's")
@pytest.mark.parametrize("main_at", MAIN_IMPORT_ORDERS.values(), ids=MAIN_IMPORT_ORDERS.keys())
def test_public_sub_interpreters_get_import_error_and_main_keeps_working(main_at):
    steps = [PUBLIC_STEPS[step] for step in SUB_LIFE]
    steps.insert(main_at, "operation()")
    result = run_python(PUBLIC_PRELUDE + "\n".join([*steps, "operation()", 'print("|end")']))
    assert result.returncode == 0, (result.returncode, result.stdout, result.stderr)
    expected = "".join("W" if step == "operation()" else "i"
                       for step in steps if step.startswith(("operation", "in_sub")))
    assert result.stdout == expected + "W|end\n", result.stderr
