"""What a trained model promises whatever its objective and settings:
monotone constraints hold for objectives that renew their leaves, and such
constrained models scale with their labels; poisson leaves take bounded
steps, so that ordinary count data train to a model near its labels at any
usual learning rate."""

import numpy as np
import pytest

import _tavrel as tv
from model_promises import (EXACT_SCALE, SAMPLERS, check_poisson_model, check_scaling, constrained_sweeps,
                            poisson_counts, renewal_params, rises_along_x0, steepest_fall_under_constraint,
                            wiggly_counts)


@pytest.mark.parametrize("sampler", list(SAMPLERS))
@pytest.mark.parametrize("objective", ["mae", "huber", "quantile"])
@pytest.mark.parametrize("grower", ["depthwise", "leafwise"])
def test_renewed_leaves_keep_monotone_constraints(grower, objective, sampler):
    params = renewal_params(grower, objective, sampler)
    for direction in (1, -1):
        assert steepest_fall_under_constraint(tv, params, direction) == 0.0, direction



# (name, extra parameters, weighted): every sampler, DART and row weights.
SCALING_CASES = [(sampler, SAMPLERS[sampler] + [("dispatch.sampler_name", sampler)], False) for sampler in SAMPLERS] + [
    ("dart", [("booster.dart_drop_rate", "0.3")], False),
    ("weights", [], True),
    ("goss, dart, weights", [("dispatch.sampler_name", "goss"), ("booster.dart_drop_rate", "0.3")], True),
]


@pytest.mark.parametrize("objective", [[("dispatch.objective_name", "mae")],
                                       [("dispatch.objective_name", "quantile"), ("objective.quantile_alpha", "0.8")]],
                         ids=["mae", "quantile"])
@pytest.mark.parametrize("grower", ["depthwise", "leafwise"])
def test_constrained_renewed_models_scale_with_their_labels(grower, objective):
    # The bounds of renewed leaves are in the labels' units: a model of the
    # labels times 100 is not pulled toward bounds of another scale.
    for name, extra, weighted in SCALING_CASES:
        params = objective + [("dispatch.grower_name", grower), ("booster.n_iters", "10"),
                              ("booster.learning_rate", "0.3")] + extra
        check_scaling(tv, params, weighted)


@pytest.mark.parametrize("grower", ["depthwise", "leafwise"])
def test_continued_constrained_models_scale_with_their_labels(grower, tmp_path):
    # A model continued, then continued again, at each scale.
    params = [("dispatch.objective_name", "mae"), ("dispatch.grower_name", grower),
              ("dispatch.sampler_name", "bernoulli"), ("sampler.subsample", "0.5"), ("booster.n_iters", "4"),
              ("booster.learning_rate", "0.3")]
    for direction in (1, -1):
        init = None
        for step in range(3):
            sweeps = {}
            paths = {}
            for scale in (1.0, EXACT_SCALE):
                model, sweeps[scale] = constrained_sweeps(tv, params, direction, scale, init_models=init)
                paths[scale] = str(tmp_path / f"step{step}_{direction}_{int(scale)}.tvl")
                model.save(paths[scale])
            init = paths
            assert np.array_equal(sweeps[EXACT_SCALE], sweeps[1.0]), (direction, step)
            assert np.diff(sweeps[1.0], axis=1).min() >= 0, (direction, step)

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
