"""tavrel in a few lines: train a binary classifier with a validation set
and early stopping, score held-out rows, explain a few predictions, save the
model and load it back."""

import os
import tempfile

import numpy as np

import _tavrel as tavrel


def make_data(rng, n_rows, n_features=10):
    X = rng.normal(size=(n_rows, n_features)).astype(np.float32)
    X[rng.random(X.shape) < 0.02] = np.nan  # a few missing values
    signal = 1.5 * X[:, 0] - X[:, 1] + np.sin(2.0 * X[:, 2]) + 0.5 * X[:, 3] * X[:, 4]
    signal = np.nan_to_num(signal) + rng.normal(scale=0.5, size=n_rows)
    y = (signal > 0).astype(np.float32)
    return X, y


def logloss(y, p):
    p = np.clip(p.astype(np.float64), 1e-15, 1 - 1e-15)
    return float(-np.mean(y * np.log(p) + (1 - y) * np.log(1 - p)))


def auc(y, p):
    order = np.argsort(p, kind="mergesort")
    ranks = np.empty(len(p))
    ranks[order] = np.arange(1, len(p) + 1)
    n_pos = y.sum()
    n_neg = len(y) - n_pos
    return float((ranks[y == 1].sum() - n_pos * (n_pos + 1) / 2) / (n_pos * n_neg))


def main():
    rng = np.random.default_rng(7)
    X_train, y_train = make_data(rng, 40_000)
    X_valid, y_valid = make_data(rng, 10_000)
    X_test, y_test = make_data(rng, 10_000)

    params = [
        ("dispatch.objective_name", "logloss"),
        ("booster.n_iters", "300"),
        ("booster.learning_rate", "0.1"),
        ("booster.early_stopping_rounds", "20"),
        ("tree.max_depth", "6"),
    ]
    model = tavrel.train(params, X_train, y_train, eval_set=(X_valid, y_valid))
    history = model.eval_history
    best = int(np.nanargmin(history)) + 1
    print(f"trained {model.n_iters} rounds ({model.objective_name}); "
          f"best validation logloss {min(history):.4f} at round {best} of {len(history)} run")

    p = model.predict(X_test)  # probabilities of the positive class
    print(f"held-out: logloss {logloss(y_test, p):.4f}  "
          f"accuracy {np.mean((p > 0.5) == y_test):.4f}  auc {auc(y_test, p):.4f}")

    contribs = model.pred_contribs(X_test[:3])  # per feature, bias last, raw-score scale
    for row, c in enumerate(contribs):
        top = np.argsort(-np.abs(c[:-1]))[:3]
        parts = ", ".join(f"f{j} {c[j]:+.3f}" for j in top)
        print(f"row {row}: p={p[row]:.3f}  raw={c.sum():+.3f}  bias {c[-1]:+.3f}; largest: {parts}")

    importance = model.feature_importance("gain")
    print("gain importance:", " ".join(f"f{i}={v:.0f}" for i, v in enumerate(importance)))

    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "model.tvl")
        model.save(path)
        reloaded = tavrel.load(path)
        same = np.array_equal(reloaded.predict(X_test), p)
        print(f"saved {os.path.getsize(path)} bytes; reloaded predictions identical: {same}")
        if not same:
            raise SystemExit("reloaded model predicts differently")


if __name__ == "__main__":
    main()
