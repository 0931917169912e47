"""The two authenticator classes as plain Python: the module's twin.

This is the code a user would write instead of importing the C++ module: the
same classes, settings, signatures, annotations and documentation, the same
steps and the same calls into `jwt`, `datetime`, `round` and the user store, in
the same order. Like the module, it looks up `datetime`, `jwt` and `User` as
module globals at every call, so that they can be replaced.

It is the oracle of the tests (tests/test_twin_differential.py runs both on
odd objects and compares what they answer, raise and call) and the pure-Python
and Cython implementations the benchmark measures the module against
(bench/README.md).
"""

import hashlib
import hmac
from datetime import datetime

import jwt
from kov_meta_auth.user import User


def _text_or_bytes(value, what):
    """The UTF-8 bytes of a text (a subclass's own encode is not called), or
    bytes as they are; anything else is refused, None and bytearray too."""
    if isinstance(value, str):
        return str.encode(value)
    if isinstance(value, bytes):
        return value
    raise TypeError(f"password fingerprint: the {what} must be str or bytes, not {type(value).__name__}")


def password_fingerprint(key, stored_hash):
    """HMAC-SHA512 of the stored password hash under the signing key, in hex."""
    key = _text_or_bytes(key, "key")
    stored_hash = _text_or_bytes(stored_hash, "stored password hash")
    return hmac.new(key, stored_hash, hashlib.sha512).hexdigest()


# The key last prepared: (whether it was a text, a copy of its bytes, jwt,
# jwt.Key, the prepared key). The copy keeps the caller's key object unheld.
_prepared = (None, None, None, None, None)


def _signing_key(key):
    """What `jwt.encode` and `jwt.decode` get for a non-empty key: where `jwt`
    has `Key.load`, `jwt.Key.load(key, "HS512")` for an exact text (one with
    a UTF-8 form) or bytes, made once and kept while the key's value, `jwt`
    and its `Key` stay the same; otherwise the key itself."""
    global _prepared
    if type(key) is str:
        try:
            value = key.encode()
        except UnicodeEncodeError:
            return key
    elif type(key) is bytes:
        value = bytes(memoryview(key))
    else:
        return key
    key_class = getattr(jwt, "Key", None)
    if key_class is None:
        return key
    text, kept_value, kept_jwt, kept_class, prepared = _prepared
    if kept_jwt is jwt and kept_class is key_class and text is (type(key) is str) and kept_value == value:
        return prepared
    load = getattr(key_class, "load", None)
    if load is None:
        return key
    prepared = load(key, "HS512")
    _prepared = (type(key) is str, value, jwt, key_class, prepared)
    return prepared


def _sign(cls, claims):
    """The token of `claims` under the class's key, which must not be empty;
    `jwt.encode` is looked up before the key, as the module does."""
    encode = jwt.encode
    key = cls.key
    if isinstance(key, (str, bytes)) and not key:
        raise jwt.InvalidKeyError("HMAC key must not be empty.")
    return encode(claims, _signing_key(key), algorithm="HS512")


def fingerprint_matches(key, stored_hash, claimed):
    """Whether `claimed` is the fingerprint of the stored hash, compared in
    constant time; a claim that is no text, or has no UTF-8 form, is not."""
    expected = password_fingerprint(key, stored_hash)
    if not isinstance(claimed, str):
        return False
    try:
        claimed = claimed.encode()
    except UnicodeEncodeError:
        return False
    return hmac.compare_digest(expected.encode(), claimed)


class Authenticator:
    """General Authenticator Definition"""

    user_engine: User = object

    @classmethod
    def refresh(cls, user_id, token_info: dict, user_object: User = None):
        """refresh information to be stored in access token

        Args:
            user_id: username
            token_info: information from refresh token
            user_object: Could pass directly the user_object to avoid a second load

        Returns:
            user_profile: User data except password
            token_info: information to be set in ACCESS token
        """
        if not isinstance(user_object, User):
            user_object = cls.user_engine.load(name=user_id)
        if not user_object:
            return {}, {}
        raw_profile = user_object.get_display_data()
        user_profile = raw_profile.pop("_unknown", {})
        user_profile.update(raw_profile)
        user_profile.pop("hashed_passwd", None)
        return user_profile, token_info

    @classmethod
    def authenticate(cls, payload: dict, token_info: dict):
        """authenticate user

        Args:
            payload: Information provided by user to get authenticated
            token_info: Information

        Returns:
            callback_token: a callback JWT if it is successful
        """

    @classmethod
    def parse_callback(cls, payload):
        """Parse callback data and provide necessary information for create an

        Args:
            payload:  should contain at least these two items:
                * token: callback token string
                * state: stored redirection information

        Returns:
            user_data: User data except password
            token_info: information to be set in REFRESH token
            state: Redirect location
        """


class LocalAuthenticator(Authenticator):
    """Local Authenticator, could be used for a simple user / password check
    """

    key = ""
    PASSWORD_TOKEN_LIFETIME = 3600
    CALLBACK_TOKEN_LIFETIME = 15
    CALLBACK_TOKEN_NAME = "kov_callback_token"

    @classmethod
    def authenticate(cls, payload: dict, token_info: dict) -> str:
        """Authenticate the user and prepare the callback information

        Args:
            payload: payload to be signed. typically: username, password etc...
            token_info: token information to be signed

        Returns:
            str: Call back token
        """
        username = payload.pop("username", None)
        password = payload.pop("password", None)
        state = payload.pop("state", "")
        if not username or not password:
            return ""
        user = cls.user_engine.load(name=username)
        if not user:
            return ""
        if not cls.user_engine.validate_htpasswd(password, user.hashed_passwd):
            return ""
        exp = int(round(datetime.now().timestamp() + cls.CALLBACK_TOKEN_LIFETIME))
        claims = {"user_id": user.name, "name": cls.CALLBACK_TOKEN_NAME, "exp": exp,
                  "token_info": token_info, "state": state}
        return _sign(cls, claims)

    @classmethod
    def parse_callback(cls, payload: dict):
        """Parse the callback information to check if it is trustful

        Args:
            payload (dict): data passed to callback

        Returns:
            user, token info, state
        """
        token = payload.pop("token", "")
        if not token:
            return "", {}, ""
        try:
            decode = jwt.decode
            data = token.encode()
            key = cls.key
            if isinstance(key, (str, bytes)) and not key:
                return "", {}, ""
            claims = decode(data, _signing_key(key), algorithms=["HS512"], options={"require": ["exp"]})
        except jwt.PyJWTError:
            return "", {}, ""
        if claims.get("name", "") != cls.CALLBACK_TOKEN_NAME:
            return "", {}, ""
        return claims.get("user_id", ""), claims.get("token_info", {}), claims.get("state", "")

    @classmethod
    def get_password_reset_token(cls, user_id: str):
        """Get password reset token

        Args:
            user_id (str): Username
        """
        user = cls.user_engine.load(name=user_id)
        if not user:
            return ""
        exp = int(round(datetime.now().timestamp() + cls.PASSWORD_TOKEN_LIFETIME))
        stored_hash = user.hashed_passwd
        claims = {"id": user_id, "pass": password_fingerprint(cls.key, stored_hash), "exp": exp}
        return _sign(cls, claims)

    @classmethod
    def parse_password_reset_token(cls, payload: dict):
        """Parse when the user has clicked the

        Args:
            payload (dict): payload of user's call
                {token (str): password reset token}

        Returns:
            User object: username whose password could be reset
        """
        token = payload.pop("token", "")
        if not token:
            return ""
        try:
            decode = jwt.decode
            data = token.encode()
            key = cls.key
            if isinstance(key, (str, bytes)) and not key:
                return ""
            claims = decode(data, _signing_key(key), algorithms=["HS512"], options={"require": ["exp"]})
        except jwt.PyJWTError:
            return ""
        user_id = claims.get("id", "")
        if not user_id:
            return ""
        user = cls.user_engine.load(name=user_id)
        if not user:
            return ""
        stored_hash = user.hashed_passwd
        key = cls.key
        if not fingerprint_matches(key, stored_hash, claims.get("pass", "")):
            return ""
        return user
