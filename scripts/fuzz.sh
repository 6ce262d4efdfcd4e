#!/usr/bin/env bash
# Builds the fuzz harnesses (scripts/sanitize.sh build) and fuzzes one or all.
#
#   scripts/fuzz.sh [target|all] [seconds]     target: model csv libsvm toml overrides
#
# Each target starts from its seeds and the committed corpus
# (tests/fuzz/seeds/<target>, tests/fuzz/corpus/<target>) and grows a working
# corpus in the build folder. A crash, a sanitizer report, a leak, more than
# 1 s for one input or more than 2 GiB is a finding; its input is written to
# the build folder's fuzz-findings/ (fix it, then add the input, named for
# what it shows, to tests/fuzz/findings/<target>/, which CI runs too).
# With TAVREL_FUZZ_UPDATE_CORPUS=1 the committed corpus of the target is
# replaced by a minimized merge of itself and the working corpus (keep the
# committed corpora together within a few hundred KiB).
# Environment: TAVREL_SANITIZE_DIR, TAVREL_JOBS (build jobs), TAVREL_FUZZ_WORKERS
# (parallel fuzzing processes per target, default 1).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
target="${1:-all}"
seconds="${2:-60}"
build="${TAVREL_SANITIZE_DIR:-$root/build-sanitize}"
workers="${TAVREL_FUZZ_WORKERS:-1}"
all_targets=(model csv libsvm toml overrides)

TAVREL_SANITIZE_DIR="$build" bash "$root/scripts/sanitize.sh" build

max_len_of() {
  case "$1" in
    model) echo 16384 ;;
    overrides) echo 2048 ;;
    *) echo 8192 ;;
  esac
}
dict_of() {
  case "$1" in
    model) echo "$root/tests/fuzz/model.dict" ;;
    *) echo "$root/tests/fuzz/config.dict" ;;
  esac
}

fuzz_one() {
  local t="$1"
  local work="$build/fuzz-corpus/$t" findings="$build/fuzz-findings/$t"
  local committed="$root/tests/fuzz/corpus/$t"
  mkdir -p "$work" "$findings" "$committed"
  local extra=()
  case "$t" in csv | libsvm) ;; *) extra+=(-dict="$(dict_of "$t")") ;; esac
  if [ "$workers" -gt 1 ]; then extra+=(-fork="$workers"); fi
  echo "fuzz: $t for ${seconds}s"
  local inputs=("$root/tests/fuzz/seeds/$t" "$committed")
  [ -d "$root/tests/fuzz/findings/$t" ] && inputs+=("$root/tests/fuzz/findings/$t")
  "$build/tests/fuzz/fuzz_$t" "$work" "${inputs[@]}" \
    -max_total_time="$seconds" -timeout=1 -rss_limit_mb=2048 -malloc_limit_mb=2048 \
    -max_len="$(max_len_of "$t")" -artifact_prefix="$findings/" -print_final_stats=1 "${extra[@]}"
  if [ "${TAVREL_FUZZ_UPDATE_CORPUS:-0}" = 1 ]; then
    # Merged onto the seeds, which CI runs anyway, by edge coverage alone;
    # then the seeds are taken out again.
    local fresh="$build/fuzz-merge/$t" seed
    rm -rf "$fresh"
    mkdir -p "$fresh"
    cp "$root/tests/fuzz/seeds/$t"/* "$fresh/"
    "$build/tests/fuzz/fuzz_$t" -merge=1 -use_counters=0 -use_cmp=0 -timeout=5 -rss_limit_mb=2048 \
      "$fresh" "$committed" "$work"
    for seed in "$root/tests/fuzz/seeds/$t"/*; do rm -f "$fresh/$(basename "$seed")"; done
    rm -rf "$committed"
    mv "$fresh" "$committed"
  fi
}

if [ "$target" = all ]; then
  for t in "${all_targets[@]}"; do fuzz_one "$t"; done
else
  fuzz_one "$target"
fi
