#!/usr/bin/env bash
# Installs the dependencies (idempotent) and builds everything into build/.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/install-deps.sh"
build="${TAVREL_BUILD_DIR:-$root/build}"
jobs="${TAVREL_JOBS:-$(nproc)}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${TAVREL_BUILD_TYPE:-Release}" >/dev/null
cmake --build "$build" -j "$jobs"
