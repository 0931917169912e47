#!/usr/bin/env bash
# check-types.sh VENV
# Checks the installed type stubs with the type checkers, in a virtual
# environment VENV that holds the module (from its wheel) and the stand-in
# user store; installs mypy and basedpyright there (tools/requirements-types.txt).
#   - tests/typecheck/typed_example.py must pass mypy --strict and pyright's
#     strict mode, and then run;
#   - so must the README's usage example (the suite runs it);
#   - tests/typecheck/misuse.py must make both report exactly the errors its
#     `expect:` comments name (tools/expected-type-errors.py).
# pyright is basedpyright's build, which carries its own Node.js and needs no
# network. Both run from a folder outside the project, so that they see the
# installed module only.
set -euo pipefail
venv=$1
root=$(cd "$(dirname "$0")/.." && pwd)
case $venv in /*) ;; *) venv=$root/$venv ;; esac

"$venv/bin/python" -m pip --disable-pip-version-check -q install -r "$root/tools/requirements-types.txt"
examples=$root/tests/typecheck
outside=$(mktemp -d)
trap 'rm -rf "$outside"' EXIT
cd "$outside"
mypy=("$venv/bin/python" -m mypy --strict --no-incremental)
pyright=("$venv/bin/basedpyright" --pythonpath "$venv/bin/python" -p "$examples/pyrightconfig.json")

echo "--- typed example: mypy --strict, pyright (strict), then run"
"${mypy[@]}" "$examples/typed_example.py"
"${pyright[@]}" "$examples/typed_example.py"
"$venv/bin/python" "$examples/typed_example.py"

echo "--- README's usage example: mypy --strict, pyright (strict)"
"$venv/bin/python" "$root/tests/test_readme_example.py" >"$outside/readme_example.py"
"${mypy[@]}" "$outside/readme_example.py"
"${pyright[@]}" "$outside/readme_example.py"

echo "--- misuse: both checkers must report exactly the expected errors"
"${mypy[@]}" --show-error-codes "$examples/misuse.py" >"$outside/mypy.txt" && {
  echo "mypy accepted misuse.py" >&2
  exit 1
}
"${pyright[@]}" --outputjson "$examples/misuse.py" >"$outside/pyright.json" && {
  echo "pyright accepted misuse.py" >&2
  exit 1
}
"$venv/bin/python" "$root/tools/expected-type-errors.py" "$examples/misuse.py" "$outside/mypy.txt" "$outside/pyright.json"
