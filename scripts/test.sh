#!/usr/bin/env bash
# Installs, builds and runs every test: the C++ tests, then the Python tests
# against the module of this build, then `pip install .` (which finds the
# build's objects in ccache) and the example against the installed module.
# The sanitizer run (scripts/sanitize.sh) is separate; CI (.ci/run) runs this
# script and then that one.
# Environment: TAVREL_JOBS (parallel build and test jobs, default nproc).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# Seconds since the start at the end of each step, for the CI time budget.
phase() { echo "test.sh: $1 done at ${SECONDS}s"; }
bash "$root/scripts/build.sh"
phase build
build="${TAVREL_BUILD_DIR:-$root/build}"
venv="${TAVREL_VENV:-$build/venv}"
jobs="${TAVREL_JOBS:-$(nproc)}"
ctest --test-dir "$build" --output-on-failure -j "$jobs"
phase "C++ tests"

# pytest exits non-zero (5) when it collects no test, so that fails too.
TAVREL_BUILD_DIR="$build" PYTHONPATH="$build/src/python" OMP_WAIT_POLICY=PASSIVE \
  "$venv/bin/python" -m pytest -q -p no:cacheprovider "$root/tests/python"
phase "Python tests"

CMAKE_BUILD_PARALLEL_LEVEL="$jobs" "$venv/bin/python" -m pip install -q --disable-pip-version-check \
  --no-build-isolation "$root"
OMP_WAIT_POLICY=PASSIVE "$venv/bin/python" "$root/examples/quickstart.py"
phase "pip install and example"
