"""What a trained model promises whatever its objective and settings:
monotone constraints hold for objectives that renew their leaves."""

import pytest

import _tavrel as tv
from model_promises import steepest_fall_under_constraint

SAMPLERS = {"all_rows": [], "bernoulli": [("sampler.subsample", "0.5")], "goss": []}


@pytest.mark.parametrize("sampler", list(SAMPLERS))
@pytest.mark.parametrize("objective", ["mae", "huber", "quantile"])
@pytest.mark.parametrize("grower", ["depthwise", "leafwise"])
def test_renewed_leaves_keep_monotone_constraints(grower, objective, sampler):
    params = [("dispatch.objective_name", objective), ("dispatch.grower_name", grower),
              ("dispatch.sampler_name", sampler), ("booster.n_iters", "10"),
              ("booster.learning_rate", "0.3")] + SAMPLERS[sampler]
    for direction in (1, -1):
        assert steepest_fall_under_constraint(tv, params, direction) == 0.0, direction
