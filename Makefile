# The project's commands; see README.md.
.PHONY: demo test docs bench format clean

# Serves the sign-in web application on the stand-in user store.
demo:
	@tools/demo.sh

# Builds the module for every supported interpreter found and runs the suite.
test:
	@tools/run-tests.sh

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
	rm -rf .venv build userstore/standin/build userstore/standin/*.egg-info
