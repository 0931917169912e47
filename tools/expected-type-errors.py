"""expected-type-errors.py SOURCE MYPY-OUTPUT PYRIGHT-JSON

Compares the errors that mypy (its text output) and pyright (its --outputjson
report) found in SOURCE with the `# expect: mypy[CODE] pyright[RULE]`
comments of SOURCE: each checker must report exactly the expected codes on
exactly the expected lines. Prints what differs and exits 1 if anything does.
"""

from __future__ import annotations

import json
import pathlib
import re
import sys

source, mypy_output, pyright_report = sys.argv[1:4]

expected: dict[str, set[tuple[int, str]]] = {"mypy": set(), "pyright": set()}
for number, line in enumerate(pathlib.Path(source).read_text().splitlines(), start=1):
    comment = re.search(r"#\s*expect:(.*)$", line)
    if comment:
        for checker, code in re.findall(r"(mypy|pyright)\[([\w-]+)\]", comment.group(1)):
            expected[checker].add((number, code))
if not expected["mypy"] or not expected["pyright"]:
    sys.exit(f"{source}: no expected errors found")

name = pathlib.Path(source).name
found: dict[str, set[tuple[int, str]]] = {"mypy": set(), "pyright": set()}
for line in pathlib.Path(mypy_output).read_text().splitlines():
    error = re.match(r"(.+?):(\d+): error: .*\[([\w-]+)\]$", line)
    if error and pathlib.Path(error.group(1)).name == name:
        found["mypy"].add((int(error.group(2)), error.group(3)))
    elif ": error:" in line:
        found["mypy"].add((0, line))
report = json.loads(pathlib.Path(pyright_report).read_text())
for diagnostic in report["generalDiagnostics"]:
    if diagnostic["severity"] != "error":
        continue
    if pathlib.Path(diagnostic["file"]).name != name:
        found["pyright"].add((0, diagnostic["message"]))
        continue
    line = diagnostic["range"]["start"]["line"] + 1
    found["pyright"].add((line, diagnostic.get("rule", diagnostic["message"])))

faults = 0
for checker in ("mypy", "pyright"):
    for line, code in sorted(expected[checker] - found[checker]):
        print(f"{name}:{line}: {checker} did not report [{code}]")
        faults += 1
    for line, code in sorted(found[checker] - expected[checker]):
        print(f"{name}:{line}: {checker} reported an unexpected error [{code}]")
        faults += 1
    if not faults:
        print(f"{name}: {checker} reported the {len(expected[checker])} expected errors and no others")
sys.exit(1 if faults else 0)
