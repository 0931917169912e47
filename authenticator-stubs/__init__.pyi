# Type information for the `authenticator` extension module.
#
# The module is a single compiled file, so its types live in this stub-only
# package, which type checkers find beside it in site-packages.

from collections.abc import MutableMapping
from datetime import datetime as datetime
from typing import Any, ClassVar, Literal, Protocol, TypeVar

import jwt as jwt
from kov_meta_auth.user import User as User

_Record = TypeVar("_Record", covariant=True)
_R = TypeVar("_R")

class _UserStore(Protocol[_Record]):
    """What the module calls on `user_engine`: any class with these two class
    methods is a user store, whatever it derives from.

    The record that `load` answers is the store's own type; a false value
    (such as None) means that no user has the name.
    """

    def load(self, *, name: str) -> _Record | None: ...
    # Called with the submitted password and the record's `hashed_passwd`;
    # its answer is tested for truth.
    def validate_htpasswd(self, password: str, hashed: str, /) -> object: ...

# A class whose `user_engine` answers records of type _Record.
class _WithUserStore(Protocol[_Record]):
    @property
    def user_engine(self) -> _UserStore[_Record]: ...

class Authenticator:
    """General Authenticator Definition"""

    # The user store's class through which users are loaded; the plain
    # `object` type until a deployment assigns its own. It is declared without
    # ClassVar so that a subclass's own store, with its record type, is what
    # `parse_password_reset_token` sees through `cls`: pyright matches a
    # class against a protocol's read-only member only when the class does
    # not declare it a ClassVar.
    user_engine: _UserStore[Any]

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

    # Every `payload` loses the entries that the operation reads, so it must
    # be mutable. Werkzeug's read-only ImmutableMultiDict (Flask's
    # `request.form`) derives from dict in its own types, so no parameter
    # type can refuse it; the docstrings say it instead.
    @classmethod
    def authenticate(cls, payload: MutableMapping[str, Any], token_info: dict[str, Any]) -> str:
        """Answer a callback token for the form's username and password, or "".

        Removes `username`, `password` and `state` from `payload`, which must
        be mutable: pass a copy of a read-only form, such as Flask's
        `request.form.to_dict()`.
        """

    @classmethod
    def parse_callback(cls, payload: MutableMapping[str, Any]) -> tuple[str, dict[str, Any], str]:
        """Answer (user name, token_info, state) of the token in `payload`.

        Removes `token` from `payload`, which must be mutable (pass
        `request.args.to_dict()`, not `request.args`); a refused token
        answers ("", {}, "").
        """

    @classmethod
    def get_password_reset_token(cls, user_id: str) -> str:
        """Answer a password reset token for `user_id`, or "" for an unknown user."""

    @classmethod
    def parse_password_reset_token(
        cls: type[_WithUserStore[_R]], payload: MutableMapping[str, Any]
    ) -> _R | Literal[""]:
        """Answer the user record of the reset token in `payload`, or "".

        The record is what `cls.user_engine.load` answers, of its type.
        Removes `token` from `payload`, which must be mutable.
        """
