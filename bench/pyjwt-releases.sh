#!/usr/bin/env bash
# Times every operation of the module and of its pure-Python twin end to end
# (the whole call, PyJWT included) with each of two PyJWT releases, on
# CPython 3.10 and 3.13, and prints a Markdown table of the medians with the
# ratio of the newer release to the older. PyJWT 2.16 takes a prepared
# `jwt.Key`, which the module and the twin pass it; before 2.16 they pass the
# raw key. See bench/README.md.
#
#   bench/pyjwt-releases.sh [--releases "2.15.1 2.16.0"] [--runs N] [--seconds S]
#                           [--cpu N] [--keep-venvs]
#
#   --releases  the PyJWT releases, oldest first (2.15.1 and 2.16.0)
#   --runs      runs of bench/pyjwt_releases.py in each environment (4); the
#               environments take turns, run after run
#   --seconds   time budget of each operation in one run (0.6)
#   --cpu       the CPU to run on (taskset); otherwise each run keeps to the
#               last CPU it may use
#   --keep-venvs  use the environments as they are, without tools/make-venv.sh
#
# Each (interpreter, release) has its own environment, .venv/bench-X.Y-pyjwt-R,
# made by tools/make-venv.sh with bench/requirements.txt and PyJWT==R in place
# of the lock's PyJWT; the run stops if an environment holds another release. AUTHENTICATOR_VERSIONS chooses
# other interpreters ("3.10 3.13" here). The runs' figures go to
# build/bench/pyjwt-releases/, the table to build/bench/pyjwt-releases/latest.md.
set -euo pipefail
cd "$(dirname "$0")/.."

releases="2.15.1 2.16.0"
runs=4
seconds=0.6
cpu=""
keep=0
command="bench/pyjwt-releases.sh${*:+ $*}"
while [ $# -gt 0 ]; do
  case $1 in
    --releases) releases=${2:?}; shift 2 ;;
    --runs) runs=${2:?}; shift 2 ;;
    --seconds) seconds=${2:?}; shift 2 ;;
    --cpu) cpu=${2:?}; shift 2 ;;
    --keep-venvs) keep=1; shift ;;
    -h | --help)
      sed -n '2,/^set /p' "$0" | sed '$d; s/^# \{0,1\}//'
      exit 0
      ;;
    *)
      echo "unknown option: $1 (see bench/pyjwt-releases.sh --help)" >&2
      exit 2
      ;;
  esac
done
pin=()
[ -n "$cpu" ] && pin=(taskset -c "$cpu")

[ "$keep" = 1 ] || tools/system-deps.sh
found=$(AUTHENTICATOR_DEBIAN_ROOT=no AUTHENTICATOR_VERSIONS=${AUTHENTICATOR_VERSIONS:-"3.10 3.13"} \
  tools/find-pythons.sh --any)

venvs=()
while read -r version python; do
  for release in $releases; do
    venv=.venv/bench-$version-pyjwt-$release
    if [ "$keep" = 0 ]; then
      echo "=== CPython $version, PyJWT $release: $venv"
      tools/make-venv.sh --python "$python" --venv "$venv" --requirements bench/requirements.txt \
        --pin "PyJWT==$release"
    fi
    got=$("$venv/bin/python" -c 'import jwt; print(jwt.__version__)')
    if [ "$got" != "$release" ]; then
      echo "$venv holds PyJWT $got, not $release" >&2
      exit 1
    fi
    venvs+=("$venv")
  done
done < <(cut -d" " -f1,2 <<<"$found")

out=build/bench/pyjwt-releases
rm -rf "$out"
mkdir -p "$out"
for ((run = 1; run <= runs; run++)); do
  echo "=== run $run of $runs in each environment"
  # The environments take turns, the first of each round moving on by one.
  count=${#venvs[@]}
  for ((i = 0; i < count; i++)); do
    venv=${venvs[$(((i + run - 1) % count))]}
    # A run takes a few seconds; the bound is for a machine that stalls it.
    timeout 600 ${pin[@]+"${pin[@]}"} "$venv/bin/python" bench/pyjwt_releases.py time \
      --seconds "$seconds" --out "$out/${venv##*/}-run$run.json"
  done
done
echo
"${venvs[0]}/bin/python" bench/pyjwt_releases.py table --markdown "$out/latest.md" \
  --command "$command" "$out"/*.json
echo
echo "(written to $out/latest.md)"
