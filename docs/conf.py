"""Sphinx configuration of the documentation (`make docs` builds it).

The API reference is made by autodoc from the installed module, with each
operation's signature and a note from the installed type stubs, and the
supported interpreters and the PyJWT range come from the installed package's
metadata, so the pages cannot drift from what is installed.
"""

from __future__ import annotations

import ast
import re
from importlib import metadata
from pathlib import Path

from sphinx.util import logging

import authenticator

project = "authenticator"


def _distribution_of(module_file: str) -> str:
    """The name of the installed distribution whose files hold the module."""
    wanted = Path(module_file).resolve()
    for distribution in metadata.distributions():
        for file in distribution.files or ():
            if Path(distribution.locate_file(file)).resolve() == wanted:
                return distribution.metadata["Name"]
    raise LookupError(f"no installed distribution holds {module_file}")


DISTRIBUTION = _distribution_of(authenticator.__file__)
author = "the authenticator developers"
copyright = "the authenticator developers"
release = version = metadata.version(DISTRIBUTION)

extensions = [
    "myst_parser",
    "sphinx.ext.autodoc",
    "sphinx.ext.napoleon",
]
source_suffix = {".rst": "restructuredtext", ".md": "markdown"}
exclude_patterns = ["_build"]

html_theme = "furo"
html_title = f"authenticator {release}"

# Pages in Markdown; the README's sections are included from README.md.
myst_enable_extensions = ["substitution"]
myst_heading_anchors = 3

# The operations are documented in the order their classes define them.
autodoc_member_order = "bysource"
autodoc_typehints = "signature"

# The operations' docstrings are Google style. Their "Returns:" sections list
# several named values, one a line, so they are read like "Args:".
napoleon_google_docstring = True
napoleon_numpy_docstring = False
napoleon_custom_sections = [("Returns", "params_style")]

# Every cross-reference must resolve, except to the builtins, which have no
# page here (intersphinx would need the network).
nitpicky = True
nitpick_ignore = [
    ("py:class", name)
    for name in ("dict", "str", "bytes", "object", "bool", "int", "tuple", "os.PathLike", "MutableMapping", "Any",
                 "Literal", "Record")
]


def _declared() -> dict[str, str]:
    """The interpreters and the PyJWT range that the installed package declares."""
    meta = metadata.metadata(DISTRIBUTION)
    pythons = sorted(
        {m.group(1) for c in meta.get_all("Classifier") or [] if (m := re.fullmatch(r"Programming Language :: Python :: (3\.\d+)", c))},
        key=lambda v: tuple(map(int, v.split("."))),
    )
    pyjwt = [r for r in metadata.requires(DISTRIBUTION) or [] if re.match(r"pyjwt\b", r, re.IGNORECASE)]
    if not pythons or len(pyjwt) != 1:
        raise RuntimeError(f"the installed authenticator declares no interpreters or no single PyJWT range: {pythons}, {pyjwt}")
    spec = re.sub(r"^pyjwt\s*", "", pyjwt[0], flags=re.IGNORECASE).split(";")[0].strip()
    return {
        "pythons": ", ".join(f"CPython {v}" for v in pythons),
        "python_first": pythons[0],
        "python_last": pythons[-1],
        "pyjwt": f"PyJWT {spec}" if spec else "any PyJWT release",
    }


myst_substitutions = _declared()


# The reference doubles as a check of the module's introspection: every
# operation must show its own signature and its own docstring. A warning is
# an error in this build (-W).
_log = logging.getLogger("authenticator.docs")
_CLASSES = {f"authenticator.{c.__name__}": c for c in (authenticator.Authenticator, authenticator.LocalAuthenticator)}
# Each operation's wrapper in its class's namespace, by full name.
_OPERATIONS = {
    f"{qual}.{name}": value
    for qual, cls in _CLASSES.items()
    for name, value in vars(cls).items()
    if isinstance(value, classmethod)
}


# The operations as the installed type stubs declare them: by full name, the
# signature without `cls`, the return type and the stub's docstring. The
# stubs' private names read as what they stand for: `Record` is the type of
# the records that the class's `user_engine.load` answers.
_STUB_NAMES = {"_R": "Record", "User": "kov_meta_auth.user.User"}


def _stub_operations() -> dict[str, tuple[str, str, str]]:
    stubs = Path(authenticator.__file__).resolve().parent / "authenticator-stubs" / "__init__.pyi"
    tree = ast.parse(stubs.read_text(encoding="utf-8"))

    def text(node: ast.AST) -> str:
        return re.sub(r"\b\w+\b", lambda m: _STUB_NAMES.get(m.group(0), m.group(0)), ast.unparse(node))

    found = {}
    for cls in tree.body:
        if not isinstance(cls, ast.ClassDef):
            continue
        for function in cls.body:
            if not isinstance(function, ast.FunctionDef) or "classmethod" not in map(ast.unparse, function.decorator_list):
                continue
            arguments = function.args
            del arguments.args[0]  # cls
            signature = f"({text(arguments)})"
            found[f"authenticator.{cls.name}.{function.name}"] = (
                signature, text(function.returns), ast.get_docstring(function) or "")
    return found


_STUBS = _stub_operations()


def _check_signature(app, what, name, obj, options, signature, return_annotation):
    if name in _OPERATIONS:
        if not signature or signature == "(*args, **kwargs)":
            _log.warning("%s: autodoc found no signature (%r)", name, signature)
        if name not in _STUBS:
            _log.warning("%s: the type stubs do not declare it", name)
            return None
        # The stubs' signature, whose types say more than the module's
        # annotations (which are the module's own, and stay as they are).
        return _STUBS[name][:2]
    return None


# A line that starts a bullet, alone or after a field's name (napoleon writes
# ":Returns: * **name** -- ..." for a list of named values).
_BULLET = re.compile(r"^\s*(:[^:]+:\s+)?[*-] ")


def _separate_lists(lines: list[str]) -> None:
    """The operations' docstrings are the module's own, which keep their
    original text: a list that follows its field's text on the next line,
    with no blank line between, as in ``payload`` of
    Authenticator.parse_callback. reST reads such a list as more of the
    paragraph; a blank line before it makes it a list."""
    for index in range(len(lines) - 1, 0, -1):
        line, before = lines[index], lines[index - 1]
        if _BULLET.match(line) and line[:1].isspace() and before.strip() and not _BULLET.match(before):
            lines.insert(index, "")


def _check_docstring(app, what, name, obj, options, lines):
    if name in _OPERATIONS:
        _separate_lists(lines)
        text = "\n".join(lines).strip()
        if not text or text.startswith(classmethod.__doc__.strip().splitlines()[0]):
            _log.warning("%s: autodoc found no docstring of its own: %r", name, text[:60])
        # autodoc reads the function inside the wrapper; tools that read the
        # class's namespace see the wrapper, which must carry the same text.
        wrapper = _OPERATIONS[name]
        if wrapper.__doc__ != wrapper.__func__.__doc__:
            _log.warning("%s: its classmethod wrapper has another docstring: %r", name, (wrapper.__doc__ or "")[:60])
        # The stubs' docstring says what the operation answers and which
        # entries it takes out of `payload`.
        note = _STUBS.get(name, ("", "", ""))[2]
        if note:
            note = re.sub(r"(?<!`)`([^`]+)`(?!`)", r"``\1``", note)
            lines.extend(["", ".. rubric:: In short", "", *note.splitlines()])
    members = options.get("members")
    if name in _CLASSES and isinstance(members, list):
        missing = {n for n, v in vars(_CLASSES[name]).items() if isinstance(v, classmethod)} - set(members)
        if missing:
            _log.warning("%s: operations missing from the reference: %s", name, ", ".join(sorted(missing)))


def setup(app):
    app.connect("autodoc-process-signature", _check_signature)
    app.connect("autodoc-process-docstring", _check_docstring)
