#!/usr/bin/env bash
# Installs, builds, and runs the main job. Until training lands this stops
# after the build and prints the default configuration's summary.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/build.sh"
echo "tavrel built in ${TAVREL_BUILD_DIR:-$root/build}"
