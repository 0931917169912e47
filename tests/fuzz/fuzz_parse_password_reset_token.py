#!/usr/bin/env python3
"""LocalAuthenticator.parse_password_reset_token(payload) against the twin."""

from common import main
from grammar import arrange, deployment, entries_of, payload, payload_state


def call(draw, implementation, log, patch, now, state):
    cls, stored_hash = deployment(draw, implementation, log, patch, now)
    mapping = payload(draw, log, entries_of(draw, log, ["token"], now, stored_hash, "reset"))
    args, kwargs = arrange(draw, ["payload"], [mapping])
    try:
        return cls.parse_password_reset_token(*args, **kwargs)
    finally:
        state["payload"] = payload_state(mapping)


if __name__ == "__main__":
    main(call, "parse_password_reset_token")
