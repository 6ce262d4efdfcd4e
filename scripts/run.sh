#!/usr/bin/env bash
# Installs what is needed, builds, then trains a binary model on 200,000
# generated rows (28 features, 100 rounds) with tavrel-bench and prints its
# times, training losses and held-out metrics. Extra arguments go to
# tavrel-bench (e.g. --json, --set dispatch.grower_name=leafwise).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/build.sh"
build="${TAVREL_BUILD_DIR:-$root/build}"
exec "$build/bench/driver/tavrel-bench" --synthetic binary --rows 200000 --features 28 \
  --set booster.n_iters=100 "$@"
