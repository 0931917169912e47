"""The two authenticator classes as plain Python.

This is the code a user would write instead of importing the C++ module: the
same steps, the same calls into `jwt`, `datetime` and the user store, in the
same order. The benchmark runs it as it is and, compiled with Cython, as a
second twin. Like the module, it looks up `datetime`, `jwt` and `User` as
module globals at every call, so the benchmark can replace them.
"""

import hashlib
import hmac
from datetime import datetime

import jwt
from kov_meta_auth.user import User


def password_fingerprint(key, stored_hash):
    """HMAC-SHA512 of the stored password hash under the signing key, in hex."""
    if isinstance(key, str):
        key = key.encode()
    if isinstance(stored_hash, str):
        stored_hash = stored_hash.encode()
    return hmac.new(key, stored_hash, hashlib.sha512).hexdigest()


class Authenticator:
    """General Authenticator Definition"""

    user_engine: User = object

    @classmethod
    def refresh(cls, user_id, token_info: dict, user_object: User = None):
        """refresh information to be stored in access token"""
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
        """authenticate user"""
        return None

    @classmethod
    def parse_callback(cls, payload):
        """Parse callback data and provide necessary information for create an"""
        return None


class LocalAuthenticator(Authenticator):
    """Local Authenticator, could be used for a simple user / password check"""

    key = ""
    PASSWORD_TOKEN_LIFETIME = 3600
    CALLBACK_TOKEN_LIFETIME = 15
    CALLBACK_TOKEN_NAME = "kov_callback_token"

    @classmethod
    def authenticate(cls, payload: dict, token_info: dict) -> str:
        """Authenticate the user and prepare the callback information"""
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
        claims = {
            "user_id": user.name,
            "name": cls.CALLBACK_TOKEN_NAME,
            "exp": exp,
            "token_info": token_info,
            "state": state,
        }
        return jwt.encode(claims, cls.key, algorithm="HS512")

    @classmethod
    def parse_callback(cls, payload: dict):
        """Parse the callback information to check if it is trustful"""
        token = payload.pop("token", "")
        if not token:
            return "", {}, ""
        try:
            payload = jwt.decode(
                token.encode(), cls.key, algorithms=["HS512"], options={"require": ["exp"]}
            )
        except jwt.PyJWTError:
            return "", {}, ""
        if payload.get("name", "") != cls.CALLBACK_TOKEN_NAME:
            return "", {}, ""
        return payload.get("user_id", ""), payload.get("token_info", {}), payload.get("state", "")

    @classmethod
    def get_password_reset_token(cls, user_id: str):
        """Get password reset token"""
        user = cls.user_engine.load(name=user_id)
        if not user:
            return ""
        exp = int(round(datetime.now().timestamp() + cls.PASSWORD_TOKEN_LIFETIME))
        claims = {
            "id": user_id,
            "pass": password_fingerprint(cls.key, user.hashed_passwd),
            "exp": exp,
        }
        return jwt.encode(claims, cls.key, algorithm="HS512")

    @classmethod
    def parse_password_reset_token(cls, payload: dict):
        """Parse when the user has clicked the"""
        token = payload.pop("token", "")
        if not token:
            return ""
        try:
            claims = jwt.decode(
                token.encode(), cls.key, algorithms=["HS512"], options={"require": ["exp"]}
            )
        except jwt.PyJWTError:
            return ""
        user_id = claims.get("id", "")
        if not user_id:
            return ""
        user = cls.user_engine.load(name=user_id)
        if not user:
            return ""
        fingerprint = password_fingerprint(cls.key, user.hashed_passwd)
        if not hmac.compare_digest(fingerprint, claims.get("pass", "")):
            return ""
        return user
