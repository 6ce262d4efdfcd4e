"""Data and checks shared by the host tests of what a trained model promises
(test_model_promises.py) and their fake-device counterparts: monotone
constraints that hold along a sweep, and poisson models that stay near
their labels."""

import numpy as np

# The settings each sampler trains with in the monotone cases.
SAMPLERS = {"all_rows": [], "bernoulli": [("sampler.subsample", "0.5")], "goss": []}


def renewal_params(grower, objective, sampler):
    """Ten rounds at rate 0.3 of a combination whose leaves are renewed."""
    return [("dispatch.objective_name", objective), ("dispatch.grower_name", grower),
            ("dispatch.sampler_name", sampler), ("booster.n_iters", "10"),
            ("booster.learning_rate", "0.3")] + SAMPLERS[sampler]


# x0 from -3 to 3 at nine values of x1.
SWEEP = np.array([[a, b] for b in np.linspace(-2, 2, 9) for a in np.linspace(-3, 3, 61)], np.float32)


def rising_with_wiggles(n=300):
    """y rises with x0 overall but falls locally (sin(3 x0)) and depends on
    x1: many leaves' residual medians run against the constraint on x0."""
    rng = np.random.default_rng(0)
    X = rng.normal(size=(n, 2)).astype(np.float32)
    y = (X[:, 0] + np.sin(3 * X[:, 0]) + X[:, 0] * X[:, 1] + 0.3 * rng.normal(size=n)).astype(np.float32)
    return X, y


def steepest_fall_under_constraint(tv, params, direction):
    """Trains on rising_with_wiggles with constraint `direction` on x0 (for
    -1 on x0 negated, so the model must still rise with x0) and returns the
    steepest fall of its predictions along x0 in SWEEP (0 when none falls)."""
    X, y = rising_with_wiggles()
    flip = np.array([direction, 1], np.float32)
    model = tv.train(params + [("tree.monotone_constraints", f"{direction},0")], X * flip, y)
    steps = np.diff(model.predict(SWEEP * flip).reshape(9, 61), axis=1)
    return max(0.0, -float(steps.min()))


def poisson_counts(n=20000, zeros=False):
    """Counts whose mean spans e^-2.5 to e^6.5 (mean label about 23, largest
    about 11,000), optionally with 80% of the labels set to 0."""
    rng = np.random.default_rng(11)
    X = rng.normal(size=(n, 3)).astype(np.float32)
    y = rng.poisson(np.exp(1.5 * X[:, 0] + 2)).astype(np.float32)
    if zeros:
        y[rng.random(n) < 0.8] = 0
    return X, y


def wiggly_counts(n=20000):
    """Counts whose log mean rises with x0 overall but falls locally (1.5
    sin(3 x0)): under a constraint on x0 many leaves' bounds bind."""
    rng = np.random.default_rng(11)
    X = rng.normal(size=(n, 3)).astype(np.float32)
    log_mean = 1.2 * X[:, 0] + 1.5 * np.sin(3 * X[:, 0]) + 0.8 * X[:, 0] * X[:, 1] + 1
    return X, rng.poisson(np.exp(log_mean)).astype(np.float32)


def check_poisson_model(model, X, y, weights=None, case=""):
    """A sound poisson model of the data: its mean prediction within 10% of
    the mean label (both weighted alike) and none above three times the
    largest label."""
    p = model.predict(X)
    ratio = np.average(p, weights=weights) / np.average(y, weights=weights)
    assert abs(ratio - 1) < 0.1, (case, ratio)
    assert p.max() <= 3 * y.max(), (case, p.max(), y.max())


def rises_along_x0(model, X):
    """Whether predictions never fall as x0 sweeps from -3 to 3 at the other
    features of 20 rows of X."""
    rows = np.repeat(X[:20], 61, axis=0)
    rows[:, 0] = np.tile(np.linspace(-3, 3, 61, dtype=np.float32), 20)
    return bool(np.all(np.diff(model.predict(rows).reshape(20, 61), axis=1) >= 0))


# Labels scaled by a power of two scale every step of a renewed model
# exactly (order statistics, mid-points, learning rate); by 100, to within
# float rounding.
EXACT_SCALE = 1024.0


def constrained_sweeps(tv, params, direction, scale, weights=None, init_models=None):
    """Trains on rising_with_wiggles (labels times `scale`) with constraint
    `direction` on x0 (x0 negated for -1, so the model must rise with x0)
    and returns its predictions along SWEEP divided by `scale`, 9 rows of 61
    steps. init_models: paths of models to continue from, one per scale, or
    None."""
    X, y = rising_with_wiggles()
    flip = np.array([direction, 1], np.float32)
    params = params + [("tree.monotone_constraints", f"{direction},0")]
    init = None if init_models is None else init_models[scale]
    model = tv.train(params, X * flip, (y * np.float32(scale)).astype(np.float32), sample_weight=weights,
                     init_model=init)
    return model, model.predict(SWEEP * flip).reshape(9, 61) / np.float32(scale)


def row_weights(n=300):
    """Weights from 0.2 to 3 with a tenth of the rows at 0."""
    rng = np.random.default_rng(5)
    w = rng.uniform(0.2, 3.0, n).astype(np.float32)
    w[rng.random(n) < 0.1] = 0
    return w


def check_scaling(tv, params, weighted=False):
    """A constrained model of labels times 1024 predicts exactly 1024 times
    the model of the labels, times 100 within float rounding, and each rises
    along x0, for both constraint directions."""
    w = row_weights() if weighted else None
    for direction in (1, -1):
        _, base = constrained_sweeps(tv, params, direction, 1.0, w)
        _, exact = constrained_sweeps(tv, params, direction, EXACT_SCALE, w)
        _, hundred = constrained_sweeps(tv, params, direction, 100.0, w)
        assert np.array_equal(exact, base), (direction, np.abs(exact - base).max())
        assert np.allclose(hundred, base, rtol=0, atol=1e-5 * np.abs(base).max()), (
            direction, np.abs(hundred - base).max())
        for sweep in (base, hundred):
            assert np.diff(sweep, axis=1).min() >= 0, direction
