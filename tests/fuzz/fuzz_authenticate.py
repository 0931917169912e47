#!/usr/bin/env python3
"""LocalAuthenticator.authenticate(payload, token_info) against the twin."""

from common import main
from grammar import arrange, deployment, entries_of, payload, payload_state, token_info


def call(draw, implementation, log, patch, now, state):
    cls, _ = deployment(draw, implementation, log, patch, now)
    mapping = payload(draw, log, entries_of(draw, log, ["username", "password", "state"], now))
    info = token_info(draw, log)
    args, kwargs = arrange(draw, ["payload", "token_info"], [mapping, info])
    try:
        return cls.authenticate(*args, **kwargs)
    finally:
        state["payload"] = payload_state(mapping)


if __name__ == "__main__":
    main(call, "authenticate")
