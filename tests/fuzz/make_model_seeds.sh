#!/usr/bin/env bash
# Writes the model seeds (tests/fuzz/seeds/model/) with the `tavrel` command:
# small models of both tree kinds, every objective of one output and the
# samplers, trained on a 24-row table. Usage: make_model_seeds.sh BUILD_DIR
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
tavrel="$1/apps/tavrel"
out="$here/seeds/model"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"

{
  echo "y,a,b,c"
  for i in $(seq 0 23); do
    echo "$(( (i * 7) % 3 == 0 ? 1 : 0 )),$(( i % 5 )).5,$(( (i * 3) % 7 )),$([ $(( i % 6 )) -eq 2 ] && echo nan || echo $(( i % 4 )))"
  done
} > "$work/train.csv"

fit() {
  local name="$1"; shift
  "$tavrel" fit --set data.train="$work/train.csv" --set booster.n_iters=3 --set tree.max_depth=2 \
    --set tree.min_data_in_leaf=2 --set bin_mapper.max_bin=4 "$@" --model-out "$out/$name.tvl" >/dev/null
}
fit mse_depthwise --set dispatch.objective_name=mse
fit logloss_levelwise_bernoulli --set dispatch.objective_name=logloss --set dispatch.grower_name=levelwise \
  --set dispatch.sampler_name=bernoulli --set sampler.subsample=0.7
fit huber_leafwise_goss --set dispatch.objective_name=huber --set dispatch.grower_name=leafwise \
  --set dispatch.sampler_name=goss --set tree.max_leaves=3
fit quantile_depthwise --set dispatch.objective_name=quantile --set objective.quantile_alpha=0.8
fit mae_levelwise --set dispatch.objective_name=mae --set dispatch.grower_name=levelwise
fit poisson_leafwise_dart --set dispatch.objective_name=poisson --set dispatch.grower_name=leafwise \
  --set booster.dart_drop_rate=0.5
