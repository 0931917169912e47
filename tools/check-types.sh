#!/usr/bin/env bash
# check-types.sh VENV
# The installed stubs under mypy --strict and basedpyright's pyright in strict mode
# (tools/requirements-types.txt, installed into VENV, which holds the module and the stand-in store),
# from outside the project: typed_example.py and own_store.py of tests/typecheck, and the README's
# example and Flask application, pass (the first two then run); misuse.py makes both report exactly
# the errors its `expect:` comments name (tools/expected-type-errors.py).
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: check-types.sh VENV" >&2; exit 2; }
root=$(cd "$(dirname "$0")/.." && pwd)
venv=$(realpath -m "$1")

"$root/tools/make-venv.sh" --python "$venv/bin/python" --venv "$venv" --no-module \
  --requirements "$root/tools/requirements-types.txt"
examples=$root/tests/typecheck
outside=$(mktemp -d)
trap 'rm -rf "$outside"' EXIT
cd "$outside"
mypy=("$venv/bin/python" -m mypy --strict --no-incremental)
pyright=("$venv/bin/basedpyright" --pythonpath "$venv/bin/python" -p "$examples/pyrightconfig.json")

for block in readme-example readme-flask; do
  "$venv/bin/python" "$root/tests/test_readme_example.py" "$block" >"$outside/${block//-/_}.py"
done
for file in "$examples"/{typed_example,own_store}.py "$outside"/readme_{example,flask}.py; do
  echo "--- ${file##*/}: mypy --strict, pyright (strict)"
  "${mypy[@]}" "$file"
  "${pyright[@]}" "$file"
done
"$venv/bin/python" "$examples/typed_example.py"
"$venv/bin/python" "$examples/own_store.py"

echo "--- misuse.py: both checkers must report exactly the expected errors"
misuse=$examples/misuse.py
"${mypy[@]}" --show-error-codes "$misuse" >mypy.txt && { echo "mypy accepted misuse.py" >&2; exit 1; }
"${pyright[@]}" --outputjson "$misuse" >pyright.json && { echo "pyright accepted misuse.py" >&2; exit 1; }
"$venv/bin/python" "$root/tools/expected-type-errors.py" "$misuse" mypy.txt pyright.json
