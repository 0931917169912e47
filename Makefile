# The project's commands; see README.md. A bare `make` lists them (help).
.PHONY: help demo test graph check lock wheel wheels reproduce sdist docs bench bench-readme format format-check clean fuzz fuzz-build
.DEFAULT_GOAL := help

# Each target's line in the list: a comment `#> TARGET | what it runs | how
# long it takes warm · cold`, just above the target. Warm is with this
# checkout's environments and the user's cache made; cold is a fresh clone
# on an empty cache; – where not measured. Measured on a 15-CPU x86_64
# machine, on all of them unless a figure names fewer (make test's cold one
# is on 2, as continuous integration runs it).
#> help | this list | at once
help:
	@echo "make TARGET, where TARGET is one of (times here: warm · cold):"
	@awk -F' [|] ' '/^#> / { sub(/^#> /, "", $$1); printf "  %-13s %s (%s)\n", $$1, $$2, $$3 }' $(firstword $(MAKEFILE_LIST))

# checks.mk's graph, run afresh: steps side by side, going on past a failed
# one, each one's output kept together; then the failed steps' logs and the
# time table (tools/step.sh --report).
jobs := $(or $(AUTHENTICATOR_TEST_JOBS),$(shell nproc))
checks = $(MAKE) -s --no-print-directory -f checks.mk -j$(jobs) -k --output-sync=target
run_checks = rm -rf build/graph build/test-logs dist/signin_authenticator-*.whl && mkdir -p build/test-logs && \
  touch build/test-logs/.started && { $(checks) $(1); status=$$?; $(checks) REPORT=1 REPORT_STEPS="$(2)" report || status=1; \
  exit $$status; }

# The C++ sources, for clang-format.
CXX_SOURCES = $(wildcard authenticator/*.cpp authenticator/*/*.cpp authenticator/*/*.h)

# Serves the sign-in web application (the package examples/webapp/sign_in_app,
# with its demo mailbox turned on) on the
# stand-in user store, under gunicorn with several worker processes on
# 127.0.0.1 until Ctrl-C, from its own environment (.venv/demo) made on the
# first interpreter found with the web application's packages. Users, mail
# and rate limits live in a SQLite database in examples/webapp/instance/
# (made at the first start, with the secrets). The settings are environment
# variables, described in examples/webapp/sign_in_app/config.py
# (AUTHENTICATOR_DEMO_PORT, AUTHENTICATOR_DEMO_DATABASE_URL, ...).
#> demo | the sign-in web application on the stand-in user store, until Ctrl-C | serving after 2 s · 12 s
demo:
	@tools/system-deps.sh
	@python=$$(tools/find-pythons.sh --first) && echo "building with $$python" >&2 && \
	  tools/make-venv.sh --python "$$python" --venv .venv/demo \
	    --requirements examples/webapp/requirements.txt
	@cd examples/webapp && AUTHENTICATOR_DEMO_MAILBOX=1 exec ../../.venv/demo/bin/python -m sign_in_app

# Every check (checks.mk, where each step is declared with what it needs):
# a wheel for every supported interpreter (failing on one it looks for and
# cannot get), each installed into a fresh environment with the lock's
# versions (requirements.lock) and tested, with the type, oldest PyJWT,
# newest releases, source distribution, aarch64, musl, free-threaded, leak,
# sanitizer, fuzz, web application and documentation checks: side by side,
# at most AUTHENTICATOR_TEST_JOBS at once (the processors), each logged in
# build/test-logs/, the failed ones' logs and every step's time at the end.
#> test | every check: the wheels and the suite on every interpreter, and the rest (checks.mk) | 3 min · 27 min on 2 CPUs
test:
	@$(call run_checks,test)

# Prints every step and prerequisite of make test with what it needs, as
# checks.mk declares them for the interpreters found here.
#> graph | every step of make test and what it needs (checks.mk) | 1 s · 40 s
graph:
	@$(MAKE) -s --no-print-directory -f checks.mk graph

# The quick loop: the suite on one interpreter (VERSION=3.13, PYTHON=..., or
# the first found), with no system installs and no wheels.
#> check | the suite on one interpreter, built from the source tree (VERSION=3.13, PYTHON=...) | 29 s · 34 s
check:
	@tools/quick-test.sh

# Makes the lock, requirements.lock, anew (tools/update-lock.sh): the exact
# version and the hashes of every package that the environments install, for
# every CPython from 3.10 on, from all the requirements files, the
# dependencies in the pyproject.toml files and tools/requirements-runtime.txt
# (the module's PyJWT). Keeps every pin that those still allow;
# LOCK_OPTIONS go to uv pip compile (--upgrade moves every package to its
# newest release, --upgrade-package NAME one).
#> lock | requirements.lock anew, keeping every pin its inputs allow (LOCK_OPTIONS=--upgrade) | 22 s · 57 s
lock:
	@tools/update-lock.sh $(LOCK_OPTIONS)

# Fuzzes the module against its twin (tests/fuzz/, tools/fuzz.sh): builds
# it with clang, libFuzzer's coverage, ASan and UBSan, runs every target for
# FUZZ_SECONDS (600) each, in parallel, and prints executions, coverage and
# findings.
#> fuzz-build | the fuzzing build of the module (clang, libFuzzer, ASan, UBSan) | 2 s · 11 s
fuzz-build:
	@tools/fuzz.sh build

#> fuzz | every fuzz target for FUZZ_SECONDS (600) each, side by side | 10 min · 10 min
fuzz:
	@tools/fuzz.sh run

# Builds the wheels into dist/, manylinux_2_17 and musllinux_1_2: x86_64 for
# every supported interpreter found, aarch64 for Debian's arm64 builds of
# CPython (the wheel steps of checks.mk), and checks them.
#> wheels | every wheel into dist/: manylinux and musllinux, x86_64 and aarch64, checked | 30 s · –
wheels:
	@$(call run_checks,wheels,wheels)

# Builds the one wheel of the interpreter at hand (PYTHON=..., or the first
# found) into dist/, for its processor and libc, repaired and checked as
# those of `make wheels` are; the other wheels in dist/ stay.
#> wheel | the one wheel of the interpreter at hand (PYTHON=...) into dist/, checked | 10 s · 31 s
wheel:
	@python="$${PYTHON:-$$(tools/find-pythons.sh --first)}" && \
	  libc=$$("$$python" -c 'import platform; print("gnu" if platform.libc_ver()[0] == "glibc" else "musl")') && \
	  tools/release/tools-venv.sh .venv/tools tools/release/requirements-wheels.txt && \
	  toolchain=$$(tools/release/zig-toolchain.sh "$$(uname -m)" "$$libc") && \
	  wheel=$$(tools/release/build-wheel.sh "$$(uname -m)" "$$libc" "$$toolchain" "$$python") && \
	  tools/release/check-wheels.sh "$$wheel"

# Builds the wheels here and again in a clean clone of the last commit in a
# temporary folder, and checks that every wheel has the same bytes in both
# (tools/release/reproduce.sh; the tree must be committed).
#> reproduce | the wheels built twice, in two folders, compared byte for byte | 2 min 25 s · –
reproduce:
	@tools/release/reproduce.sh

# Builds the source distribution into dist/, with the build frontend of the
# tools environment (tools/release/requirements-wheels.txt).
#> sdist | the source distribution into dist/ | 8 s · 14 s
sdist:
	@tools/release/tools-venv.sh .venv/tools tools/release/requirements-wheels.txt
	@mkdir -p dist
	@rm -f dist/signin_authenticator-*.tar.gz
	@.venv/tools/bin/python -m build --sdist --outdir dist . >/dev/null
	@ls dist/signin_authenticator-*.tar.gz

# Builds the HTML documentation (docs/) into build/docs with Sphinx, warnings
# as errors (SPHINX_OPTIONS go to sphinx-build). The API reference is made by
# autodoc from the installed module, so the build runs in .venv/docs, on the
# first interpreter found (3.10 where there is one), with the module, the
# stand-in user store and docs/requirements.txt. A fresh build each time:
# Sphinx repeats no warning for a page it does not read again.
#> docs | the HTML documentation into build/docs, warnings as errors | 2 s · 12 s
docs:
	@tools/system-deps.sh
	@tools/make-venv.sh --python "$$(tools/find-pythons.sh --first)" --venv .venv/docs \
	  --requirements docs/requirements.txt
	@rm -rf build/docs
	@.venv/docs/bin/sphinx-build -W --keep-going -b html docs build/docs $(SPHINX_OPTIONS)

# Measures the module against its pure-Python twin and the twin's Cython and
# mypyc builds (bench/run.sh; BENCH_QUICK=1 for a short run). The tables go to build/bench-latest.md.
#> bench | the benchmarks on 3.10 and the newest interpreter, tables in build/bench-latest.md | 3 min · –
bench:
	@bench/run.sh

# Measures every interpreter found afresh (bench/run.sh --all, a full run)
# and writes the tables of that run, and of no other, into bench/README.md,
# README.md and the Performance page; then the import's tables
# (bench/import-time.sh) into bench/README.md.
#> bench-readme | the benchmarks on every interpreter, written into the READMEs and the Performance page | 24 min · –
bench-readme:
	@bench/run.sh --all --readme
	@bench/import-time.sh --runs 200 --readme

# Formats the C++ sources with the project's .clang-format (Debian's
# clang-format, installed when missing); format-check only reports.
#> format | the C++ sources formatted with .clang-format | 1 s · 1 s
format:
	@command -v clang-format >/dev/null 2>&1 || tools/system-deps.sh clang-format
	@clang-format -i $(CXX_SOURCES)

#> format-check | whether the C++ sources are formatted | 1 s · 1 s
format-check:
	@command -v clang-format >/dev/null 2>&1 || tools/system-deps.sh clang-format
	@clang-format --dry-run --Werror $(CXX_SOURCES)

#> clean | removes the environments and build folders of this checkout | 1 s · 1 s
clean:
	rm -rf .venv build dist userstore/standin/build userstore/standin/*.egg-info
