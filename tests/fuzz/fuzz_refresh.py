#!/usr/bin/env python3
"""Authenticator.refresh(user_id, token_info, user_object=None) against the
twin, on either class, with the user object given or not and `User` the
store's class or one whose isinstance() answers oddly."""

from common import main
from grammar import FuzzError, arrange, deployment, make_record, plain_values, token_info


class CheckMeta(type):
    answer = None

    def __instancecheck__(cls, instance):
        if cls.answer == "raises":
            raise FuzzError("isinstance")
        return cls.answer


def call(draw, implementation, log, patch, now, state):
    cls, _ = deployment(draw, implementation, log, patch, now)
    if draw.index(4) == 0:
        cls = type("Plain", (implementation.Authenticator,), {"user_engine": cls.user_engine})
    user_id = log.witness(draw.pick(["alice", None]) if draw.case or draw.chance()
                          else plain_values(draw, log))
    info = token_info(draw, log)
    names, values = ["user_id", "token_info"], [user_id, info]
    given = draw.index(4)
    if given:
        record, _ = make_record(draw, log, "alice")
        names.append("user_object")
        values.append(draw.pick([record, None, 0, "alice"]))
        if given >= 2:
            user_class = CheckMeta("Users", (), {"answer": draw.pick([True, False, "raises", 1])})
            patch.setattr(implementation, "User", user_class)
            if given == 3:
                patch.setattr(implementation, "User", type(record))
    args, kwargs = arrange(draw, names, values)
    return cls.refresh(*args, **kwargs)


if __name__ == "__main__":
    main(call, "refresh")
