#!/usr/bin/env bash
# check-types.sh VENV
# Checks the installed type stubs with the type checkers, in a virtual
# environment VENV that holds the module (from its wheel) and the stand-in
# user store; installs mypy and basedpyright there (tools/requirements-types.txt).
#   - tests/typecheck/typed_example.py and own_store.py (a user store of
#     one's own) must pass mypy --strict and pyright's strict mode, and then
#     run;
#   - so must the README's usage example and its Flask application (the
#     suites run them);
#   - tests/typecheck/misuse.py must make both report exactly the errors its
#     `expect:` comments name (tools/expected-type-errors.py).
# pyright is basedpyright's build, which carries its own Node.js and needs no
# network. Both run from a folder outside the project, so that they see the
# installed module only.
set -euo pipefail
venv=$1
root=$(cd "$(dirname "$0")/.." && pwd)
case $venv in /*) ;; *) venv=$root/$venv ;; esac

"$root/tools/make-venv.sh" --python "$venv/bin/python" --venv "$venv" --no-module \
  --requirements "$root/tools/requirements-types.txt"
examples=$root/tests/typecheck
outside=$(mktemp -d)
trap 'rm -rf "$outside"' EXIT
cd "$outside"
mypy=("$venv/bin/python" -m mypy --strict --no-incremental)
pyright=("$venv/bin/basedpyright" --pythonpath "$venv/bin/python" -p "$examples/pyrightconfig.json")

for example in typed_example own_store; do
  echo "--- $example: mypy --strict, pyright (strict), then run"
  "${mypy[@]}" "$examples/$example.py"
  "${pyright[@]}" "$examples/$example.py"
  "$venv/bin/python" "$examples/$example.py"
done

for block in readme-example readme-flask; do
  echo "--- README's $block block: mypy --strict, pyright (strict)"
  "$venv/bin/python" "$root/tests/test_readme_example.py" "$block" >"$outside/${block//-/_}.py"
  "${mypy[@]}" "$outside/${block//-/_}.py"
  "${pyright[@]}" "$outside/${block//-/_}.py"
done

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
