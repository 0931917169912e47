"""A stand-in for the bcrypt package, for the reference-leak and the
free-threaded checks.

The leak check runs the stand-in user store (userstore/standin) on Debian's
debug interpreter, where a compiled package built for the release interpreter
would upset the total reference count it measures; bcrypt has no wheel for a
free-threaded interpreter. This pure-Python module answers the three calls the
store makes, with hashes of bcrypt's form (a ``$2b$`` prefix, a cost, 22
characters of salt and 31 of digest) whose digest is salted SHA-256 instead of
bcrypt: the same answers to the same passwords, with no strength and no
compiled code.
"""

import hashlib
import hmac
import secrets

_ALPHABET = "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"


def _text(data: bytes, length: int) -> bytes:
    return "".join(_ALPHABET[byte % 64] for byte in data[:length]).encode("ascii")


def gensalt(rounds: int = 12, prefix: bytes = b"2b") -> bytes:
    return b"$" + prefix + b"$%02d$" % rounds + _text(secrets.token_bytes(22), 22)


def hashpw(password: bytes, salt: bytes) -> bytes:
    # $2a$, $2b$ and $2y$ name one algorithm, as they do to bcrypt: the digest
    # is the same under each prefix.
    head = salt[:29]
    return head + _text(hashlib.sha256(b"$2b$" + head[4:] + password).digest(), 31)


def checkpw(password: bytes, hashed_password: bytes) -> bool:
    return hmac.compare_digest(hashpw(password, hashed_password), hashed_password)
