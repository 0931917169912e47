#!/usr/bin/env python3
"""The calling conventions of every operation against the twin's functions:
positional and keyword arguments in every arrangement, too many, too few,
repeated, unknown or of a str subclass, through the class, a subclass, an
instance, the classmethod's own binding, or the bare function with any first
argument."""

import inspect

from common import ADDRESS, main
from grammar import Docstring, PlainText, arrange

OPERATIONS = {
    "refresh": ["user_id", "token_info", "user_object"],
    "authenticate": ["payload", "token_info"],
    "parse_callback": ["payload"],
    "get_password_reset_token": ["user_id"],
    "parse_password_reset_token": ["payload"],
}


class Users:
    @classmethod
    def load(cls, name):
        return None


def argument(draw, log, name):
    if name in ("payload", "token_info"):
        return log.witness(draw.pick([lambda: {}, lambda: {"token": ""}, lambda: None])())
    return log.witness(draw.pick(["alice", "", None, 7]))


def call(draw, implementation, log, patch, now, state):
    if "call" in draw.case:
        # A wrong call of the suite, on a deployment of the class it names.
        class_name, operation, args, kwargs = draw.case["call"]
        base = getattr(implementation, class_name)
        cls = log.witness(type("Deployed", (base,), {"key": "k" * 64, "user_engine": Users}))
        return getattr(cls, operation)(*args, **kwargs)
    if "attribute" in draw.case:
        # An attribute of an operation that the suite reads.
        class_name, operation, what = draw.case["attribute"]
        return introspect(draw, getattr(getattr(implementation, class_name), operation), what)
    base = draw.pick([implementation.LocalAuthenticator, implementation.Authenticator])
    cls = log.witness(type("Deployed", (base,), {"key": "k" * 64, "user_engine": Users}))
    operation = draw.pick(list(OPERATIONS))
    names = list(OPERATIONS[operation])
    # Only the parameters the operation has at this level, plus some that it
    # does not have.
    count = draw.index(len(names) + 2)
    names = (names + ["extra", "cls"])[:count]
    values = [argument(draw, log, name) for name in names]
    args, kwargs = arrange(draw, names, values)
    for _ in range(draw.index(4)):
        change = draw.index(6)
        if change == 0:
            args.append(argument(draw, log, "payload"))
        elif change == 1 and args:
            args.pop(draw.index(len(args)))
        elif change == 2 and kwargs:
            kwargs.pop(draw.pick(list(kwargs)))
        elif change == 3:
            kwargs[draw.pick(names + ["self", "token", "payload"])] = argument(draw, log, "user_id")
        elif change == 4 and kwargs:
            name = draw.pick(list(kwargs))
            kwargs[PlainText(name)] = kwargs.pop(name)
        elif change == 5:
            kwargs[draw.text(8)] = None
    how = draw.index(6)
    if how == 0:
        function = getattr(cls, operation, None)
    elif how == 1:
        function = getattr(cls(), operation, None)
    elif how == 2:
        member = vars(base).get(operation) or vars(implementation.Authenticator).get(operation)
        function = member.__get__(None, cls) if member is not None else None
    else:
        member = vars(base).get(operation) or vars(implementation.Authenticator).get(operation)
        if member is None:
            function = None
        else:
            function = member.__func__
            args.insert(0, draw.pick([cls, base, None, 7, object, type("Other", (), {})]))
    if function is None:
        return "no such operation"
    if draw.index(4) == 0:
        return introspect(draw, function)
    return function(*args, **kwargs)


def introspect(draw, function, what=None):
    """What a caller reads of an operation instead of calling it (`what`, or
    drawn): the attributes that functions and operations share, its
    signature, an attribute of its own set and read back."""
    target = getattr(function, "__func__", function)
    what = what or draw.pick(["__name__", "__qualname__", "__doc__", "__defaults__", "__kwdefaults__",
                      "__annotations__", "signature", "repr", "own attribute",
                      "__self__"])
    if what == "signature":
        return str(inspect.signature(function))
    if what == "repr":
        return ADDRESS.sub("", repr(function))
    if what == "own attribute":
        setattr(target, "note", draw.text(4))
        try:
            return target.note, sorted(vars(target))
        finally:
            del target.note
    if what == "__doc__":
        return Docstring(target.__doc__)
    if what == "__self__":
        return getattr(function, "__self__", "not bound")
    return getattr(target, what)


if __name__ == "__main__":
    main(call, "argument_binding")
