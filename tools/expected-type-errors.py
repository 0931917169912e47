"""expected-type-errors.py SOURCE MYPY-OUTPUT PYRIGHT-JSON

Checks that mypy (its text output) and pyright (its --outputjson report) each report exactly
the errors that the `# expect: mypy[CODE] pyright[RULE]` comments of SOURCE name, on exactly
their lines. Prints what differs and exits 1 if anything does.
"""

import json
import re
import sys
from pathlib import Path

source, mypy_output, pyright_report = sys.argv[1:4]
name = Path(source).name
# Each checker's (LINE, CODE) pairs.
expected, found = ({"mypy": set(), "pyright": set()} for _ in range(2))
for number, line in enumerate(Path(source).read_text().splitlines(), start=1):
    comment = re.search(r"#\s*expect:(.*)$", line)
    for checker, code in re.findall(r"(mypy|pyright)\[([\w-]+)\]", comment.group(1) if comment else ""):
        expected[checker].add((number, code))
if not expected["mypy"] or not expected["pyright"]:
    sys.exit(f"{source}: no expected errors found")

# An error elsewhere than in SOURCE, or without a code, counts on line 0 under its whole text.
for line in Path(mypy_output).read_text().splitlines():
    error = re.match(r"(.+?):(\d+): error: .*\[([\w-]+)\]$", line)
    if error and Path(error.group(1)).name == name:
        found["mypy"].add((int(error.group(2)), error.group(3)))
    elif ": error:" in line:
        found["mypy"].add((0, line))
report = json.loads(Path(pyright_report).read_text())["generalDiagnostics"]
for diagnostic in (diagnostic for diagnostic in report if diagnostic["severity"] == "error"):
    if Path(diagnostic["file"]).name == name:
        line = diagnostic["range"]["start"]["line"] + 1
        found["pyright"].add((line, diagnostic.get("rule", diagnostic["message"])))
    else:
        found["pyright"].add((0, diagnostic["message"]))

faults = 0
for checker in ("mypy", "pyright"):
    missing, unexpected = expected[checker] - found[checker], found[checker] - expected[checker]
    for line, code in sorted(missing):
        print(f"{name}:{line}: {checker} did not report [{code}]")
    for line, code in sorted(unexpected):
        print(f"{name}:{line}: {checker} reported an unexpected error [{code}]")
    faults += len(missing) + len(unexpected)
    if not faults:
        print(f"{name}: {checker} reported the {len(expected[checker])} expected errors and no others")
sys.exit(1 if faults else 0)
