# pyright: standard
"""Wrong uses of the module, each of which both type checkers must reject.

Each line marked `expect:` names the error code that mypy and the rule
that pyright must report on it; tools/check-types.sh checks that they
report exactly these errors, on these lines, and no others.
"""

from __future__ import annotations

from authenticator import Authenticator, LocalAuthenticator


class SignIn(LocalAuthenticator):
    key = "k" * 64


class Record:
    name = "alice"
    hashed_passwd = ""


class NoPasswordCheck:
    """A user store that cannot check a password."""

    @classmethod
    def load(cls, name: str) -> Record | None:
        return None


class LoadsByUsername:
    """A user store whose `load` takes no keyword `name`."""

    @classmethod
    def load(cls, username: str) -> Record | None:
        return None

    @classmethod
    def validate_htpasswd(cls, password: str, hashed: str) -> bool:
        return False


class WithoutCheck(LocalAuthenticator):
    user_engine = NoPasswordCheck  # expect: mypy[assignment] pyright[reportAssignmentType]


class WithWrongLoad(LocalAuthenticator):
    user_engine = LoadsByUsername  # expect: mypy[assignment] pyright[reportAssignmentType]


def misuse() -> None:
    LocalAuthenticator.authenticate("not a dict", 42)  # expect: mypy[arg-type] pyright[reportArgumentType]
    token: int = SignIn.authenticate({}, {})  # expect: mypy[assignment] pyright[reportAssignmentType]
    SignIn.parse_callback(payload={}, state="/")  # expect: mypy[call-arg] pyright[reportCallIssue]
    SignIn.refresh("alice")  # expect: mypy[call-arg] pyright[reportCallIssue]
    SignIn.get_password_reset_token(7)  # expect: mypy[arg-type] pyright[reportArgumentType]
    user_id, state = SignIn.parse_callback({"token": ""})  # expect: mypy[misc] pyright[reportAssignmentType]
    record = SignIn.parse_password_reset_token({"token": ""})
    print(record.name)  # expect: mypy[union-attr] pyright[reportAttributeAccessIssue]
    SignIn.key = 64  # expect: mypy[assignment] pyright[reportAttributeAccessIssue]
    Authenticator.user_engine = dict  # expect: mypy[assignment] pyright[reportAttributeAccessIssue]
    profile: str = Authenticator.refresh("alice", {})[0]  # expect: mypy[assignment] pyright[reportAssignmentType]
    print(token, user_id, state, profile)
