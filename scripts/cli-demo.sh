#!/usr/bin/env bash
# Installs what is needed, builds, then walks the command-line path with the
# `tavrel` command on a generated binary table (28 features): fit with a
# validation file and early stopping, predict the held-out rows, and eval
# the model on them (printing its metrics). Extra arguments go to `tavrel fit`
# (e.g. --set dispatch.grower_name=leafwise).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/build.sh"
build="${TAVREL_BUILD_DIR:-$root/build}"
work="${TAVREL_RUN_DIR:-$build/run}"
tavrel="$build/apps/tavrel"
mkdir -p "$work"

# 200,000 generated rows: the first 160,000 train, the last 40,000 validate;
# 40,000 further rows of the same signal are the held-out test table.
"$build/bench/driver/tavrel-bench" --synthetic binary --rows 200000 --test-rows 40000 --write-csv "$work/table"
head -n 160001 "$work/table-train.csv" > "$work/train.csv"
{ head -n 1 "$work/table-train.csv"; tail -n 40000 "$work/table-train.csv"; } > "$work/valid.csv"

set -x
"$tavrel" fit --set data.train="$work/train.csv" --set data.valid="$work/valid.csv" \
  --set dispatch.objective_name=logloss --set booster.n_iters=200 --set booster.learning_rate=0.1 \
  --set booster.early_stopping_rounds=10 --set booster.log_intervals=10 \
  --model-out "$work/model.tvl" "$@"
"$tavrel" predict --model "$work/model.tvl" --data "$work/table-test.csv" --link --output "$work/predictions.txt"
"$tavrel" eval --model "$work/model.tvl" --data "$work/table-test.csv" --set metrics.eval=logloss,accuracy,auc
