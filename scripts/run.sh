#!/usr/bin/env bash
# Installs what is needed, builds and installs the Python module with
# `pip install .` into the project's virtual environment (build/venv), and
# runs the short example in examples/quickstart.py: train with a validation
# set and early stopping, print held-out metrics, predict, explain a few
# rows, save, load and check the reloaded predictions.
# Environment: TAVREL_JOBS (parallel build jobs, default nproc), TAVREL_VENV.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export TAVREL_VENV="${TAVREL_VENV:-$root/build/venv}"
jobs="${TAVREL_JOBS:-$(nproc)}"
bash "$root/scripts/install-deps.sh"

# A first build takes minutes: its stages and compile steps are shown as they
# happen; pip's whole output is printed only when it fails.
echo "run.sh: building and installing the Python module ($jobs parallel jobs)"
log="$(mktemp)"
set +e
CMAKE_BUILD_PARALLEL_LEVEL="$jobs" "$TAVREL_VENV/bin/python" -m pip install -v --disable-pip-version-check \
  --no-build-isolation "$root" 2>&1 | tee "$log" | grep --line-buffered -E '^ *(\*\*\*|\[[0-9]+/[0-9]+\])'
status="${PIPESTATUS[0]}"
set -e
if [ "$status" -ne 0 ]; then
  cat "$log" >&2
  rm -f "$log"
  echo "run.sh: pip install failed (exit $status)" >&2
  exit "$status"
fi
rm -f "$log"
exec "$TAVREL_VENV/bin/python" "$root/examples/quickstart.py"
