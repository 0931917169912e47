# The project's commands; see README.md.
.PHONY: demo test check wheels sdist docs bench bench-readme format format-check clean

# The C++ sources, for clang-format.
CXX_SOURCES = $(wildcard authenticator/*.cpp authenticator/*/*.cpp authenticator/*/*.h)

# Serves the sign-in web application (examples/webapp/sign_in_app.py) on the
# stand-in user store, under gunicorn with several worker processes on
# 127.0.0.1 until Ctrl-C, from its own environment (.venv/demo) made on the
# first interpreter found with the web application's packages. Users, mail
# and rate limits live in a SQLite database in examples/webapp/instance/
# (made at the first start, with the secrets). The settings are environment
# variables, described at the top of that file (AUTHENTICATOR_DEMO_PORT,
# AUTHENTICATOR_DEMO_DATABASE_URL, ...).
demo:
	@tools/system-deps.sh
	@python=$$(tools/find-pythons.sh --first) && echo "building with $$python" >&2 && \
	  tools/make-venv.sh --python "$$python" --venv .venv/demo \
	    --requirements examples/webapp/requirements.txt
	@exec .venv/demo/bin/python examples/webapp/sign_in_app.py

# Builds a wheel for every supported interpreter (failing on one it looks for
# and cannot get), installs each into a fresh environment and runs the suite
# against it, with the type, PyJWT range, source distribution, aarch64, leak,
# sanitizer, web application and documentation checks: steps side by side,
# each logged in build/test-logs/, their times printed at the end.
test:
	@tools/run-tests.sh

# The quick loop: the suite on one interpreter (VERSION=3.13, PYTHON=..., or
# the first found), with no system installs and no wheels.
check:
	@tools/quick-test.sh

# Builds the manylinux_2_17 wheels into dist/: x86_64 for every supported
# interpreter found, aarch64 for Debian's arm64 builds of CPython.
wheels:
	@tools/build-wheels.sh

# Builds the source distribution into dist/, with the build frontend of the
# tools environment (tools/requirements-wheels.txt).
sdist:
	@tools/tools-venv.sh .venv/tools tools/requirements-wheels.txt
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
docs:
	@tools/system-deps.sh
	@tools/make-venv.sh --python "$$(tools/find-pythons.sh --first)" --venv .venv/docs \
	  --requirements docs/requirements.txt
	@rm -rf build/docs
	@.venv/docs/bin/sphinx-build -W --keep-going -b html docs build/docs $(SPHINX_OPTIONS)

# Measures the module against its pure-Python and Cython twins (bench/run.sh;
# BENCH_QUICK=1 for a short run). The tables go to build/bench-latest.md.
bench:
	@bench/run.sh

# Puts the figures of the last `make bench` into bench/README.md: they are
# kept in bench/figures/, and the tables are written from every interpreter
# kept there, so an interpreter this run did not measure keeps its columns.
bench-readme:
	@python=$$(ls -d .venv/bench-*/bin/python 2>/dev/null | head -n 1); \
	  [ -n "$$python" ] || { echo "no figures: run make bench first" >&2; exit 1; }; \
	  "$$python" bench/report.py --markdown build/bench-latest.md --keep bench/figures \
	    --readme bench/README.md build/bench/cp3* >/dev/null
	@echo "bench/README.md: tables of $$(ls bench/figures | tr '\n' ' ')"

# Formats the C++ sources with the project's .clang-format (Debian's
# clang-format, installed when missing); format-check only reports.
format:
	@command -v clang-format >/dev/null 2>&1 || tools/system-deps.sh clang-format
	@clang-format -i $(CXX_SOURCES)

format-check:
	@command -v clang-format >/dev/null 2>&1 || tools/system-deps.sh clang-format
	@clang-format --dry-run --Werror $(CXX_SOURCES)

clean:
	rm -rf .venv build dist userstore/standin/build userstore/standin/*.egg-info
