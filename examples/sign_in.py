"""A sign-in flow and a password reset, end to end, on the stand-in user store.

Run it with `make demo`. Each step prints what the host application would
see; the refusals show what an attacker would get.
"""

from __future__ import annotations

import base64
import json
import secrets

import authenticator
from authenticator import LocalAuthenticator
from kov_meta_auth.user import User


class Users(User):
    """The deployment's user store: here, the in-memory stand-in."""

    bcrypt_rounds = 10


class SignIn(LocalAuthenticator):
    """The deployment's authenticator: its own user store and signing key."""

    user_engine = Users
    # A deployment reads this from its secret store: a random secret of at
    # least 64 bytes. Changing it ends every token issued under the old one.
    key = secrets.token_urlsafe(64)


def step(title: str, value: object) -> None:
    print(f"{title:<44} {value!r}")


def claims(token: str) -> dict:
    body = token.split(".")[1]
    return json.loads(base64.urlsafe_b64decode(body + "=" * (-len(body) % 4)))


def sign_in() -> None:
    print("== sign-in")
    Users.add("alice", "correct horse battery staple", display_name="Alice Liddell",
              email="alice@example.org", team="wonderland")
    step("stored password hash (htpasswd -B form)", Users.load(name="alice").hashed_passwd[:7] + "...")

    form = {"username": "alice", "password": "correct horse battery staple", "state": "/inbox",
            "csrf": "kept by the host"}
    token = SignIn.authenticate(form, {"scope": "mail"})
    step("1. authenticate(form, token_info)", token[:32] + "...")
    step("   form afterwards", form)
    step("   token claims (readable, signed)", claims(token))

    user_id, token_info, state = SignIn.parse_callback({"token": token})
    step("2. parse_callback({'token': token})", (user_id, token_info, state))

    profile, info = SignIn.refresh(user_id, token_info)
    step("3. refresh(user_id, token_info) profile", profile)
    step("   token information", info)

    print("-- refusals")
    step("wrong password", SignIn.authenticate({"username": "alice", "password": "guess"}, {}))
    step("unknown user", SignIn.authenticate({"username": "mallory", "password": "x"}, {}))
    header, body, signature = token.split(".")
    forged = json.dumps({**claims(token), "user_id": "admin"}).encode()
    tampered = ".".join([header, base64.urlsafe_b64encode(forged).rstrip(b"=").decode(), signature])
    step("tampered token", SignIn.parse_callback({"token": tampered}))

    class OtherSite(SignIn):
        key = secrets.token_urlsafe(64)

    step("token from another key", OtherSite.parse_callback({"token": token}))
    step("the default empty key refuses", LocalAuthenticator.parse_callback({"token": token}))


def password_reset() -> None:
    print("== password reset")
    reset = SignIn.get_password_reset_token("alice")
    step("1. get_password_reset_token('alice')", reset[:32] + "...")
    step("   claims (a fingerprint, not the hash)", {**claims(reset), "pass": claims(reset)["pass"][:16] + "..."})
    record = SignIn.parse_password_reset_token({"token": reset})
    step("2. parse_password_reset_token", record)
    Users.set_password(record.name, "a brand new passphrase")
    step("3. password changed; same token again", SignIn.parse_password_reset_token({"token": reset}))
    step("   reset token as callback token", SignIn.parse_callback({"token": reset}))
    new_form = {"username": "alice", "password": "a brand new passphrase"}
    step("   sign-in with the new password works", bool(SignIn.authenticate(new_form, {})))
    step("unknown user gets no reset token", SignIn.get_password_reset_token("mallory"))


if __name__ == "__main__":
    print(f"authenticator from {authenticator.__file__}")
    sign_in()
    password_reset()
