#!/usr/bin/env bash
# Installs what is needed, builds and installs the Python module with
# `pip install .` into the project's virtual environment (build/venv), and
# runs the short example in examples/quickstart.py: train with a validation
# set and early stopping, print held-out metrics, predict, explain a few
# rows, save, load and check the reloaded predictions.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export TAVREL_VENV="${TAVREL_VENV:-$root/build/venv}"
bash "$root/scripts/install-deps.sh"
"$TAVREL_VENV/bin/python" -m pip install -q --disable-pip-version-check --no-build-isolation "$root"
exec "$TAVREL_VENV/bin/python" "$root/examples/quickstart.py"
