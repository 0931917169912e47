# The project's commands; see README.md.
.PHONY: demo test check wheels sdist docs bench format clean

# Serves the sign-in web application on the stand-in user store.
demo:
	@tools/demo.sh

# Builds a wheel for every supported interpreter found, installs each into a
# fresh environment and runs the suite against it, with the type, PyJWT
# range, source distribution, leak, sanitizer, web application and
# documentation checks.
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

# Builds the source distribution into dist/.
sdist:
	@tools/build-sdist.sh

# Builds the HTML documentation into build/docs, warnings as errors.
docs:
	@tools/docs.sh

# Measures the module against its pure-Python and Cython twins.
bench:
	@bench/run.sh

# Formats the C++ sources with the project's .clang-format.
format:
	@tools/format.sh

clean:
	rm -rf .venv build dist userstore/standin/build userstore/standin/*.egg-info
