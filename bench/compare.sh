#!/usr/bin/env bash
# usage: bench/compare.sh BASE_REV
#
# Builds BASE_REV (from a `git archive` copy, no work tree of the repository
# is touched) and the working tree side by side, then:
#   1. bit identity: tavrel-fingerprint of both builds for every grower and
#      several thread counts (trees, training scores and predictions hashed);
#   2. timing: tavrel-bench of both builds on the same generated binary table,
#      base and new alternating (the order flips every repetition), printing
#      the median seconds and the ratio new/base of the medians for every row;
#   3. the wait settings: bench/wait_matrix.sh on the new build (and on the
#      base with LOAD_BASE=1), for the driver and, when the build has the
#      Python module, for `_tavrel.train`: {default, ACTIVE, PASSIVE, a spin
#      count} x {alone, beside 8 busy processes}.
#
# Settings (environment):
#   ROWS=1000000 ROUNDS=100 REPS=3 THREADS="8 1" GROWERS="depthwise leafwise levelwise"
#   TEST_ROWS=200000        rows predicted (the prediction rows of the table)
#   FP_ROWS=ROWS FP_ROUNDS=ROUNDS FP_THREADS="1 2 8" FP_SAMPLERS="all_rows goss"
#   FP_OBJECTIVES="logloss mae"   (any single-output objective; mae renews its
#                                 leaves from each row's leaf)
#   LOAD_ROWS=200000 LOAD_REPS=3 LOAD_BASE=0 (1: also the base build's wait matrix)
#   PYTHON=python3          an interpreter with nanobind and numpy builds and
#                           times the module (none: the driver only)
#   SKIP_FP=0 SKIP_TIMING=0 SKIP_LOAD=0 JOBS=3 COMPARE_DIR=/tmp/tavrel-compare-$UID
# Every figure is printed next to the machine's load average: timings on a
# shared machine are noisy, so compare ratios, not seconds.
set -euo pipefail

if [[ $# -ne 1 ]]; then
  echo "usage: $0 BASE_REV" >&2
  exit 2
fi

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
base_sha="$(git -C "$root" rev-parse --verify "$1^{commit}")"
short="${base_sha:0:10}"
work="${COMPARE_DIR:-/tmp/tavrel-compare-$(id -u)}"
jobs="${JOBS:-3}"
ROWS="${ROWS:-1000000}"
ROUNDS="${ROUNDS:-100}"
REPS="${REPS:-3}"
THREADS="${THREADS:-8 1}"
GROWERS="${GROWERS:-depthwise leafwise levelwise}"
TEST_ROWS="${TEST_ROWS:-200000}"
FP_ROWS="${FP_ROWS:-$ROWS}"
FP_ROUNDS="${FP_ROUNDS:-$ROUNDS}"
FP_THREADS="${FP_THREADS:-1 2 8}"
FP_SAMPLERS="${FP_SAMPLERS:-all_rows goss}"
FP_OBJECTIVES="${FP_OBJECTIVES:-logloss mae}"
LOAD_ROWS="${LOAD_ROWS:-200000}"
LOAD_REPS="${LOAD_REPS:-3}"
LOAD_BASE="${LOAD_BASE:-0}"
PYTHON="${PYTHON:-python3}"
mkdir -p "$work"

load() { cut -d' ' -f1-3 /proc/loadavg; }

# ---------------------------------------------------------------- builds

configure_and_build() {  # SRC BUILD
  cmake -S "$1" -B "$2" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVREL_BUILD_TESTS=OFF -DTAVREL_BUILD_BENCH=OFF \
    -DPython_EXECUTABLE="$(command -v "$PYTHON" || echo "$PYTHON")" >/dev/null
  local targets=(tavrel-bench tavrel-fingerprint)
  # The Python module, when the interpreter has what it needs to build it.
  if cmake --build "$2" --target help | grep -q '^_tavrel:'; then targets+=(_tavrel); fi
  cmake --build "$2" -j "$jobs" --target "${targets[@]}" >/dev/null
}

base_src="$work/src-$short"
if [[ ! -f "$base_src/.complete" ]]; then
  rm -rf "$base_src"
  mkdir -p "$base_src"
  git -C "$root" archive "$base_sha" | tar -x -C "$base_src"
  # An older tree may not know the fingerprint tool: build this tree's source
  # of it against the base library.
  if ! grep -q tavrel-fingerprint "$base_src/bench/driver/CMakeLists.txt"; then
    cp "$root/bench/compare/fingerprint.cpp" "$base_src/bench/driver/compare_fingerprint.cpp"
    {
      echo 'add_executable(tavrel-fingerprint compare_fingerprint.cpp)'
      echo 'target_link_libraries(tavrel-fingerprint PRIVATE tavrel_bench_driver)'
    } >>"$base_src/bench/driver/CMakeLists.txt"
  fi
  touch "$base_src/.complete"
fi
# Both builds run this tree's fingerprint source, which uses only interfaces
# every revision has, so that they hash the same fields of the same boosters.
fp_dst="$base_src/bench/compare/fingerprint.cpp"
[[ -f "$base_src/bench/driver/compare_fingerprint.cpp" ]] && fp_dst="$base_src/bench/driver/compare_fingerprint.cpp"
cmp -s "$root/bench/compare/fingerprint.cpp" "$fp_dst" || cp "$root/bench/compare/fingerprint.cpp" "$fp_dst"
echo "# building base $short and the working tree (load $(load))"
configure_and_build "$base_src" "$work/build-$short"
configure_and_build "$root" "$work/build-new"
base_bin="$work/build-$short/bench/driver"
new_bin="$work/build-new/bench/driver"

# ---------------------------------------------------------------- bit identity

fp_failed=0
if [[ "${SKIP_FP:-0}" != 1 ]]; then
  echo
  echo "# bit identity: $FP_ROWS rows x 28, $FP_ROUNDS rounds (load $(load))"
  for objective in $FP_OBJECTIVES; do
    for sampler in $FP_SAMPLERS; do
      for grower in $GROWERS; do
        for t in $FP_THREADS; do
          b="$("$base_bin/tavrel-fingerprint" "$grower" "$FP_ROWS" "$FP_ROUNDS" "$t" "$sampler" "$objective")"
          n="$("$new_bin/tavrel-fingerprint" "$grower" "$FP_ROWS" "$FP_ROUNDS" "$t" "$sampler" "$objective")"
          if [[ "$b" == "$n" ]]; then
            echo "same      $n"
          else
            echo "DIFFERENT base: $b"
            echo "          new:  $n"
            fp_failed=1
          fi
        done
      done
    done
  done
fi

# ---------------------------------------------------------------- timing

bench_json() {  # BIN GROWER THREADS ROWS [extra args...]
  local bin="$1" grower="$2" threads="$3" rows="$4"
  shift 4
  local depth=6
  [[ "$grower" == leafwise ]] && depth=255
  "$bin/tavrel-bench" --synthetic binary --rows "$rows" --features 28 --test-rows "$TEST_ROWS" \
    --set booster.n_iters="$ROUNDS" --set booster.learning_rate=0.1 --set dispatch.grower_name="$grower" \
    --set tree.max_depth="$depth" --set tree.max_leaves=31 --set parallel.n_threads="$threads" --json "$@"
}

results="$work/results-$short.tsv"
if [[ "${SKIP_TIMING:-0}" != 1 ]]; then
  : >"$results"
  echo
  echo "# timing: $ROWS rows x 28, $ROUNDS rounds, $REPS repetitions, base and new alternating"
  for rep in $(seq 1 "$REPS"); do
    for grower in $GROWERS; do
      for t in $THREADS; do
        if ((rep % 2 == 1)); then order="base new"; else order="new base"; fi
        for which in $order; do
          bin="$base_bin"
          [[ "$which" == new ]] && bin="$new_bin"
          l="$(load)"
          json="$(bench_json "$bin" "$grower" "$t" "$ROWS")"
          python3 - "$which" "$grower" "$t" "$l" "$json" >>"$results" <<'EOF'
import json, sys
which, grower, t, l, text = sys.argv[1:]
r = json.loads(text)
print("\t".join([which, grower, t, repr(r["train_seconds"]), repr(r["predict_seconds"]), l]))
EOF
          echo "  rep $rep $grower t=$t $which: $(tail -n 1 "$results" | cut -f4,5 | tr '\t' ' ') s (load $l)"
        done
      done
    done
  done
  python3 - "$results" <<'EOF'
import statistics, sys
rows = [line.rstrip("\n").split("\t") for line in open(sys.argv[1]) if line.strip()]
def med(which, grower, t, col):
    v = [float(r[col]) for r in rows if r[0] == which and r[1] == grower and r[2] == t]
    return statistics.median(v) if v else float("nan")
growers = list(dict.fromkeys(r[1] for r in rows))
threads = list(dict.fromkeys(r[2] for r in rows))
print()
print("%-34s %8s %10s %10s %7s" % ("row", "threads", "base s", "new s", "ratio"))
labels = {"depthwise": "depthwise depth 6", "leafwise": "leafwise 31 leaves", "levelwise": "levelwise depth 6"}
for g in growers:
    for t in threads:
        b, n = med("base", g, t, 3), med("new", g, t, 3)
        print("%-34s %8s %10.3f %10.3f %7.3f" % ("train " + labels.get(g, g), t, b, n, n / b))
for g, kind in (("depthwise", "dense"), ("levelwise", "oblivious")):
    if g not in growers:
        continue
    for t in threads:
        b, n = med("base", g, t, 4), med("new", g, t, 4)
        print("%-34s %8s %10.3f %10.3f %7.3f" % ("predict 100 depth-6 trees, " + kind, t, b, n, n / b))
if "1" in threads and "8" in threads:
    print()
    for g in growers:
        for which in ("base", "new"):
            print("speed-up 1 -> 8 threads, %-10s %-4s %5.2fx" % (g, which, med(which, g, "1", 3) / med(which, g, "8", 3)))
loads = [r[5] for r in rows]
print("load averages seen: first %s, last %s" % (loads[0], loads[-1]))
EOF
fi

# ---------------------------------------------------------------- wait settings

if [[ "${SKIP_LOAD:-0}" != 1 ]]; then
  builds="new"
  [[ "$LOAD_BASE" == 1 ]] && builds="base new"
  for which in $builds; do
    dir="$work/build-new"
    [[ "$which" == base ]] && dir="$work/build-$short"
    module=()
    if [[ -n "$(find "$dir/src/python" -maxdepth 1 -name '_tavrel.*' 2>/dev/null)" ]]; then
      module=("$dir/src/python")
    fi
    echo
    echo "# wait settings, $which build (load $(load))"
    ROWS="$LOAD_ROWS" REPS="$LOAD_REPS" ROUNDS="$ROUNDS" GROWERS="$GROWERS" PYTHON="$PYTHON" \
      WORK_DIR="$work/wait-matrix" "$root/bench/wait_matrix.sh" "$dir/bench/driver/tavrel-bench" "${module[@]}"
  done
fi

exit "$fp_failed"
