"""Importing the module: its name, its registration, its namespace and what
happens when an import it needs fails. Each case runs in a fresh interpreter."""

from __future__ import annotations

import json
import pathlib
import shutil
import sys
import textwrap

import pytest

import authenticator
from helpers import run_python


def write_package(root, files: dict[str, str]) -> None:
    for relative, text in files.items():
        path = root / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textwrap.dedent(text))


def test_top_level_import_registers_the_module_under_its_name():
    result = run_python(
        """
        import datetime, json, sys
        import jwt
        import authenticator
        from kov_meta_auth.user import User
        ns = vars(authenticator)
        print(json.dumps({
            "name": authenticator.__name__,
            "registered": sys.modules["authenticator"] is authenticator,
            "doc": authenticator.__doc__,
            "entries": [k for k in ns if not k.startswith("__")],
            "datetime": ns["datetime"] is datetime.datetime,
            "jwt": ns["jwt"] is jwt,
            "User": ns["User"] is User,
            "modules": [authenticator.Authenticator.__module__, authenticator.LocalAuthenticator.__module__],
        }))
        """
    )
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout) == {
        "name": "authenticator",
        "registered": True,
        "doc": None,
        "entries": ["datetime", "jwt", "User", "Authenticator", "LocalAuthenticator"],
        "datetime": True,
        "jwt": True,
        "User": True,
        "modules": ["authenticator", "authenticator"],
    }


def test_import_inside_a_package_takes_the_full_dotted_name(tmp_path):
    package = tmp_path / "pkg"
    package.mkdir()
    (package / "__init__.py").write_text("")
    shutil.copy(authenticator.__file__, package)
    # A module installed from a repaired wheel may find libraries of its own
    # in a folder beside it (its run path is $ORIGIN/<distribution>.libs).
    for libs in pathlib.Path(authenticator.__file__).parent.glob("*.libs"):
        shutil.copytree(libs, package / libs.name)
    result = run_python(
        """
        import json, sys
        import pkg.authenticator as module
        classes = [module.Authenticator, module.LocalAuthenticator]
        print(json.dumps({
            "name": module.__name__,
            "registered": sys.modules.get("pkg.authenticator") is module,
            "plain name registered": "authenticator" in sys.modules,
            "class modules": [c.__module__ for c in classes],
            "operation modules": sorted({vars(c)[n].__func__.__module__
                                         for c in classes for n in vars(c)
                                         if isinstance(vars(c)[n], classmethod)}),
        }))
        """,
        path=[str(tmp_path)],
    )
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout) == {
        "name": "pkg.authenticator",
        "registered": True,
        "plain name registered": False,
        "class modules": ["pkg.authenticator", "pkg.authenticator"],
        "operation modules": ["pkg.authenticator"],
    }


def test_module_is_registered_before_its_imports_run(tmp_path):
    # A user store that looks at the module while it is being imported.
    write_package(
        tmp_path,
        {
            "kov_meta_auth/__init__.py": "",
            "kov_meta_auth/user.py": """
                import sys
                module = sys.modules.get("authenticator")
                SEEN = [k for k in vars(module) if not k.startswith("__")] if module else None
                class User:
                    pass
                """,
        },
    )
    result = run_python(
        """
        import json, authenticator
        from kov_meta_auth import user
        print(json.dumps(user.SEEN))
        """,
        path=[str(tmp_path)],
    )
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout) == ["datetime", "jwt"]


FIRST_IMPORT_RACE = """
    import json, sys, threading, time

    # The module's own import of `jwt` is held up, so that the other threads
    # import the module while it is still being filled.
    filling = threading.Event()

    class SlowJWT:
        def find_spec(self, name, path=None, target=None):
            if name == "jwt" and threading.current_thread().name == "first":
                filling.set()
                time.sleep(0.5)
            return None

    sys.meta_path.insert(0, SlowJWT())
    outcomes = []

    def first():
        import authenticator
        outcomes.append(("first", hasattr(authenticator, "LocalAuthenticator")))

    def other(index):
        filling.wait(30)
        try:
            if index % 2:
                from authenticator import LocalAuthenticator
                outcomes.append(("from-import", LocalAuthenticator.__name__))
            else:
                import authenticator
                outcomes.append(("import", authenticator.LocalAuthenticator.__name__))
        except Exception as error:
            outcomes.append(("failed", repr(error)))

    threads = [threading.Thread(target=first, name="first")]
    threads += [threading.Thread(target=other, args=(index,)) for index in range(7)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(60)
    print(json.dumps(sorted(outcomes)))
"""


def test_threads_that_import_the_module_while_it_is_filled_wait_for_it():
    result = run_python(FIRST_IMPORT_RACE)
    assert result.returncode == 0, result.stderr
    outcomes = json.loads(result.stdout)
    assert outcomes == sorted([["first", True]] + [["from-import", "LocalAuthenticator"]] * 3
                              + [["import", "LocalAuthenticator"]] * 4)


FAILED_IMPORT = """
    import json, sys
    try:
        import authenticator
    except ImportError as error:
        print(json.dumps({
            "type": type(error).__name__,
            "message": str(error),
            "name": error.name,
            "path": error.path,
            "registered": "authenticator" in sys.modules,
            "notes": getattr(error, "__notes__", []),
        }))
    else:
        print(json.dumps("imported"))
"""


# As if no package of the family were installed.
HIDE_FAMILY_PACKAGE = """
import sys
class Hide:
    def find_spec(self, name, path=None, target=None):
        if name == "kov_meta_auth":
            raise ModuleNotFoundError(f"No module named {name!r}", name=name)
sys.meta_path.insert(0, Hide())
"""

# (what breaks the import: a prelude, the files of a kov_meta_auth package put
# first on the path; what the ImportError says, "STORE" standing for the path
# of that package's user.py; whether a note says where the user store comes
# from)
FAILED_IMPORTS = {
    "jwt missing": (
        "import sys; sys.modules['jwt'] = None\n", {},
        {"type": "ModuleNotFoundError", "message": "import of jwt halted; None in sys.modules",
         "name": "jwt", "path": None},
        False,
    ),
    "family package without store": (
        "", {"kov_meta_auth/__init__.py": ""},
        {"type": "ModuleNotFoundError", "message": "No module named 'kov_meta_auth.user'",
         "name": "kov_meta_auth.user", "path": None},
        True,
    ),
    "no family package": (
        HIDE_FAMILY_PACKAGE, {"kov_meta_auth/__init__.py": ""},
        {"type": "ModuleNotFoundError", "message": "No module named 'kov_meta_auth'",
         "name": "kov_meta_auth", "path": None},
        True,
    ),
    "user store without User": (
        "", {"kov_meta_auth/__init__.py": "", "kov_meta_auth/user.py": "OTHER = 1\n"},
        {"type": "ImportError",
         "message": "cannot import name 'User' from 'kov_meta_auth.user' (STORE)",
         "name": "kov_meta_auth.user", "path": "STORE"},
        False,
    ),
}


@pytest.mark.parametrize("case", list(FAILED_IMPORTS))
def test_a_failed_import_raises_as_python_would_and_unregisters_the_module(tmp_path, case):
    prelude, files, expected, noted = FAILED_IMPORTS[case]
    write_package(tmp_path, files)
    store_file = str(tmp_path / "kov_meta_auth" / "user.py")
    result = run_python(prelude + textwrap.dedent(FAILED_IMPORT), path=[str(tmp_path)])
    assert result.returncode == 0, result.stderr
    outcome = json.loads(result.stdout)
    notes = outcome.pop("notes")
    expected = {name: value.replace("STORE", store_file) if isinstance(value, str) else value
                for name, value in expected.items()}
    assert outcome == {**expected, "registered": False}
    if noted and sys.version_info >= (3, 11):  # exceptions carry notes from 3.11 on
        [note] = notes
        assert "kov_meta_auth.user" in note and "README" in note, note
    else:
        assert notes == []


def test_an_error_other_than_a_missing_name_propagates_from_the_user_store(tmp_path):
    write_package(
        tmp_path,
        {
            "kov_meta_auth/__init__.py": "",
            "kov_meta_auth/user.py": """
                def __getattr__(name):
                    raise RuntimeError("store offline")
                """,
        },
    )
    result = run_python(
        """
        import sys
        try:
            import authenticator
        except RuntimeError as error:
            print(error, "authenticator" in sys.modules)
        """,
        path=[str(tmp_path)],
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["store", "offline", "False"]


def test_import_succeeds_once_the_missing_dependency_is_back():
    result = run_python(
        """
        import sys
        sys.modules["jwt"] = None
        try:
            import authenticator
        except ImportError:
            pass
        del sys.modules["jwt"]
        import authenticator
        print(authenticator.LocalAuthenticator.CALLBACK_TOKEN_NAME, sys.modules["authenticator"] is authenticator)
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["kov_callback_token", "True"]


def test_the_import_compiles_nothing():
    # A process may refuse run-time compilation, with an audit hook, once its
    # own code is loaded; the import still works, and so do the annotations.
    result = run_python(
        """
        import datetime, json, sys
        import jwt
        import kov_meta_auth.user
        if sys.version_info >= (3, 14):
            import annotationlib
        refused = []
        def refuse_compiling(event, args):
            if event == "compile":
                refused.append(str(args[1]))
                raise RuntimeError("compiling is refused")
        sys.addaudithook(refuse_compiling)
        import authenticator
        operation = vars(authenticator.Authenticator)["refresh"].__func__
        found = {"refused": list(refused), "annotations": sorted(operation.__annotations__)}
        if sys.version_info >= (3, 14):
            found["annotations"] = sorted(annotationlib.get_annotations(operation))
        print(json.dumps(found))
        """
    )
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout) == {"refused": [], "annotations": ["token_info", "user_object"]}


def test_a_failed_first_entry_leaves_nothing_behind():
    # The first entry runs from code whose built-ins lack __import__, so its
    # imports fail; an ordinary import afterwards takes the interpreter's
    # built-ins afresh and succeeds.
    result = run_python(
        """
        import _imp, builtins, importlib.util, sys
        spec = importlib.util.find_spec("authenticator")
        crippled = {k: v for k, v in vars(builtins).items() if k != "__import__"}
        try:
            exec("_imp.create_dynamic(spec)", {"__builtins__": crippled, "_imp": _imp, "spec": spec})
        except Exception as error:
            print(type(error).__name__, "authenticator" in sys.modules)
        import authenticator
        print(authenticator.LocalAuthenticator.CALLBACK_TOKEN_NAME)
        print(authenticator.jwt.__name__)
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["NameError", "False", "kov_callback_token", "jwt"]


@pytest.mark.parametrize(
    ("class_name", "entries"),
    [
        (
            "Authenticator",
            ["__module__", "__doc__", "__annotations__", "user_engine", "refresh",
             "authenticate", "parse_callback", "__dict__", "__weakref__"],
        ),
        (
            "LocalAuthenticator",
            ["__module__", "__doc__", "key", "PASSWORD_TOKEN_LIFETIME", "CALLBACK_TOKEN_LIFETIME",
             "CALLBACK_TOKEN_NAME", "authenticate", "parse_callback", "get_password_reset_token",
             "parse_password_reset_token"],
        ),
    ],
)
def test_class_namespaces_are_filled_in_order(class_name, entries):
    # In a fresh interpreter: on 3.10 merely reading a class's __annotations__
    # adds the entry to its namespace.
    result = run_python(
        f"import json, authenticator; print(json.dumps(list(vars(authenticator.{class_name}))))"
    )
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout) == entries
