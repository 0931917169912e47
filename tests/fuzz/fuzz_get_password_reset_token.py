#!/usr/bin/env python3
"""LocalAuthenticator.get_password_reset_token(user_id) against the twin."""

from common import main
from grammar import arrange, deployment, plain_values


def call(draw, implementation, log, patch, now, state):
    cls, _ = deployment(draw, implementation, log, patch, now)
    user_id = log.witness(draw.pick(["alice", None]) if draw.case or draw.chance()
                          else plain_values(draw, log))
    args, kwargs = arrange(draw, ["user_id"], [user_id])
    return cls.get_password_reset_token(*args, **kwargs)


if __name__ == "__main__":
    main(call, "get_password_reset_token")
