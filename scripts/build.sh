#!/usr/bin/env bash
# Installs the dependencies (idempotent) and builds everything into build/:
# the core library, the `tavrel` command, the tests, the benchmarks and the
# Python module `_tavrel` (for the project's virtual environment).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${TAVREL_BUILD_DIR:-$root/build}"
export TAVREL_VENV="${TAVREL_VENV:-$build/venv}"
bash "$root/scripts/install-deps.sh"
jobs="${TAVREL_JOBS:-$(nproc)}"
# g++ by that name, as `pip install .` calls it, so that its build finds
# this one's objects in ccache (a first configuration reads CXX only).
CXX="${CXX:-g++}" cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${TAVREL_BUILD_TYPE:-Release}" \
  -DTAVREL_PYTHON=ON -DPython_EXECUTABLE="$TAVREL_VENV/bin/python" >/dev/null
cmake --build "$build" -j "$jobs"
