"""The promises of ../test_model_promises.py on the cuda growers: monotone
constraints kept by renewed leaves."""

import pytest

import _tavrel as tv
from model_promises import steepest_fall_under_constraint

SAMPLERS = {"all_rows": [], "bernoulli": [("sampler.subsample", "0.5")], "goss": []}


# Each objective and sampler once per grower: the bounds come from each
# cuda grower's device path; the clamp is the booster's, on the host.
@pytest.mark.parametrize("grower, objective, sampler", [
    ("cuda_depthwise", "mae", "all_rows"), ("cuda_depthwise", "huber", "goss"),
    ("cuda_depthwise", "quantile", "bernoulli"), ("cuda_leafwise", "mae", "bernoulli"),
    ("cuda_leafwise", "huber", "all_rows"), ("cuda_leafwise", "quantile", "goss")])
def test_renewed_leaves_keep_monotone_constraints(grower, objective, sampler):
    params = [("dispatch.objective_name", objective), ("dispatch.grower_name", grower),
              ("dispatch.sampler_name", sampler), ("booster.n_iters", "10"),
              ("booster.learning_rate", "0.3")] + SAMPLERS[sampler]
    for direction in (1, -1):
        assert steepest_fall_under_constraint(tv, params, direction) == 0.0, direction
