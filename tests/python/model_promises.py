"""Data and checks shared by the host tests of what a trained model promises
(test_model_promises.py) and their fake-device counterparts: monotone
constraints that hold along a sweep."""

import numpy as np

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
