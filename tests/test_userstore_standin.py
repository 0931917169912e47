"""Tests of the in-memory kov_meta_auth.user store used in development."""

import bcrypt
import pytest

from kov_meta_auth.user import User

PASSWORD = "correct horse"


@pytest.fixture
def users():
    """An empty store of its own, hashing at bcrypt's lowest cost for speed."""

    class Users(User):
        bcrypt_rounds = 4

    return Users


@pytest.fixture
def alice(users):
    return users.add("alice", PASSWORD, display_name="Alice A.", email="alice@example.org")


def bcrypt_hash(password: bytes, prefix: str = "$2y$") -> str:
    """A hash made by the bcrypt package itself, as htpasswd -B would write it."""
    hashed = bcrypt.hashpw(password, bcrypt.gensalt(4)).decode("ascii")
    return prefix + hashed[4:]


class TestAddAndLoad:
    def test_load_answers_the_added_record_each_time(self, users, alice):
        assert users.load("alice") is alice
        assert users.load(name="alice") is alice
        assert (alice.name, alice.display_name, alice.email) == ("alice", "Alice A.", "alice@example.org")

    @pytest.mark.parametrize("name", ["bob", "Alice", "", None, 1, b"alice", ["alice"]])
    def test_load_unknown_or_non_str_name_answers_none(self, users, alice, name):
        assert users.load(name) is None

    def test_hash_is_2y_at_class_cost_and_verifies_with_bcrypt(self, users, alice):
        assert alice.hashed_passwd.startswith("$2y$04$")
        as_2b = ("$2b$" + alice.hashed_passwd[4:]).encode("ascii")
        assert bcrypt.checkpw(PASSWORD.encode(), as_2b)
        assert not bcrypt.checkpw(b"wrong", as_2b)

    def test_duplicate_name_is_refused_and_keeps_the_first(self, users, alice):
        hashed = alice.hashed_passwd
        with pytest.raises(ValueError, match="alice"):
            users.add("alice", "other")
        assert users.load("alice") is alice
        assert alice.hashed_passwd == hashed

    def test_password_over_72_bytes_is_refused(self, users):
        # bcrypt would ignore the tail, so the hash would accept any password
        # sharing the first 72 bytes.
        with pytest.raises(ValueError, match="72"):
            users.add("bob", "x" * 73)
        assert users.load("bob") is None

    @pytest.mark.parametrize(
        "name, error", [("", ValueError), ("a:b", ValueError), ("a\nb", ValueError), (None, TypeError)]
    )
    def test_name_unusable_in_htpasswd_is_refused(self, users, name, error):
        with pytest.raises(error):
            users.add(name, PASSWORD)


class TestValidate:
    @pytest.mark.parametrize(
        "password, expected",
        [
            (PASSWORD, True),
            (PASSWORD.encode(), True),
            ("wrong", False),
            (PASSWORD + " ", False),
            ("", False),
            (None, False),
            (123, False),
            ([PASSWORD], False),
        ],
    )
    def test_password_against_stored_hash(self, users, alice, password, expected):
        assert users.validate_htpasswd(password, alice.hashed_passwd) is expected

    def test_str_password_is_utf8(self, users):
        record = users.add("bob", "pässwörd")
        assert users.validate_htpasswd("pässwörd".encode("utf-8"), record.hashed_passwd)
        assert not users.validate_htpasswd("pässwörd".encode("latin-1"), record.hashed_passwd)

    @pytest.mark.parametrize("prefix", ["$2y$", "$2b$", "$2a$"])
    @pytest.mark.parametrize("as_bytes", [False, True])
    def test_accepts_each_bcrypt_prefix_as_str_or_bytes(self, users, prefix, as_bytes):
        hashed = bcrypt_hash(b"pw", prefix)
        stored = hashed.encode("ascii") if as_bytes else hashed
        assert users.validate_htpasswd("pw", stored) is True
        assert users.validate_htpasswd("px", stored) is False

    @pytest.mark.parametrize(
        "password",
        ["a" * 73, "a" * 1000, "é" * 37],  # the last is 37 characters but 74 bytes
        ids=["73", "1000", "74-bytes-utf8"],
    )
    def test_password_over_72_bytes_answers_false(self, users, password):
        # The hash is of the first 72 bytes: a bcrypt that truncates would
        # accept the longer password.
        hashed = bcrypt_hash(password.encode("utf-8")[:72])
        assert users.validate_htpasswd(password, hashed) is False

    def test_password_of_exactly_72_bytes_is_checked(self, users):
        assert users.validate_htpasswd("a" * 72, bcrypt_hash(b"a" * 72)) is True

    @pytest.mark.parametrize(
        "hashed",
        [
            "",
            "plain-text-password",
            "$apr1$salt$Nn.iYzGZnV7h0Ot8QJkNs/",
            "{SHA}W6ph5Mm5Pz8GgiULbPgzG37mj9g=",
            "$2y$04$tooshort",
            "$2x$04$" + "a" * 53,
            None,
        ],
    )
    def test_non_bcrypt_hash_raises(self, users, hashed):
        with pytest.raises(ValueError, match="bcrypt"):
            users.validate_htpasswd(PASSWORD, hashed)


class TestChangeAndRemove:
    def test_set_password_rehashes_with_new_salt(self, users, alice):
        old = alice.hashed_passwd
        users.set_password("alice", PASSWORD)
        assert alice.hashed_passwd != old
        assert alice.hashed_passwd.startswith("$2y$04$")
        assert users.validate_htpasswd(PASSWORD, alice.hashed_passwd)

    def test_set_password_replaces_the_old_one(self, users, alice):
        users.set_password("alice", "new secret")
        record = users.load("alice")
        assert record is alice
        assert users.validate_htpasswd("new secret", record.hashed_passwd)
        assert not users.validate_htpasswd(PASSWORD, record.hashed_passwd)

    def test_set_password_for_unknown_user_raises(self, users):
        with pytest.raises(KeyError):
            users.set_password("nobody", PASSWORD)

    def test_remove_leaves_others(self, users, alice):
        bob = users.add("bob", "pw")
        users.remove("alice")
        assert users.load("alice") is None
        assert users.load("bob") is bob
        with pytest.raises(KeyError):
            users.remove("alice")

    def test_clear_removes_all(self, users, alice):
        users.add("bob", "pw")
        users.clear()
        assert users.load("alice") is None and users.load("bob") is None
        users.add("alice", "pw")  # the name is free again


class TestLoadHtpasswd:
    def test_reads_records_skipping_comments_and_blanks(self, users, tmp_path):
        path = tmp_path / "htpasswd"
        path.write_text(
            "# users of the test site\n"
            "\n"
            f"  alice:{bcrypt_hash(b'alice-pw')}  \n"
            "   # indented comment\n"
            f"bob:{bcrypt_hash(b'bob-pw', '$2b$')}\n"
            "\t\n",
            encoding="utf-8",
        )
        assert users.load_htpasswd(path) == 2
        alice, bob = users.load("alice"), users.load("bob")
        assert alice.hashed_passwd.startswith("$2y$")
        assert users.validate_htpasswd("alice-pw", alice.hashed_passwd)
        assert users.validate_htpasswd("bob-pw", bob.hashed_passwd)
        assert not users.validate_htpasswd("bob-pw", alice.hashed_passwd)

    def test_replaces_existing_record_of_same_name(self, users, alice, tmp_path):
        carol = users.add("carol", "carol-pw")
        path = tmp_path / "htpasswd"
        path.write_text(f"alice:{bcrypt_hash(b'from-file')}\n", encoding="utf-8")
        assert users.load_htpasswd(str(path)) == 1
        record = users.load("alice")
        assert record is not alice
        assert users.validate_htpasswd("from-file", record.hashed_passwd)
        assert not users.validate_htpasswd(PASSWORD, record.hashed_passwd)
        assert users.load("carol") is carol

    @pytest.mark.parametrize(
        "bad_line",
        ["no-separator", ":" + "$2y$04$" + "a" * 53, "bob:", "bob:$apr1$salt$Nn.iYzGZnV7h0Ot8QJkNs/"],
        ids=["no-colon", "no-name", "no-hash", "not-bcrypt"],
    )
    def test_malformed_line_names_its_number_and_adds_nothing(self, users, tmp_path, bad_line):
        path = tmp_path / "htpasswd"
        path.write_text(f"# header\nalice:{bcrypt_hash(b'pw')}\n{bad_line}\n", encoding="utf-8")
        with pytest.raises(ValueError, match=r"line 3\b"):
            users.load_htpasswd(path)
        assert users.load("alice") is None


class TestDisplayData:
    def test_fields_in_order(self, alice):
        data = alice.get_display_data()
        assert list(data.items()) == [
            ("name", "alice"),
            ("display_name", "Alice A."),
            ("email", "alice@example.org"),
            ("hashed_passwd", alice.hashed_passwd),
        ]

    def test_profile_fields_default_to_none(self, users):
        data = users.add("bob", "pw").get_display_data()
        assert data["display_name"] is None and data["email"] is None
        assert "_unknown" not in data

    def test_new_dict_each_call(self, alice):
        first = alice.get_display_data()
        first["name"] = "mallory"
        first["extra"] = 1
        second = alice.get_display_data()
        assert second is not first
        assert second["name"] == "alice" and "extra" not in second
        assert alice.name == "alice"

    def test_extra_fields_under_unknown_as_a_copy(self, users):
        record = users.add("bob", "pw", team="ops", level=3)
        data = record.get_display_data()
        assert list(data) == ["name", "display_name", "email", "hashed_passwd", "_unknown"]
        assert data["_unknown"] == {"team": "ops", "level": 3}
        data["_unknown"]["team"] = "changed"
        again = record.get_display_data()
        assert again["_unknown"] == {"team": "ops", "level": 3}
        assert again["_unknown"] is not data["_unknown"]


class TestRecords:
    def test_subclasses_have_separate_stores(self, users, alice):
        class Others(User):
            bcrypt_rounds = 4

        class Nested(users):
            pass

        assert Others.load("alice") is None
        assert Nested.load("alice") is None
        assert User.load("alice") is None
        Others.add("alice", "other")
        Others.clear()
        assert users.load("alice") is alice

    def test_repr_hides_the_hash(self, alice):
        text = repr(alice)
        assert text == "Users(name='alice')"
        assert alice.hashed_passwd not in text and "$2" not in text
