"""What a trained model promises whatever its objective and settings:
monotone constraints hold for objectives that renew their leaves, and
poisson leaves take bounded steps, so that ordinary count data train to a
model near its labels at any usual learning rate."""

import numpy as np
import pytest

import _tavrel as tv
from model_promises import (SAMPLERS, check_poisson_model, poisson_counts, renewal_params, rises_along_x0,
                            steepest_fall_under_constraint, wiggly_counts)


@pytest.mark.parametrize("sampler", list(SAMPLERS))
@pytest.mark.parametrize("objective", ["mae", "huber", "quantile"])
@pytest.mark.parametrize("grower", ["depthwise", "leafwise"])
def test_renewed_leaves_keep_monotone_constraints(grower, objective, sampler):
    params = renewal_params(grower, objective, sampler)
    for direction in (1, -1):
        assert steepest_fall_under_constraint(tv, params, direction) == 0.0, direction


# (name, parameters, data, weighted, constraint "1,0,0"). "zeros" are the
# counts with 80% of the labels set to 0; "wiggly" counts make the
# constraint bind, where a leaf's bounded step must stay in its bounds.
POISSON_CASES = [
    ("default rate", [], "counts", False, False),
    ("rate 0.3", [("booster.learning_rate", "0.3")], "counts", False, False),
    ("goss", [("booster.learning_rate", "0.3"), ("dispatch.sampler_name", "goss")], "counts", False, False),
    ("bernoulli", [("booster.learning_rate", "0.3"), ("dispatch.sampler_name", "bernoulli"),
                   ("sampler.subsample", "0.5")], "counts", False, False),
    ("dart", [("booster.dart_drop_rate", "0.1")], "counts", False, False),
    ("dart, rate 0.3", [("booster.learning_rate", "0.3"), ("booster.dart_drop_rate", "0.1")], "zeros", False,
     False),
    ("zeros, rate 0.3", [("booster.learning_rate", "0.3")], "zeros", False, False),
    ("weights, rate 0.3", [("booster.learning_rate", "0.3")], "counts", True, False),
    ("monotone, rate 0.3", [("booster.learning_rate", "0.3")], "wiggly", False, True),
]


@pytest.mark.parametrize("grower", ["depthwise", "leafwise", "levelwise"])
def test_poisson_steps_stay_near_the_labels(grower):
    # The Newton step of a leaf far above its prediction is about the ratio
    # of its mean label to its mean prediction: unbounded, it overshoots by
    # orders of magnitude or diverges.
    data = {"counts": poisson_counts(), "zeros": poisson_counts(zeros=True), "wiggly": wiggly_counts()}
    weights = np.random.default_rng(4).uniform(0.2, 3.0, len(data["counts"][1])).astype(np.float32)
    for name, extra, kind, weighted, monotone in POISSON_CASES:
        if monotone and grower == "levelwise":
            continue  # the levelwise grower refuses constraints
        X, y = data[kind]
        params = [("dispatch.objective_name", "poisson"), ("dispatch.grower_name", grower),
                  ("booster.n_iters", "100")] + extra
        if monotone:
            params.append(("tree.monotone_constraints", "1,0,0"))
        w = weights if weighted else None
        model = tv.train(params, X, y, sample_weight=w)
        check_poisson_model(model, X, y, w, name)
        if monotone:
            assert rises_along_x0(model, X), name
