#!/usr/bin/env bash
# Installs, builds and runs every test, then the sanitizer run
# (scripts/sanitize.sh: the C++ tests under ASan + UBSan, the fuzz corpus).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/build.sh"
build="${TAVREL_BUILD_DIR:-$root/build}"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
TAVREL_JOBS="${TAVREL_JOBS:-$(nproc)}" bash "$root/scripts/sanitize.sh"
