"""The operations as callables: how they are stored in their classes, the
function attributes they show, and how they bind their arguments."""

from __future__ import annotations

import gc
import inspect
import json
import pydoc
import sys
import sysconfig
import types
import typing
import weakref

import pytest

import authenticator
import twin
from authenticator import Authenticator, LocalAuthenticator
from helpers import outcome, run_python
from kov_meta_auth.user import User
from tables import OPERATIONS, WRONG_CALLS


IDS = [f"{cls.__name__}.{name}" for cls, name, *_ in OPERATIONS]


def test_class_attributes():
    assert type(Authenticator) is type and type(LocalAuthenticator) is type
    assert Authenticator.__bases__ == (object,)
    assert LocalAuthenticator.__bases__ == (Authenticator,)
    assert Authenticator.__qualname__ == "Authenticator"
    assert LocalAuthenticator.__qualname__ == "LocalAuthenticator"
    assert Authenticator.__doc__ == "General Authenticator Definition"
    assert LocalAuthenticator.__doc__ == (
        "Local Authenticator, could be used for a simple user / password check\n    "
    )
    assert "__orig_bases__" not in vars(Authenticator)
    assert "__orig_bases__" not in vars(LocalAuthenticator)
    assert vars(Authenticator)["user_engine"] is object
    assert vars(Authenticator)["__annotations__"] == {"user_engine": User}
    assert vars(Authenticator)["__annotations__"]["user_engine"] is User


def test_local_authenticator_settings():
    settings = {
        name: vars(LocalAuthenticator)[name]
        for name in ("key", "PASSWORD_TOKEN_LIFETIME", "CALLBACK_TOKEN_LIFETIME", "CALLBACK_TOKEN_NAME")
    }
    assert settings == {
        "key": "",
        "PASSWORD_TOKEN_LIFETIME": 3600,
        "CALLBACK_TOKEN_LIFETIME": 15,
        "CALLBACK_TOKEN_NAME": "kov_callback_token",
    }
    assert [type(v) for v in settings.values()] == [str, int, int, str]
    assert LocalAuthenticator.user_engine is object
    assert "refresh" not in vars(LocalAuthenticator)


@pytest.mark.parametrize(("cls", "name", "parameters", "defaults", "annotations", "docstring"),
                         OPERATIONS, ids=IDS)
def test_operation_attributes(cls, name, parameters, defaults, annotations, docstring):
    stored = vars(cls)[name]
    assert type(stored) is classmethod
    function = stored.__func__
    assert function.__name__ == name
    assert function.__qualname__ == f"{cls.__name__}.{name}"
    assert function.__module__ == "authenticator"
    assert function.__doc__ == docstring
    assert function.__defaults__ == defaults
    assert function.__kwdefaults__ is None
    assert list(function.__annotations__.items()) == list(annotations.items())
    assert all(function.__annotations__[k] is v for k, v in annotations.items())
    # Through the class, the bound method shows the same function.
    assert getattr(cls, name).__func__ is function
    assert getattr(cls, name).__self__ is cls
    assert getattr(cls, name).__doc__ == docstring


@pytest.mark.parametrize(("cls", "name", "parameters", "defaults", "annotations", "docstring"),
                         OPERATIONS, ids=IDS)
def test_signature_shows_the_real_parameters(cls, name, parameters, defaults, annotations, docstring):
    signature = inspect.signature(getattr(cls, name))
    assert list(signature.parameters) == parameters
    kinds = {p.kind for p in signature.parameters.values()}
    assert kinds == {inspect.Parameter.POSITIONAL_OR_KEYWORD}
    for parameter in signature.parameters.values():
        assert parameter.annotation is annotations.get(parameter.name, inspect.Parameter.empty)
    given_defaults = tuple(p.default for p in signature.parameters.values()
                           if p.default is not inspect.Parameter.empty)
    assert given_defaults == (defaults or ())
    assert signature.return_annotation is annotations.get("return", inspect.Signature.empty)
    # The unbound function has `cls` first.
    assert list(inspect.signature(vars(cls)[name].__func__).parameters) == ["cls", *parameters]


def test_signature_follows_the_annotations_dictionary():
    function = vars(Authenticator)["parse_callback"].__func__
    inspect.signature(function)  # a first look must not freeze it
    function.__annotations__["payload"] = dict
    try:
        assert str(inspect.signature(function)) == "(cls, payload: dict)"
    finally:
        del function.__annotations__["payload"]
    assert str(inspect.signature(function)) == "(cls, payload)"


def test_help_shows_signatures_and_docstrings():
    import pydoc

    text = pydoc.render_doc(LocalAuthenticator, renderer=pydoc.plaintext)
    assert "refresh(user_id, token_info: dict, user_object: kov_meta_auth.user.User = None)" in text
    assert "authenticate(payload: dict, token_info: dict) -> str" in text
    assert "Authenticate the user and prepare the callback information" in text


@pytest.mark.xfail(sys.version_info >= (3, 14), strict=True,
                   reason="from 3.14 a class statement defers its annotations (an __annotate__ function, no "
                          "__annotations__ entry) and help() shows them as written; the module's are 3.10's")
@pytest.mark.parametrize("name", ["Authenticator", "LocalAuthenticator"])
def test_help_is_what_the_same_python_class_shows(name):
    # help() of the twin's class, which is plain Python, line for line: the
    # signatures, the docstrings, the sections and the attributes pydoc finds.
    def page(module):
        text = pydoc.render_doc(getattr(module, name), renderer=pydoc.plaintext)
        return text.replace(f"in module {module.__name__}", "in module M").splitlines()

    assert page(authenticator) == page(twin)


@pytest.mark.parametrize(("cls", "name"), [case[:2] for case in OPERATIONS], ids=IDS)
def test_operations_are_routines_as_functions_are(cls, name):
    # A method descriptor, as inspect sees it: a `__get__` that binds, no
    # `__set__` or `__delete__`; the wrapper and the bound method are the
    # builtin ones.
    function = vars(cls)[name].__func__
    assert inspect.isroutine(function) and inspect.isroutine(getattr(cls, name))
    assert not inspect.isdatadescriptor(function)
    assert function.__get__(None, cls) is function
    bound = function.__get__(cls)
    assert isinstance(bound, types.MethodType) and bound.__func__ is function and bound.__self__ is cls


def test_operation_type_is_collected():
    function = vars(Authenticator)["refresh"].__func__
    assert gc.is_tracked(function)
    referents = gc.get_referents(function)
    assert vars(authenticator) in referents
    assert function.__annotations__ in referents


def twin_source(name, parameters, annotations):
    """The `def` line of a Python function with the operation's signature."""
    def annotated(parameter):
        annotation = annotations.get(parameter)
        return f"{parameter}: {annotation.__name__}" if annotation is not None else parameter

    returns = f" -> {annotations['return'].__name__}" if "return" in annotations else ""
    return f"def {name}(cls, {', '.join(map(annotated, parameters))}){returns}: pass"


def python_twin(cls, name, parameters, defaults, annotations, docstring):
    """A Python function with the operation's signature and attributes, its
    annotations written in its source, so that this interpreter treats them
    as it treats any function's (deferred from 3.14 on)."""
    source = twin_source(name, parameters, annotations)
    namespace: dict = {"User": User}
    # Compiled apart from this file's `from __future__ import annotations`.
    exec(compile(source, "<twin>", "exec", dont_inherit=True), namespace)
    function = namespace[name]
    function.__qualname__ = f"{cls.__name__}.{name}"
    function.__module__ = "authenticator"
    function.__doc__ = docstring
    function.__defaults__ = defaults
    return function


@pytest.mark.parametrize(("cls", "name", "parameters", "defaults", "annotations", "docstring"),
                         OPERATIONS, ids=IDS)
def test_stored_wrapper_matches_classmethod_of_a_python_function(
        cls, name, parameters, defaults, annotations, docstring):
    stored = vars(cls)[name]
    twin_function = python_twin(cls, name, parameters, defaults, annotations, docstring)
    twin = classmethod(twin_function)
    # Whatever this interpreter's classmethod copies from the function it
    # wraps, the stored wrapper has too, with the operation's values.
    assert dir(stored) == dir(twin)
    assert list(vars(stored)) == list(vars(twin))
    for attribute in dir(twin):
        expected = getattr(twin, attribute)
        if expected is twin_function:  # __func__, __wrapped__
            assert getattr(stored, attribute) is stored.__func__, attribute
        elif expected is twin_function.__annotations__:
            assert getattr(stored, attribute) is stored.__func__.__annotations__, attribute
        elif attribute not in ("__class__", "__dict__") and not callable(expected):
            assert getattr(stored, attribute) == expected, attribute
    assert list(stored.__annotations__.items()) == list(annotations.items())


ANNOTATION_FORMATS = ["VALUE", "FORWARDREF", "STRING"]


@pytest.mark.parametrize(("cls", "name", "parameters", "defaults", "annotations", "docstring"),
                         OPERATIONS, ids=IDS)
def test_annotations_read_as_a_python_functions(
        cls, name, parameters, defaults, annotations, docstring):
    twin_function = python_twin(cls, name, parameters, defaults, annotations, docstring)
    operation = vars(cls)[name].__func__
    callables = [(operation, twin_function), (getattr(cls, name), twin_function.__get__(cls))]
    for ours, theirs in callables:
        assert str(inspect.signature(ours)) == str(inspect.signature(theirs))
        # 3.10's get_type_hints makes a parameter whose default is None
        # Optional, finding the defaults through a function's __code__, which
        # an operation has not; 3.11 dropped that.
        expected = typing.get_type_hints(theirs) if sys.version_info >= (3, 11) else annotations
        assert typing.get_type_hints(ours) == expected
    pairs = [*callables, (vars(cls)[name], classmethod(twin_function))]
    for ours, theirs in pairs:
        assert hasattr(ours, "__annotate__") == hasattr(theirs, "__annotate__")
    if sys.version_info < (3, 14):
        return
    import annotationlib

    for ours, theirs in pairs:
        assert (ours.__annotate__ is None) == (theirs.__annotate__ is None) == (not annotations)
        for format_name in ANNOTATION_FORMATS:
            format = annotationlib.Format[format_name]
            got = annotationlib.get_annotations(ours, format=format)
            assert got == annotationlib.get_annotations(theirs, format=format), format_name
            assert list(got) == list(annotations), format_name
        if annotations:
            assert ours.__annotate__(annotationlib.Format.VALUE) == annotations
            with pytest.raises(NotImplementedError):
                ours.__annotate__(annotationlib.Format.STRING)
    assert annotationlib.get_annotations(operation, format=annotationlib.Format.STRING) == {
        key: value.__name__ for key, value in annotations.items()}


def test_deferred_annotations_are_evaluated_when_asked(monkeypatch):
    # __annotate__ looks a name up in the module when it is called, as a
    # Python function's does, and STRING still answers once the name is gone.
    # __annotations__ keeps what the class was made with, and FORWARDREF,
    # which reads it first, answers that.
    annotationlib = pytest.importorskip("annotationlib")
    operation = vars(Authenticator)["refresh"].__func__
    monkeypatch.delattr(authenticator, "User")
    with pytest.raises(NameError):
        operation.__annotate__(annotationlib.Format.VALUE)
    forward = annotationlib.get_annotations(operation, format=annotationlib.Format.FORWARDREF)
    assert forward == {"token_info": dict, "user_object": User}
    assert annotationlib.get_annotations(operation, format=annotationlib.Format.STRING)[
        "user_object"] == "User"
    assert operation.__annotations__["user_object"] is User


@pytest.mark.parametrize(("cls", "name", "parameters", "defaults", "annotations", "docstring"),
                         [case for case in OPERATIONS if case[4]],
                         ids=[i for i, case in zip(IDS, OPERATIONS) if case[4]])
def test_deferred_annotations_look_in_the_class_first(
        monkeypatch, cls, name, parameters, defaults, annotations, docstring):
    # As the compiler's annotate function for a method in a class body does:
    # a name bound in the class's namespace comes before the module's.
    annotationlib = pytest.importorskip("annotationlib")
    namespace: dict = {"User": User}
    source = f"class {cls.__name__}:\n    " + twin_source(name, parameters, annotations)
    exec(compile(source, "<twin>", "exec", dont_inherit=True), namespace)
    twin_class = namespace[cls.__name__]
    operation = vars(cls)[name].__func__
    for owner in (cls, twin_class):
        for shadowed in annotations.values():
            monkeypatch.setattr(owner, shadowed.__name__, int, raising=False)
    value = annotationlib.Format.VALUE
    expected = vars(twin_class)[name].__annotate__(value)
    assert set(expected.values()) == {int}
    assert operation.__annotate__(value) == expected


@pytest.mark.parametrize(("cls", "name", "parameters", "defaults", "annotations", "docstring"),
                         OPERATIONS, ids=IDS)
def test_documentation_tools_read_the_operations_own_docstring(
        cls, name, parameters, defaults, annotations, docstring):
    stored = vars(cls)[name]
    # What autodoc reads from the class dictionary, and what help() shows.
    assert stored.__doc__ == docstring
    assert inspect.getdoc(stored) == inspect.cleandoc(docstring)
    assert inspect.getdoc(getattr(cls, name)) == inspect.cleandoc(docstring)
    text = pydoc.render_doc(getattr(cls, name), renderer=pydoc.plaintext)
    assert f"{name}({parameters[0]}" in text
    assert docstring.splitlines()[0] in text
    assert "classmethod(function)" not in text


# The operations take weak references and attributes, as functions do.
@pytest.fixture
def operation():
    function = vars(LocalAuthenticator)["authenticate"].__func__
    saved = dict(vars(function))
    yield function
    vars(function).clear()
    vars(function).update(saved)


def test_weak_method_of_an_operation(operation):
    method = weakref.WeakMethod(LocalAuthenticator.authenticate)
    assert method() == LocalAuthenticator.authenticate
    assert method().__func__ is operation
    reference = weakref.ref(operation)
    assert reference() is operation


def test_weak_method_dies_with_its_class():
    died = {}
    methods = {}
    for base in (LocalAuthenticator, twin.LocalAuthenticator):

        class Handlers(base):
            pass

        died[base] = []
        methods[base] = weakref.WeakMethod(Handlers.parse_callback, died[base].append)
        assert methods[base]().__self__ is Handlers
        assert methods[base]()({"token": ""}) == ("", {}, "")
        del Handlers
    gc.collect()
    # As a class of Python's own does. A free-threaded 3.13 that has run
    # other threads keeps such a class (the twin's) alive for longer.
    gone = {base: method() is None for base, method in methods.items()}
    if not sysconfig.get_config_var("Py_GIL_DISABLED"):
        assert gone[twin.LocalAuthenticator]
    assert gone[LocalAuthenticator] == gone[twin.LocalAuthenticator]
    for base, method in methods.items():
        assert died[base] == ([method] if gone[base] else [])


def test_weak_references_leave_with_their_holders(operation):
    before = weakref.getweakrefcount(operation)
    references = [weakref.ref(operation, lambda r: None) for _ in range(3)]
    assert weakref.getweakrefcount(operation) == before + 3
    del references
    assert weakref.getweakrefcount(operation) == before


def test_operations_take_attributes(operation):
    assert vars(operation) == {}
    operation.x = 1
    operation.__dict__["route"] = "/login"
    assert (operation.x, vars(operation)) == (1, {"x": 1, "route": "/login"})
    assert LocalAuthenticator.authenticate.x == 1  # through the bound method, as for a function
    del operation.x
    assert not hasattr(operation, "x")
    operation.__dict__ = {"y": 2}
    assert operation.y == 2
    with pytest.raises(TypeError):
        operation.__dict__ = None
    with pytest.raises(TypeError):
        del operation.__dict__
    # The dictionary is visited by the garbage collector.
    assert vars(operation) in gc.get_referents(operation)


# Changes of the function attributes, made one after the other to an operation
# and to a Python function of the same signature and attributes: each change
# must succeed or fail alike, and leave the two alike (what each attribute
# reads, the signature, the binding's messages). Run in a fresh interpreter,
# since the operation keeps what was done to it.
ATTRIBUTE_CHANGES = """
import inspect, json, sys
from authenticator import Authenticator
from kov_meta_auth.user import User

class Text(str):
    pass

class Pair(tuple):
    pass

def annotate(format):
    return {"user_id": int}

STEPS = [
    ("set", "__qualname__", 7), ("set", "__qualname__", "Renamed.refresh"),
    ("del", "__qualname__", None), ("set", "__name__", None), ("set", "__name__", Text("other")),
    ("del", "__name__", None),
    ("set", "__doc__", 42), ("del", "__doc__", None), ("set", "__doc__", "Changed."),
    ("set", "__module__", ["m"]), ("del", "__module__", None), ("set", "__module__", "elsewhere"),
    ("set", "__defaults__", [1]), ("set", "__defaults__", ("a", "b")),
    ("set", "__defaults__", (1, 2, 3, 4, 5)), ("set", "__defaults__", Pair((None,))),
    ("set", "__defaults__", None), ("set", "__defaults__", (7,)), ("del", "__defaults__", None),
    ("set", "__annotations__", []), ("set", "__annotations__", {"user_id": int}),
    ("set", "__annotations__", None), ("del", "__annotations__", None),
    ("set", "__annotations__", {"token_info": dict}),
]
if sys.version_info >= (3, 14):
    STEPS += [
        ("set", "__annotate__", 3), ("del", "__annotate__", None),
        ("set", "__annotate__", annotate), ("set", "__annotate__", None),
        ("set", "__annotate__", annotate), ("set", "__annotations__", {"x": str}),
    ]
ATTRIBUTES = ["__name__", "__qualname__", "__doc__", "__module__", "__defaults__",
              "__kwdefaults__", "__annotations__"] + ["__annotate__"] * (sys.version_info >= (3, 14))

def outcome(call):
    try:
        return ["answer", call()]
    except Exception as error:
        return ["raised", type(error).__name__, str(error)]

def shown(value):
    if callable(value) and not isinstance(value, type):
        return ["callable", outcome(lambda: repr(value(1)))]
    return [type(value).__name__, repr(value)]

def state(function):
    found = {name: outcome(lambda: shown(getattr(function, name))) for name in ATTRIBUTES}
    found["signature"] = outcome(lambda: str(inspect.signature(function)))
    calls = {"too many": lambda: function(*range(6)), "unknown keyword": lambda: function(1, qqqq=2),
             "twice": lambda: function(1, 2, user_id=3), "none": lambda: function()}
    for name, call in calls.items():
        found[name] = outcome(call)
    return found

operation = vars(Authenticator)["refresh"].__func__
namespace = {"User": User}
exec(compile("def refresh(cls, user_id, token_info: dict, user_object: User = None): pass",
             "<twin>", "exec", dont_inherit=True), namespace)
twin = namespace["refresh"]
for name in ("__qualname__", "__module__", "__doc__"):
    setattr(twin, name, getattr(operation, name))

results = [["start", state(operation), state(twin)]]
for action, name, value in STEPS:
    step = f"{action} {name} {value!r}"
    done = [outcome(lambda: setattr(f, name, value) if action == "set" else delattr(f, name))
            for f in (operation, twin)]
    mine, theirs = state(operation), state(twin)
    # A call that binds runs the operation's body, which a Python stub has not.
    if theirs["none"][0] == "answer":
        mine.pop("none"), theirs.pop("none")
    results.append([step, [done[0], mine], [done[1], theirs]])
print(json.dumps(results))
"""


def test_function_attributes_change_as_a_python_functions():
    result = run_python(ATTRIBUTE_CHANGES)
    assert result.returncode == 0, result.stderr
    for step, module, twin in json.loads(result.stdout):
        assert module == twin, step


# The twin's classes: the interpreter's own binding is the oracle.
TWINS = {"Authenticator": twin.Authenticator, "LocalAuthenticator": twin.LocalAuthenticator}


@pytest.mark.parametrize(("class_name", "name", "args", "kwargs"), WRONG_CALLS)
def test_binding_errors_match_the_interpreter(class_name, name, args, kwargs):
    real = getattr(getattr(authenticator, class_name), name)
    oracle = getattr(TWINS[class_name], name)
    expected = outcome(lambda: oracle(*args, **kwargs))
    assert expected[:2] == ("raised", TypeError)
    assert outcome(lambda: real(*args, **kwargs)) == expected


@pytest.mark.parametrize(("class_name", "name"), [("Authenticator", "refresh"),
                                                  ("LocalAuthenticator", "parse_callback")])
def test_binding_errors_of_the_bare_function_match_the_interpreter(class_name, name):
    # Called without a class, even `cls` is missing.
    real = vars(getattr(authenticator, class_name))[name].__func__
    oracle = vars(TWINS[class_name])[name].__func__
    for args in [(), (1,), (1, 2, 3, 4, 5)]:
        assert outcome(lambda: real(*args)) == outcome(lambda: oracle(*args))


def test_keywords_that_are_not_texts_are_refused():
    assert outcome(lambda: Authenticator.parse_callback(**{1: 2})) == (
        "raised", TypeError, "keywords must be strings")


def test_binding_messages_name_the_operation_and_its_parameters():
    assert outcome(lambda: LocalAuthenticator.authenticate()) == (
        "raised", TypeError,
        "LocalAuthenticator.authenticate() missing 2 required positional arguments: "
        "'payload' and 'token_info'",
    )
    assert outcome(lambda: LocalAuthenticator.parse_callback(1, 2)) == (
        "raised", TypeError, "LocalAuthenticator.parse_callback() takes 2 positional arguments but 3 were given")
    assert outcome(lambda: Authenticator.refresh(1, 2, 3, 4)) == (
        "raised", TypeError, "Authenticator.refresh() takes from 3 to 4 positional arguments but 5 were given")
    assert outcome(lambda: LocalAuthenticator.parse_callback({}, extra=1)) == (
        "raised", TypeError, "LocalAuthenticator.parse_callback() got an unexpected keyword argument 'extra'")
    assert outcome(lambda: Authenticator.authenticate(1, payload=2)) == (
        "raised", TypeError, "Authenticator.authenticate() got multiple values for argument 'payload'")
    assert outcome(lambda: vars(Authenticator)["refresh"].__func__()) == (
        "raised", TypeError,
        "Authenticator.refresh() missing 3 required positional arguments: "
        "'cls', 'user_id', and 'token_info'",
    )


class Probe:
    """A user store that records how `load` was called."""

    calls: list = []

    @classmethod
    def load(cls, *args, **kwargs):
        cls.calls.append((args, kwargs))


@pytest.mark.parametrize(
    ("args", "kwargs"),
    [
        (("bob", {}), {}),
        (("bob",), {"token_info": {}}),
        ((), {"user_id": "bob", "token_info": {}}),
        ((), {"token_info": {}, "user_id": "bob", "user_object": None}),
        ((), {"user_id": "bob", "token_info": {}, "user_object": None}),
        (("bob",), {"token_info": {}, "user_object": None}),
        # keyword names equal to the parameters' but other objects
        ((), {"".join(["user_", "id"]): "bob", "".join(["token_", "info"]): {}}),
        (("bob", {}, None), {}),
    ],
)
def test_arguments_bind_by_position_and_keyword(args, kwargs):
    class Bound(Authenticator):
        user_engine = Probe

    Probe.calls = []
    assert Bound.refresh(*args, **kwargs) == ({}, {})
    assert Probe.calls == [((), {"name": "bob"})]


def test_cls_is_the_class_looked_up_through():
    class Sub(LocalAuthenticator):
        user_engine = Probe

    Probe.calls = []
    Sub.get_password_reset_token("carol")
    Sub().get_password_reset_token("dave")  # through an instance: its class
    assert Probe.calls == [((), {"name": "carol"}), ((), {"name": "dave"})]


def test_base_hooks_answer_none_without_reading_their_arguments():
    payload = {"username": "alice", "token": "x"}
    assert Authenticator.authenticate(payload, object()) is None
    assert Authenticator.parse_callback(payload) is None
    assert payload == {"username": "alice", "token": "x"}
