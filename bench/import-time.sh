#!/usr/bin/env bash
# bench/import-time.sh [--runs N] [--readme]
#
# Import self-time (-X importtime) of the module against its pure-Python twin
# (tests/twin.py, from its byte code) and against extension modules that do
# nothing (bench/import_probe.cpp), on CPython 3.13 and 3.14
# (AUTHENTICATOR_VERSIONS chooses others; tools/find-pythons.sh finds them,
# 3.14 in a Debian root where the machine lacks it). Prints one table per
# interpreter (bench/import_time.py; N runs of each candidate, 60 by
# default), with the page faults of the import and, where valgrind runs
# beside the interpreter, the instructions of one import (callgrind), and
# writes them, as Markdown, to build/import-time/latest.md.
#
# Each interpreter gets the module and the two empty modules built twice,
# each time with one configuration of CMakeLists.txt, so that the empty ones
# have the module's compiler, flags and link options:
#   - "source": as `pip install .` builds them, with the machine's compiler;
#   - "wheel": as the wheels are built (tools/release/build-wheel.sh), with
#     Zig for glibc 2.17.
# The empty module import_probe_hmac links in the module's HMAC (HACL*'s
# SHA-512), import_probe nothing; import_probe_symbols (the machine's
# compiler) refers to every symbol that the wheels' module takes from the
# interpreter and the C library, and so binds as many when it is loaded.
#
# With --readme, the tables also go between the markers of bench/README.md's
# section on the import (`make bench-readme` runs it with --runs 200).
# Every shared object is stripped, as an installed one is. The twin is
# measured in a folder of its own beside them, with its byte code compiled
# beforehand, and the module, the stand-in store and PyJWT come from the
# interpreter's environment .venv/pyX.Y (tools/make-venv.sh, as
# tools/quick-test.sh makes it). Everything goes to build/import-time/cpXY/.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
runs=60
readme=0
while [ $# -gt 0 ]; do
  case $1 in
    --runs) runs=${2:?}; shift 2 ;;
    --readme) readme=1; shift ;;
    -h | --help) sed -n '2,/^set /p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown option: $1 (see bench/import-time.sh --help)" >&2; exit 2 ;;
  esac
done
jobs=${AUTHENTICATOR_JOBS:-4}

tools/system-deps.sh cmake binutils valgrind
# The client requests by which callgrind counts one import alone.
mkdir -p build/import-time
cc -O2 -shared -fPIC -o build/import-time/callgrind-marks.so bench/callgrind_marks.c
found=$(AUTHENTICATOR_VERSIONS=${AUTHENTICATOR_VERSIONS:-"3.13 3.14"} tools/find-pythons.sh --any)
toolchain=$(tools/release/zig-toolchain.sh x86_64)

# configure BUILD-DIR IN-ROOT ARGUMENT...: CMake, with the empty modules,
# run where IN-ROOT says (tools/in-root.sh's first argument).
configure() {
  local dir=$1 at=$2
  shift 2
  tools/in-root.sh "$at" cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Release \
    -DAUTHENTICATOR_IMPORT_PROBES=ON "$@" >"$dir.log" 2>&1 ||
    { cat "$dir.log" >&2; echo "configuring $dir failed" >&2; exit 1; }
}
build() {
  local dir=$1 at=$2
  shift 2
  PATH="$root/.venv/tools/bin:$PATH" tools/in-root.sh "$at" cmake --build "$dir" -j"$jobs" "$@" \
    >>"$dir.log" 2>&1 || { cat "$dir.log" >&2; echo "building in $dir failed" >&2; exit 1; }
}

: >build/import-time/latest.md
# The list is read on its own descriptor: what runs in the loop reads nothing
# of it.
while read -r version python debian_root <&3; do
  at=${debian_root:-}
  venv=.venv/py$version
  echo "=== CPython $version${at:+ in $at}: building the module and the empty modules" >&2
  tools/in-root.sh "$at" tools/make-venv.sh --python "$python" --venv "$venv" \
    --requirements requirements-test.txt
  read -r tag include soabi multiarch < <(tools/in-root.sh "$at" "$venv/bin/python" -c '
import sys, sysconfig
print("cp%d%d" % sys.version_info[:2], sysconfig.get_path("include"), sysconfig.get_config_var("SOABI"),
      sysconfig.get_config_var("MULTIARCH") or "")')
  out=build/import-time/$tag
  mkdir -p "$out"

  # From source, with the interpreter's own compiler.
  configure "$root/$out/source-build" "$at" -DPython_EXECUTABLE="$root/$venv/bin/python"
  build "$root/$out/source-build" "$at"

  # As the wheels are: the interpreter's headers staged with the pyconfig.h
  # of its architecture (Debian's picks it from the system's folders, which
  # Zig does not search).
  headers=$out/headers
  rm -rf "$headers"
  mkdir -p "$headers"
  cp -rL "$at$include/." "$headers/"
  own=$at/usr/include/$multiarch/$(basename "$include")/pyconfig.h
  if [ -n "$multiarch" ] && [ -f "$own" ]; then cp "$own" "$headers/pyconfig.h"; fi
  configure "$root/$out/wheel-build" "" -DCMAKE_TOOLCHAIN_FILE="$toolchain/toolchain.cmake" \
    -DPython_INCLUDE_DIR="$root/$headers" -DPython_SOABI="$soabi"
  build "$root/$out/wheel-build" ""

  # One folder per candidate, each holding one module.
  candidates=()
  rm -rf "$out/twin"
  mkdir -p "$out/twin"
  cp tests/twin.py "$out/twin/"
  tools/in-root.sh "$at" env -u PYTHONPYCACHEPREFIX "$venv/bin/python" -m py_compile "$out/twin/twin.py"
  candidates+=("twin=twin@$out/twin")
  for kind in source wheel; do
    names=(authenticator import_probe_hmac import_probe)
    for name in "${names[@]}"; do
      folder=$out/$kind-$name
      rm -rf "$folder"
      mkdir -p "$folder"
      cp "$out/$kind-build/$name.$soabi.so" "$folder/"
      strip "$folder/$name.$soabi.so"
      candidates+=("$kind: $name=$name@$folder")
    done
  done
  # The empty module once more, as the machine's compiler builds it, holding
  # a reference to each symbol that the wheels' module takes from the
  # interpreter and the C library: loading it binds as many symbols as
  # loading the module does, and runs no entry of the module's.
  folder=$out/symbols-import_probe_symbols
  rm -rf "$folder"
  mkdir -p "$folder"
  nm -D --undefined-only "$out/wheel-authenticator/authenticator.$soabi.so" |
    awk '{ sub(/@.*/, "", $2); print $2 }' | sort -u >"$out/symbols.txt"
  awk '{ print "extern char " $1 ";" } END { print "void *const auth_probe_symbols[] = {" }' \
    "$out/symbols.txt" >"$out/symbols.c"
  awk '{ print "    &" $1 "," } END { print "};" }' "$out/symbols.txt" >>"$out/symbols.c"
  tools/in-root.sh "$at" c++ -O2 -shared -fPIC -I"$include" -DAUTHENTICATOR_PROBE=import_probe_symbols \
    -Wl,-z,now -Wl,-u,auth_probe_symbols -o "$folder/import_probe_symbols.$soabi.so" \
    bench/import_probe.cpp -x c -w -fno-builtin "$out/symbols.c"
  strip "$folder/import_probe_symbols.$soabi.so"
  candidates+=("symbols: import_probe_symbols=import_probe_symbols@$folder")
  # Instructions where valgrind runs beside the interpreter (a Debian root
  # has none).
  marks=()
  if tools/in-root.sh "$at" sh -c 'command -v valgrind' >/dev/null 2>&1; then
    marks=(--marks "$root/build/import-time/callgrind-marks.so")
  fi
  echo "=== CPython $version: $runs imports of each" >&2
  tools/in-root.sh "$at" "$venv/bin/python" bench/import_time.py --runs "$runs" \
    --json "$out/import-time.json" ${marks[@]+"${marks[@]}"} "${candidates[@]}" |
    tee -a build/import-time/latest.md
done 3< <(cut -d" " -f1-3 <<<"$found")
if [ "$readme" = 1 ]; then
  python3 - build/import-time/latest.md bench/README.md <<'PY'
import pathlib, sys
tables, page = (pathlib.Path(name) for name in sys.argv[1:])
begin, end = "<!-- bench/import-time.sh: tables begin -->", "<!-- bench/import-time.sh: tables end -->"
text = page.read_text()
head, rest = text.split(begin, 1)
_, tail = rest.split(end, 1)
page.write_text(f"{head}{begin}\n{tables.read_text().strip()}\n{end}{tail}")
PY
  echo "(written to build/import-time/latest.md and, between its markers, to bench/README.md)"
else
  echo "(written to build/import-time/latest.md)"
fi
