#!/usr/bin/env python3
"""LocalAuthenticator.parse_callback(payload) against the twin."""

from common import main
from grammar import arrange, deployment, entries_of, payload, payload_state


def call(draw, implementation, log, patch, now, state):
    cls, _ = deployment(draw, implementation, log, patch, now, store=False)
    mapping = payload(draw, log, entries_of(draw, log, ["token", "state"], now, token_kind="callback"))
    args, kwargs = arrange(draw, ["payload"], [mapping])
    try:
        return cls.parse_callback(*args, **kwargs)
    finally:
        state["payload"] = payload_state(mapping)


if __name__ == "__main__":
    main(call, "parse_callback")
