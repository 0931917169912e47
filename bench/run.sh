#!/usr/bin/env bash
# Measures the module against its pure-Python twin, the same twin compiled with
# Cython and with mypyc, and the floor of its external calls; prints the
# figures with the module's goals and writes them to build/bench-latest.md.
# See bench/README.md.
# It changes no tracked file unless told to write the figures into the
# project's pages (`make bench-readme` is `bench/run.sh --all --readme`).
#
#   bench/run.sh [--quick] [--all] [--no-instructions] [--no-memory] [--readme]
#
#   --quick            a short run (about a tenth of the repetitions), for a first look
#   --all              every interpreter found, not only 3.10 and the newest: those of
#                      this machine and those of the Debian root (3.14, 3.15); and the
#                      first free-threaded one runs bench/scaling.sh
#   --no-instructions  skip the instruction counts (valgrind's callgrind)
#   --no-memory        skip the million calls of each operation
#   --readme           also write this run's figures between the markers of
#                      bench/README.md, README.md's Benchmarks section and
#                      docs/performance.md, and its charts into docs/_static/performance/;
#                      a full run only (none of the three options above)
#
# BENCH_QUICK=1 make bench is the same as bench/run.sh --quick.
#
# It runs on CPython 3.10 and on the newest interpreter of this machine that
# tools/find-pythons.sh finds (AUTHENTICATOR_PYTHONS and AUTHENTICATOR_VERSIONS
# choose others), each in its own virtual environment .venv/bench-X.Y with the
# module, the stand-in user store and bench/requirements.txt; an interpreter of
# a Debian root runs there (tools/in-root.sh), with its environment. The
# Cython and mypyc twins, the limit probe (bench/limit_probe.c) and every
# figure go to build/bench/cpXY/. An interpreter on which mypyc cannot build
# the twin is measured without it (build/bench/cpXY/mypyc.skipped says why).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

quick=()
instructions=1
memory=1
all=0
readme=0
[ "${BENCH_QUICK:-}" = 1 ] && quick=(--quick)
for arg in "$@"; do
  case $arg in
    --quick) quick=(--quick) ;;
    --all) all=1 ;;
    --no-instructions) instructions=0 ;;
    --no-memory) memory=0 ;;
    --readme) readme=1 ;;
    -h | --help)
      sed -n '2,/^set /p' "$0" | sed '$d; s/^# \{0,1\}//'
      exit 0
      ;;
    *)
      echo "unknown option: $arg (see bench/run.sh --help)" >&2
      exit 2
      ;;
  esac
done
quick_args=${quick[@]+"${quick[@]}"}
if [ "$readme" = 1 ] && { [ -n "$quick_args" ] || [ "$instructions" = 0 ] || [ "$memory" = 0 ]; }; then
  echo "--readme takes a full run: no --quick, --no-instructions or --no-memory (nor BENCH_QUICK=1)" >&2
  exit 2
fi

if [ "$instructions" = 1 ]; then
  tools/system-deps.sh valgrind
else
  tools/system-deps.sh
fi

# The first one found (3.10 where there is one) and the newest of this
# machine; or all of them, with those of the Debian root and the free-threaded
# ones.
if [ "$all" = 1 ]; then
  chosen=$(tools/find-pythons.sh --any)
  # The free-threaded ones only scale over threads (below): the stand-in user
  # store needs bcrypt, which has no free-threaded wheel, so they get the
  # environment of the free-threading checks, with its stand-in of bcrypt.
  free_threaded=$(tools/free-threaded-pythons.sh 2>/dev/null || true)
else
  found=$(AUTHENTICATOR_DEBIAN_ROOT=no tools/find-pythons.sh --any)
  chosen=$( (echo "$found" | head -n 1; echo "$found" | tail -n 1) | uniq)
fi

outs=()
venvs=()
roots=()
# "--mypyc-dir DIR" for each interpreter whose mypyc twin was built, or empty.
mypyc_dirs=()
while read -r version python debian_root; do
  at=(tools/in-root.sh "$debian_root")
  venv=.venv/bench-$version
  echo "=== CPython $version${debian_root:+ in the Debian root $debian_root}: building the module, the stand-in store and the Cython and mypyc twins"
  "${at[@]}" tools/make-venv.sh --python "$python" --venv "$venv" --requirements bench/requirements.txt
  tag=$("${at[@]}" "$venv/bin/python" -c 'import sys, sysconfig
print("cp%d%d" % sys.version_info[:2] + ("t" if sysconfig.get_config_var("Py_GIL_DISABLED") else ""))')
  out=build/bench/$tag
  mkdir -p "$out/cython"
  rm -f "$out/timing.json" "$out/instructions.json" "$out/memory.json" "$out/instructions.skipped" \
    "$out/mypyc.skipped"
  # The twin's own source, under the name of the compiled module.
  cmp -s tests/twin.py "$out/cython/cython_twin.py" || cp tests/twin.py "$out/cython/cython_twin.py"
  if ! "${at[@]}" /bin/sh -c 'cd "$1" && exec "$2" -i -3 cython_twin.py' sh "$out/cython" "$root/$venv/bin/cythonize" \
    >"$out/cython/build.log" 2>&1; then
    cat "$out/cython/build.log" >&2
    echo "compiling the Cython twin failed" >&2
    exit 1
  fi
  # The twin for mypyc, with the few changes it needs (bench/mypyc_source.py),
  # compiled with the options that its annotations need. A version of CPython
  # that mypyc does not build for, or a root without what the build needs,
  # leaves it out: the figures and charts of that interpreter have no mypyc.
  mkdir -p "$out/mypyc"
  rm -f "$out"/mypyc/*.so
  mypyc_dir=("--mypyc-dir" "$out/mypyc")
  if ! "${at[@]}" "$venv/bin/python" bench/mypyc_source.py tests/twin.py "$out/mypyc/mypyc_twin.py" ||
    ! "${at[@]}" /bin/sh -c 'cd "$1" && exec "$2" --implicit-optional mypyc_twin.py' sh "$out/mypyc" \
      "$root/$venv/bin/mypyc" >"$out/mypyc/build.log" 2>&1; then
    reason=$(grep -m 1 -E 'error:|Error' "$out/mypyc/build.log" || tail -n 1 "$out/mypyc/build.log")
    echo "${reason:-no output}" >"$out/mypyc.skipped"
    echo "mypyc could not build the twin: ${reason:-no output} (log: $out/mypyc/build.log);" \
      "measuring without it" >&2
    mypyc_dir=()
  fi
  if [ "$instructions" = 1 ]; then
    # The limit probe, compiled for this interpreter, with the module's HMAC
    # (authenticator/crypto/, over third_party/hacl/).
    mkdir -p "$out/limit"
    include=$("${at[@]}" "$venv/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["include"])')
    suffix=$("${at[@]}" "$venv/bin/python" -c 'import sysconfig; print(sysconfig.get_config_var("EXT_SUFFIX"))')
    hacl=third_party/hacl/src
    revision=$(sed -n 's/^HACL_REVISION=//p' third_party/hacl/hacl.env)
    "${at[@]}" cc -O2 -Wall -shared -fPIC -D_DEFAULT_SOURCE -DAUTHENTICATOR_HACL_REVISION="\"$revision\"" -I"$include" -Iauthenticator -I"$hacl" \
      -I"$hacl/include" -o "$out/limit/limit_probe$suffix" bench/limit_probe.c \
      authenticator/crypto/hmac_sha512.c authenticator/crypto/secret_bytes.c "$hacl/Hacl_Hash_SHA2.c"
    # A Debian root without valgrind (one made by an older checkout): its
    # interpreters are timed, not counted.
    if [ -n "$debian_root" ] && [ ! -x "$debian_root/usr/bin/valgrind" ]; then
      echo "no valgrind in the Debian root" >"$out/instructions.skipped"
    fi
  fi
  outs+=("$out")
  venvs+=("$venv")
  roots+=("$debian_root")
  mypyc_dirs+=("${mypyc_dir[*]+${mypyc_dir[*]}}")
done < <(cut -d" " -f1,2,3 <<<"$chosen")

if [ "$instructions" = 1 ]; then
  mkdir -p build/bench
  cc -O2 -shared -fPIC -o build/bench/callgrind-marks.so bench/callgrind_marks.c
fi

# Timing needs the machine to itself: one interpreter after the other.
for i in "${!outs[@]}"; do
  out=${outs[$i]}
  venv=${venvs[$i]}
  at=(tools/in-root.sh "${roots[$i]}")
  echo "=== $("${at[@]}" "$venv/bin/python" -V): timing, interleaved in one process"
  # shellcheck disable=SC2086 # quick_args is empty or one word, mypyc_dirs two or none
  "${at[@]}" "$venv/bin/python" bench/timing.py --cython-dir "$out/cython" ${mypyc_dirs[$i]} \
    --out "$out/timing.json" $quick_args
done

# Instruction counts and memory do not depend on the machine being quiet, so
# they run side by side.
pids=()
names=()
for i in "${!outs[@]}"; do
  out=${outs[$i]}
  venv=${venvs[$i]}
  at=(tools/in-root.sh "${roots[$i]}")
  if [ "$instructions" = 1 ] && [ ! -e "$out/instructions.skipped" ]; then
    rm -rf "$out/callgrind"
    mkdir -p "$out/callgrind"
    (
      # shellcheck disable=SC2086
      PYTHONHASHSEED=0 "${at[@]}" valgrind -q --tool=callgrind --dump-line=no \
        --callgrind-out-file="$out/callgrind/callgrind.out.%p" \
        "$venv/bin/python" bench/instructions.py collect --marks build/bench/callgrind-marks.so \
        --cython-dir "$out/cython" ${mypyc_dirs[$i]} --limit-dir "$out/limit" --dir "$out/callgrind" \
        $quick_args &&
        "${at[@]}" "$venv/bin/python" bench/instructions.py summarise --dir "$out/callgrind" \
          --out "$out/instructions.json"
    ) >"$out/instructions.log" 2>&1 &
    pids+=($!)
    names+=("instruction counts for $out (log: $out/instructions.log)")
  fi
  if [ "$memory" = 1 ]; then
    # shellcheck disable=SC2086
    "${at[@]}" "$venv/bin/python" bench/memory.py --out "$out/memory.json" $quick_args >"$out/memory.log" 2>&1 &
    pids+=($!)
    names+=("memory for $out (log: $out/memory.log)")
  fi
done
if [ ${#pids[@]} -gt 0 ]; then
  echo "=== counting instructions and calling each operation a million times, side by side"
fi
failed=0
for i in "${!pids[@]}"; do
  if ! wait "${pids[$i]}"; then
    echo "failed: ${names[$i]}" >&2
    failed=1
  fi
done
[ "$failed" = 0 ] || exit 1

# How the operations scale over threads, on the first free-threaded
# interpreter found (bench/scaling.sh, in .venv/ft-pyX.Yt).
scaling_args=()
if [ "$all" = 1 ] && [ -n "${free_threaded:-}" ]; then
  echo "=== ${free_threaded%% *}, free-threaded: operations per second on 1 to 8 threads"
  scaling_quick=()
  [ -n "$quick_args" ] && scaling_quick=(--seconds 0.05 --rounds 1)
  bench/scaling.sh --json build/bench/scaling.json ${scaling_quick[@]+"${scaling_quick[@]}"} \
    >build/bench/scaling.log
  scaling_args=(--scaling build/bench/scaling.json)
fi

# The tables go to build/bench-latest.md and the charts to build/bench/charts/;
# with --readme, the tables also go between the markers of the three pages and
# the charts to docs/images/performance/, where the pages show them.
pages=(--charts build/bench/charts)
[ "$readme" = 1 ] && pages=(--readme bench/README.md --summary README.md --docs docs/performance.md
  --charts docs/images/performance)
echo
"${venvs[0]}/bin/python" bench/report.py --markdown build/bench-latest.md \
  "${pages[@]}" ${scaling_args[@]+"${scaling_args[@]}"} "${outs[@]}"
echo
if [ "$readme" = 1 ]; then
  echo "(written to build/bench-latest.md and, between their markers, to bench/README.md, README.md"
  echo " and docs/performance.md, with the charts in docs/images/performance/)"
else
  echo "(written to build/bench-latest.md, the charts to build/bench/charts/; make bench-readme"
  echo " measures afresh for the pages)"
fi
