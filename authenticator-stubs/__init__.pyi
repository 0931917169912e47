# Type information for the `authenticator` extension module.
#
# The module is a single compiled file, so its types live in this stub-only
# package, which type checkers find beside it in site-packages.

from collections.abc import MutableMapping
from datetime import datetime as datetime
from typing import Any, ClassVar, Literal

import jwt as jwt
from kov_meta_auth.user import User as User

class Authenticator:
    """General Authenticator Definition"""

    # The user store's class through which users are loaded; the plain
    # `object` type until a deployment assigns its own.
    user_engine: ClassVar[type[User]]

    @classmethod
    def refresh(
        cls, user_id: str, token_info: dict[str, Any], user_object: User | None = None
    ) -> tuple[dict[str, Any], dict[str, Any]]:
        """Answer the user's profile without the password hash, and `token_info`.

        A user the store does not know answers two new empty dicts.
        """

    # Hooks: they answer None here; a concrete authenticator answers a token
    # and the triple of a verified callback.
    @classmethod
    def authenticate(
        cls, payload: MutableMapping[str, Any], token_info: dict[str, Any]
    ) -> str | None: ...
    @classmethod
    def parse_callback(
        cls, payload: MutableMapping[str, Any]
    ) -> tuple[str, dict[str, Any], str] | None: ...

class LocalAuthenticator(Authenticator):
    """Local Authenticator, could be used for a simple user / password check"""

    # The HMAC key of every token: a random secret of at least 64 bytes. The
    # default, empty, makes every token operation refuse.
    key: ClassVar[str | bytes]
    # Seconds from issue to expiry.
    PASSWORD_TOKEN_LIFETIME: ClassVar[int | float]
    CALLBACK_TOKEN_LIFETIME: ClassVar[int | float]
    # The `name` claim that tells a callback token from the other tokens.
    CALLBACK_TOKEN_NAME: ClassVar[str]

    @classmethod
    def authenticate(cls, payload: MutableMapping[str, Any], token_info: dict[str, Any]) -> str:
        """Answer a callback token for the form's username and password, or "".

        Removes `username`, `password` and `state` from `payload`.
        """

    @classmethod
    def parse_callback(cls, payload: MutableMapping[str, Any]) -> tuple[str, dict[str, Any], str]:
        """Answer (user name, token_info, state) of the token in `payload`.

        Removes `token` from `payload`; a refused token answers ("", {}, "").
        """

    @classmethod
    def get_password_reset_token(cls, user_id: str) -> str:
        """Answer a password reset token for `user_id`, or "" for an unknown user."""

    @classmethod
    def parse_password_reset_token(cls, payload: MutableMapping[str, Any]) -> User | Literal[""]:
        """Answer the user record of the reset token in `payload`, or "".

        Removes `token` from `payload`.
        """
