#!/usr/bin/env bash
# usage: bench/wait_matrix.sh DRIVER [MODULE_DIR]
#
# Training time of one build under the wait settings of the OpenMP workers,
# alone and beside busy processes, for the driver (DRIVER: a tavrel-bench
# executable), with MODULE_DIR (the folder of a built _tavrel module) for
# `_tavrel.train` in a fresh interpreter per run, and with CLI (a `tavrel`
# executable) for `tavrel fit` on the same table written as CSV (its time:
# the sum of the phases of its TAVREL_FIT_PROFILE line):
#
#   settings  default (no variable set: the build's own choice), ACTIVE,
#             PASSIVE, GOMP_SPINCOUNT=$SPIN (a count other than the default's)
#   machine   alone, and beside $BUSY busy processes that the script starts
#             and stops itself
#
# Runs alternate (the order of the settings turns every repetition). Each row
# prints the median seconds with the 1-minute load average at the start of
# the median run, the ratio to the fastest setting of the same machine state,
# and the ratio loaded / alone. A run stopped after $TIMEOUT seconds counts
# as infinitely slow and prints as ">TIMEOUT". Alone, ACTIVE is the fastest
# setting (the default's spin comes within a few percent of it) unless
# something else ran: a block in which ACTIVE is more than 5% slower than the
# fastest setting is measured again (up to $RETRIES times) and marked when it
# never was.
#
# Settings (environment):
#   ROWS=200000 ROUNDS=100 REPS=3 LOADED_REPS=REPS THREADS=8 BUSY=8 SPIN=10000
#   RETRIES=2 TIMEOUT=600 STATES="alone loaded"
#   GROWERS="depthwise leafwise levelwise" PYTHON=python3 (with numpy) CLI=
#   WORK_DIR=/tmp/tavrel-wait-matrix-$UID (the generated table is kept there)
set -euo pipefail

if [[ $# -lt 1 || $# -gt 2 ]]; then
  echo "usage: $0 DRIVER [MODULE_DIR]" >&2
  exit 2
fi
driver="$(realpath "$1")"
module_dir="${2:+$(realpath "$2")}"
ROWS="${ROWS:-200000}"
ROUNDS="${ROUNDS:-100}"
REPS="${REPS:-3}"
LOADED_REPS="${LOADED_REPS:-$REPS}"
TIMEOUT="${TIMEOUT:-600}"
STATES="${STATES:-alone loaded}"
THREADS="${THREADS:-8}"
BUSY="${BUSY:-8}"
SPIN="${SPIN:-10000}"
RETRIES="${RETRIES:-2}"
GROWERS="${GROWERS:-depthwise leafwise levelwise}"
PYTHON="${PYTHON:-python3}"
CLI="${CLI:+$(realpath "$CLI")}"
work="${WORK_DIR:-/tmp/tavrel-wait-matrix-$(id -u)}"
mkdir -p "$work"
settings=(default ACTIVE PASSIVE "spin$SPIN")

load() { cut -d' ' -f1 /proc/loadavg; }

depth_of() { if [[ "$1" == leafwise ]]; then echo 255; else echo 6; fi; }

# Runs one training with one wait setting, stopped after $TIMEOUT seconds.
with_setting() {  # SETTING COMMAND...
  local s="$1"
  shift
  case "$s" in
    default) timeout "$TIMEOUT" env -u OMP_WAIT_POLICY -u GOMP_SPINCOUNT "$@" ;;
    ACTIVE | PASSIVE) timeout "$TIMEOUT" env -u GOMP_SPINCOUNT OMP_WAIT_POLICY="$s" "$@" ;;
    spin*) timeout "$TIMEOUT" env -u OMP_WAIT_POLICY GOMP_SPINCOUNT="${s#spin}" "$@" ;;
  esac
}

run_driver() {  # SETTING GROWER
  with_setting "$1" "$driver" --synthetic binary --rows "$ROWS" --features 28 --test-rows 1000 \
    --set booster.n_iters="$ROUNDS" --set booster.learning_rate=0.1 --set dispatch.grower_name="$2" \
    --set tree.max_depth="$(depth_of "$2")" --set tree.max_leaves=31 --set parallel.n_threads="$THREADS" --json |
    "$PYTHON" -c 'import json, sys; print(json.load(sys.stdin)["train_seconds"])'
}

table="$work/table-$ROWS"
run_python() {  # SETTING GROWER
  with_setting "$1" env PYTHONPATH="$module_dir" "$PYTHON" - "$table" "$2" "$(depth_of "$2")" "$ROUNDS" "$THREADS" <<'EOF'
import sys, time
import numpy as np
import _tavrel
table, grower, depth, rounds, threads = sys.argv[1:]
X, y = np.load(table + "-X.npy"), np.load(table + "-y.npy")
params = [("dispatch.objective_name", "logloss"), ("dispatch.grower_name", grower), ("booster.n_iters", rounds),
          ("booster.learning_rate", "0.1"), ("tree.max_depth", depth), ("tree.max_leaves", "31"),
          ("parallel.n_threads", threads)]
start = time.perf_counter()
_tavrel.train(params, X, y)
print(time.perf_counter() - start)
EOF
}

run_cli() {  # SETTING GROWER
  with_setting "$1" env TAVREL_FIT_PROFILE=1 "$CLI" fit --set data.train="$table-train.csv" \
    --set dispatch.objective_name=logloss --set dispatch.grower_name="$2" --set booster.n_iters="$ROUNDS" \
    --set booster.learning_rate=0.1 --set tree.max_depth="$(depth_of "$2")" --set tree.max_leaves=31 \
    --set parallel.n_threads="$THREADS" 2>&1 >/dev/null |
    "$PYTHON" -c 'import re, sys
line = [l for l in sys.stdin if l.startswith("fit-profile:")][-1]
print(sum(float(v) for v in re.findall(r"=([0-9.]+)s", line)))'
}

# The driver's generated table, so that every entry point trains on the same rows.
if [[ ( -n "$module_dir" && ! -f "$table-X.npy" ) || ( -n "$CLI" && ! -f "$table-train.csv" ) ]]; then
  "$driver" --synthetic binary --rows "$ROWS" --features 28 --test-rows 10 --write-csv "$table" >/dev/null
  rm -f "$table-test.csv"
fi
if [[ -n "$module_dir" && ! -f "$table-X.npy" ]]; then
  "$PYTHON" - "$table" <<'EOF'
import sys
import numpy as np
table = sys.argv[1]
a = np.loadtxt(table + "-train.csv", delimiter=",", skiprows=1, dtype=np.float32)
np.save(table + "-y.npy", np.ascontiguousarray(a[:, 0]))
np.save(table + "-X.npy", np.ascontiguousarray(a[:, 1:]))
EOF
fi

busy_pids=()
stop_busy() {
  for p in "${busy_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${busy_pids[@]}"; do wait "$p" 2>/dev/null || true; done
  busy_pids=()
}
start_busy() {
  for _ in $(seq 1 "$BUSY"); do
    # Bounded: each busy loop ends by itself after an hour at the latest.
    timeout 3600 sh -c 'while :; do :; done' &
    busy_pids+=("$!")
  done
  sleep 2
}
trap stop_busy EXIT

results="$work/results.tsv"

# One block: every setting REPS times, alternating; appends to $results.
measure_block() {  # ENTRY GROWER STATE ATTEMPT
  local entry="$1" grower="$2" state="$3" attempt="$4" rep i s l t reps="$REPS"
  [[ "$state" == loaded ]] && reps="$LOADED_REPS"
  for rep in $(seq 1 "$reps"); do
    for i in "${!settings[@]}"; do
      s="${settings[$(((i + rep) % ${#settings[@]}))]}"
      l="$(load)"
      case "$entry" in
        driver) t="$(run_driver "$s" "$grower" || true)" ;;
        python) t="$(run_python "$s" "$grower" || true)" ;;
        cli) t="$(run_cli "$s" "$grower" || true)" ;;
      esac
      [[ -n "$t" ]] || t=inf
      printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$entry" "$grower" "$state" "$attempt" "$s" "$t" "$l" >>"$results"
    done
  done
}

# Whether ACTIVE was within 5% of the fastest setting of a block.
active_fastest() {  # ENTRY GROWER STATE ATTEMPT
  "$PYTHON" - "$results" "$@" <<'EOF'
import statistics, sys
path, entry, grower, state, attempt = sys.argv[1:]
rows = [l.rstrip("\n").split("\t") for l in open(path)]
rows = [r for r in rows if r[:4] == [entry, grower, state, attempt]]
med = {s: statistics.median(float(r[5]) for r in rows if r[4] == s) for s in {r[4] for r in rows}}
sys.exit(0 if med["ACTIVE"] <= 1.05 * min(med.values()) else 1)
EOF
}

: >"$results"
entries=(driver)
[[ -n "$module_dir" ]] && entries+=(python)
[[ -n "$CLI" ]] && entries+=(cli)
echo "# $ROWS rows x 28, $ROUNDS rounds, $THREADS threads, $REPS alternating runs per setting; busy: $BUSY processes"
for state in $STATES; do
  [[ "$state" == loaded ]] && start_busy
  for entry in "${entries[@]}"; do
    for grower in $GROWERS; do
      attempt=1
      measure_block "$entry" "$grower" "$state" "$attempt"
      if [[ "$state" == alone ]]; then
        while ! active_fastest "$entry" "$grower" "$state" "$attempt" && ((attempt <= RETRIES)); do
          echo "  $entry $grower: ACTIVE was more than 5% slower than the fastest setting alone (the machine was not quiet); measuring again"
          attempt=$((attempt + 1))
          measure_block "$entry" "$grower" "$state" "$attempt"
        done
      fi
    done
  done
  [[ "$state" == loaded ]] && stop_busy
done

"$PYTHON" - "$results" "$TIMEOUT" <<'EOF'
import statistics, sys
rows = [l.rstrip("\n").split("\t") for l in open(sys.argv[1])]
timeout = sys.argv[2]
last = {}
for r in rows:  # the last attempt of each block counts
    key = (r[0], r[1], r[2])
    last[key] = max(last.get(key, 0), int(r[3]))
rows = [r for r in rows if int(r[3]) == last[(r[0], r[1], r[2])]]
def median_run(entry, grower, state, setting):
    runs = sorted((float(r[5]), r[6]) for r in rows if r[:3] == [entry, grower, state] and r[4] == setting)
    return runs[(len(runs) - 1) // 2] if runs else (float("nan"), "-")
for entry in dict.fromkeys(r[0] for r in rows):
    for grower in dict.fromkeys(r[1] for r in rows if r[0] == entry):
        settings = list(dict.fromkeys(r[4] for r in rows if r[0] == entry and r[1] == grower))
        states = [s for s in ("alone", "loaded") if any(r[:3] == [entry, grower, s] for r in rows)]
        med = {(st, s): median_run(entry, grower, st, s) for st in states for s in settings}
        best = {st: min(med[(st, s)][0] for s in settings) for st in states}
        quiet = "" if last.get((entry, grower, "alone"), 1) == 1 else "  (alone measured %d times)" % last[(entry, grower, "alone")]
        print()
        names = {"driver": "tavrel-bench", "python": "_tavrel.train", "cli": "tavrel fit"}
        print("%s, %s%s" % (names[entry], grower, quiet))
        print("  %-14s %22s %10s %22s %10s %14s" % ("setting", "alone s (load)", "/fastest", "loaded s (load)", "/fastest",
                                                      "loaded/alone"))
        for s in settings:
            a = med.get(("alone", s), (float("nan"), "-"))
            l = med.get(("loaded", s), (float("nan"), "-"))
            def sec(v):
                return "%12s" % (">%s" % timeout if v == float("inf") else "%.3f" % v)
            def ratio(x, y):
                r = x / y if y == y and y not in (0.0, float("inf")) else float("nan")
                return "%9s" % ("inf" if r == float("inf") else "%.2fx" % r)
            print("  %-14s %s (%6s) %s %s (%6s) %s %13s" % (
                s, sec(a[0]), a[1], ratio(a[0], best.get("alone", float("nan"))), sec(l[0]), l[1],
                ratio(l[0], best.get("loaded", float("nan"))), ratio(l[0], a[0]).strip()))
EOF
