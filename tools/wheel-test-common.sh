# Sourced (not run) by tools/test-wheel.sh and tools/release/test-wheel-arm64.sh,
# the two ways of testing an installed wheel of the module, once they have
# set venv and wheel from their arguments. It sets root (the project folder),
# makes venv and wheel absolute, removes the old venv and gives:
#   - test_requirements: pip's arguments for the test requirements and mypy;
#   - run_in_venv: how a command runs beside the environment, set by the
#     caller before it calls the functions below (here by default);
#   - show_module, run_suite [PYTEST-ARGUMENT...], run_stubtest: the checks of
#     the installed module, each by the environment's interpreter, from the
#     folder that the caller runs them in (one outside the project, so that no
#     source folder is on sys.path). pytest takes its options from the
#     project's pyproject.toml, which it finds above the tests it is given.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
case $venv in /*) ;; *) venv=$root/$venv ;; esac
case $wheel in /*) ;; *) wheel=$root/$wheel ;; esac
rm -rf "$venv"
test_requirements=(-r "$root/requirements-test.txt" -r "$root/tools/requirements-stubtest.txt")
run_in_venv() { "$@"; }

show_module() {
  run_in_venv "$venv/bin/python" -c 'import authenticator, jwt, platform
print("module:", authenticator.__file__, "on", platform.machine())
print("PyJWT:", jwt.__version__)'
}
run_suite() { run_in_venv "$venv/bin/python" -m pytest "$@"; }
run_stubtest() {
  run_in_venv "$venv/bin/python" -m mypy.stubtest authenticator --allowlist "$root/tools/stubtest-allowlist.txt"
}
