"""The promises of ../test_model_promises.py on the cuda growers: monotone
constraints kept by renewed leaves, constrained renewed models that scale
with their labels, and bounded poisson steps in host rounds,
device-resident rounds and DART."""

import pytest

import _tavrel as tv
from conftest import launches
from model_promises import (check_poisson_model, check_scaling, poisson_counts, renewal_params, rises_along_x0,
                            steepest_fall_under_constraint, wiggly_counts)


# Each objective and sampler once per grower: the bounds come from each
# cuda grower's device path; the clamp is the booster's, on the host.
@pytest.mark.parametrize("grower, objective, sampler", [
    ("cuda_depthwise", "mae", "all_rows"), ("cuda_depthwise", "huber", "goss"),
    ("cuda_depthwise", "quantile", "bernoulli"), ("cuda_leafwise", "mae", "bernoulli"),
    ("cuda_leafwise", "huber", "all_rows"), ("cuda_leafwise", "quantile", "goss")])
def test_renewed_leaves_keep_monotone_constraints(grower, objective, sampler):
    params = renewal_params(grower, objective, sampler)
    for direction in (1, -1):
        assert steepest_fall_under_constraint(tv, params, direction) == 0.0, direction



# Each grower with every sampler once, DART and row weights.
@pytest.mark.parametrize("grower, objective, extra, weighted", [
    pytest.param("cuda_depthwise", "mae", [("dispatch.sampler_name", "goss"), ("booster.dart_drop_rate", "0.3")],
                 False, id="cuda_depthwise-mae-goss-dart"),
    pytest.param("cuda_depthwise", "quantile", [], True, id="cuda_depthwise-quantile-weights"),
    pytest.param("cuda_leafwise", "mae", [("dispatch.sampler_name", "bernoulli"), ("sampler.subsample", "0.5")], True,
                 id="cuda_leafwise-mae-bernoulli-weights"),
    pytest.param("cuda_leafwise", "quantile", [("booster.dart_drop_rate", "0.3")], False,
                 id="cuda_leafwise-quantile-dart")])
def test_constrained_renewed_models_scale_with_their_labels(grower, objective, extra, weighted):
    params = [("dispatch.objective_name", objective), ("dispatch.grower_name", grower), ("booster.n_iters", "10"),
              ("booster.learning_rate", "0.3")] + extra
    check_scaling(tv, params, weighted)

# Fewer rows and rounds than on the host (the fake device runs its kernels
# serially): device-resident rounds on every grower, host rounds of a cuda
# grower (goss), DART, and a constraint that binds.
@pytest.mark.parametrize("grower, case", [
    ("cuda_depthwise", "resident"), ("cuda_depthwise", "goss"), ("cuda_depthwise", "monotone"),
    ("cuda_leafwise", "resident"), ("cuda_leafwise", "dart"), ("cuda_leafwise", "monotone"),
    ("cuda_levelwise", "resident"), ("cuda_levelwise", "dart")])
def test_poisson_steps_stay_near_the_labels(grower, case):
    X, y = wiggly_counts(n=2000) if case == "monotone" else poisson_counts(n=2000)
    params = [("dispatch.objective_name", "poisson"), ("dispatch.grower_name", grower), ("booster.n_iters", "20"),
              ("booster.learning_rate", "0.3")]
    params += {"resident": [], "goss": [("dispatch.sampler_name", "goss")],
               "dart": [("booster.dart_drop_rate", "0.1")],
               "monotone": [("tree.monotone_constraints", "1,0,0")]}[case]
    resident = launches("gh_from_scores_kernel<3, false>")
    model = tv.train(params, X, y)
    check_poisson_model(model, X, y, case=case)
    if case == "resident":
        assert launches("gh_from_scores_kernel<3, false>") == resident + 20  # every round on the device
    if case == "monotone":
        assert rises_along_x0(model, X)
