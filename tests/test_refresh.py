"""Authenticator.refresh: the profile data and token information that the
host stores in an access token."""

from __future__ import annotations

import pytest

import authenticator
from authenticator import Authenticator
from kov_meta_auth.user import User


class Record(User):
    """A user record whose display data is a dictionary the test holds."""

    def __init__(self, display_data) -> None:
        super().__init__("rec", "$2y$04$" + "a" * 53)
        self.display_data = display_data

    def get_display_data(self):
        return self.display_data


class Store:
    """A user store that answers a prepared record and records each load."""

    def __init__(self, record) -> None:
        self.record = record
        self.calls: list = []

    def load(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.record


def authenticator_with(engine):
    class Configured(Authenticator):
        user_engine = engine

    return Configured


def test_profile_leaves_out_the_password_hash(users):
    token_info = {"scope": "profile"}
    profile, info = authenticator_with(users).refresh("alice", token_info)
    assert profile == {"name": "alice", "display_name": "Alice Liddell", "email": "alice@example.org"}
    assert list(profile) == ["name", "display_name", "email"]
    assert info is token_info


def test_unknown_fields_come_first_and_the_display_data_wins():
    unknown = {"B": 2, "A": 3, "hashed_passwd": "leaked"}
    display = {"A": 1, "hashed_passwd": "$2y$...", "_unknown": unknown}
    profile, _ = Authenticator.refresh(None, {}, Record(display))
    assert profile is unknown
    assert list(profile.items()) == [("B", 2), ("A", 1)]
    assert display == {"A": 1, "hashed_passwd": "$2y$..."}


def test_display_data_without_unknown_fields_gives_a_new_dictionary():
    display = {"x": 1, "hashed_passwd": "h", "y": 2}
    profile, _ = Authenticator.refresh(None, {}, Record(display))
    assert list(profile.items()) == [("x", 1), ("y", 2)]
    assert profile is not display
    assert display == {"x": 1, "hashed_passwd": "h", "y": 2}


class Recording(dict):
    """Display data that is not a plain dict: its methods are called by name."""

    log: list = []

    def pop(self, *args):
        self.log.append(("pop", args))
        return super().pop(*args)

    def update(self, *args):
        self.log.append(("update", args))
        return super().update(*args)


def test_mappings_other_than_dict_have_their_methods_called():
    Recording.log = []
    unknown = Recording(extra=1)
    display = Recording(name="n", hashed_passwd="h", _unknown=unknown)
    profile, _ = Authenticator.refresh(None, {}, Record(display))
    assert profile is unknown and dict(profile) == {"extra": 1, "name": "n"}
    fallback = Recording.log[0][1][1]
    assert Recording.log == [
        ("pop", ("_unknown", fallback)),
        ("update", (display,)),
        ("pop", ("hashed_passwd", None)),
    ]
    assert fallback == {} and type(fallback) is dict


@pytest.mark.parametrize("user_id", ["alice", None, 42])
def test_a_user_record_passed_in_spares_the_load(user_id):
    record = Record({"k": "v"})
    engine = Store(record=None)
    assert authenticator_with(engine).refresh(user_id, {}, record)[0] == {"k": "v"}
    assert engine.calls == []


@pytest.mark.parametrize("user_object", [None, "alice", object(), {"name": "alice"}])
def test_anything_but_a_user_record_is_loaded_by_name(user_object):
    engine = Store(Record({"k": "v"}))
    assert authenticator_with(engine).refresh("alice", {}, user_object)[0] == {"k": "v"}
    assert engine.calls == [((), {"name": "alice"})]


class Falsy(Record):
    def __bool__(self):
        return False


@pytest.mark.parametrize("found", [None, "", 0, Falsy({"k": "v"})])
def test_missing_user_answers_two_new_empty_dictionaries(found):
    token_info = {"scope": "x"}
    configured = authenticator_with(Store(found))
    first = configured.refresh("nobody", token_info)
    second = configured.refresh("nobody", token_info)
    assert type(first) is tuple and first == ({}, {})
    assert first[1] is not token_info
    assert len({id(d) for d in (*first, *second)}) == 4


def test_default_user_engine_cannot_load():
    with pytest.raises(AttributeError, match="load"):
        Authenticator.refresh("alice", {})
    assert Authenticator.refresh(None, {}, Record({"k": 1}))[0] == {"k": 1}


def test_token_information_is_handed_back_untouched():
    for token_info in ({"a": 1}, ["not", "a", "dict"], None):
        assert Authenticator.refresh(None, token_info, Record({}))[1] is token_info


def test_user_class_is_looked_up_on_the_module_at_each_call(monkeypatch):
    record = Record({"k": 1})
    monkeypatch.setattr(authenticator, "User", dict)
    engine = Store(Record({"loaded": True}))
    # `record` is no longer an instance of the module's User: it gets loaded.
    assert authenticator_with(engine).refresh("alice", {}, record)[0] == {"loaded": True}
    monkeypatch.delattr(authenticator, "User")
    with pytest.raises(NameError, match="^name 'User' is not defined$"):
        Authenticator.refresh("alice", {}, record)


class Boom(Exception):
    pass


class RaisingTruth(Record):
    def __bool__(self):
        raise Boom


def raise_boom(*args, **kwargs):
    raise Boom


@pytest.mark.parametrize(
    ("engine", "user_object", "expected"),
    [
        (Store(None), None, None),
        (type("Raising", (), {"load": staticmethod(raise_boom)}), None, Boom),
        (Store(RaisingTruth({})), None, Boom),
        (Store(object()), None, AttributeError),  # record without get_display_data
        (Store(Record(["not", "a", "mapping"])), None, TypeError),  # list.pop takes one value
        (Store(Record({"_unknown": "text"})), None, AttributeError),
    ],
)
def test_failures_propagate_unchanged(engine, user_object, expected, monkeypatch):
    monkeypatch.setattr(authenticator, "User", Record)
    configured = authenticator_with(engine)
    if expected is None:
        configured.refresh("alice", {}, user_object)
    else:
        with pytest.raises(expected):
            configured.refresh("alice", {}, user_object)


def test_isinstance_errors_propagate(monkeypatch):
    monkeypatch.setattr(authenticator, "User", 5)
    with pytest.raises(TypeError):
        Authenticator.refresh("alice", {})
