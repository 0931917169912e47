"""Writes the source that bench/run.sh compiles with mypyc: tests/twin.py with
the few changes mypyc needs to build it and to keep what the twin promises,
and nothing else.

    python bench/mypyc_source.py TWIN OUT

mypyc type-checks the module first and compiles what the types say, so the
twin as it stands either does not build or builds into something that does
not behave as the twin:

- `import jwt` would be bound once, in C: the compiled functions would keep
  calling PyJWT after `module.jwt` is replaced (as the bench does with its
  `jwt` stand-in, and as the twin says it allows). The module is imported
  under another name and `jwt` made a plain global of type Any, which the
  compiled code looks up at every call, as it does `datetime` and `User`.
- Native classes take the settings of a class body (`key`,
  `CALLBACK_TOKEN_LIFETIME`, ...) as instance attributes, which `cls.key`
  cannot read, and refuse subclasses written in Python (the deployments'):
  both classes are kept Python classes, `@mypyc_attr(native_class=False)`,
  as Cython compiles them. Their methods are still compiled.
- `_prepared` starts as five Nones, so its type is inferred as that, and the
  compiled code would refuse the prepared key assigned to it later: it is
  declared a `tuple`.
- `user_engine: User = object` does not type-check (the class `object` is no
  `User`); the annotation is the module's, so the line keeps it and tells
  mypy to let it be.

`user_object: User = None` needs mypy's --implicit-optional, which
bench/run.sh passes. The twin itself stays as it is: it is the tests'
reference, imported where mypy_extensions is not installed, and its
namespace is the module's.

Every change must find its text exactly once, so that a change of the twin
that one of them no longer fits stops the build, not the figures.
"""

from __future__ import annotations

import sys
from pathlib import Path

CHANGES = (
    ("import hashlib\n", "import hashlib\nfrom typing import Any\n"),
    (
        "import jwt\nfrom kov_meta_auth.user import User\n",
        "import jwt as _jwt\nfrom kov_meta_auth.user import User\n"
        "from mypy_extensions import mypyc_attr\n\njwt: Any = _jwt\n",
    ),
    ("\n_prepared = (None, None, None, None, None)\n",
     "\n_prepared: tuple = (None, None, None, None, None)\n"),
    ("\nclass Authenticator:\n", "\n@mypyc_attr(native_class=False)\nclass Authenticator:\n"),
    ("\nclass LocalAuthenticator(Authenticator):\n",
     "\n@mypyc_attr(native_class=False)\nclass LocalAuthenticator(Authenticator):\n"),
    ("    user_engine: User = object\n",
     "    user_engine: User = object  # type: ignore[assignment]\n"),
)


def adjust(source: str) -> str:
    for old, new in CHANGES:
        found = source.count(old)
        if found != 1:
            raise SystemExit(f"mypyc_source.py: {old.strip()!r} found {found} times in the twin, "
                             "not once: bring CHANGES up to date with tests/twin.py")
        source = source.replace(old, new)
    return source


def main() -> None:
    if len(sys.argv) != 3:
        raise SystemExit(__doc__.split("\n\n")[1])
    twin, out = (Path(arg) for arg in sys.argv[1:])
    text = adjust(twin.read_text(encoding="utf-8"))
    # Left alone when unchanged, so that mypyc's cache stays valid.
    if not out.exists() or out.read_text(encoding="utf-8") != text:
        out.write_text(text, encoding="utf-8")


if __name__ == "__main__":
    main()
