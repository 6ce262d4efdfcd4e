"""Softmax (multiclass) models through the module: class predictions,
probabilities, contributions per class, validation history and files."""

import subprocess
import sys

import numpy as np
import pytest

import _tavrel as tv


def softmax_table(seed, n_rows=600, n_classes=3):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n_rows, 4)).astype(np.float32)
    score = X[:, 0] + 0.5 * X[:, 1]
    edges = np.quantile(score, np.linspace(0, 1, n_classes + 1)[1:-1])
    y = np.digitize(score, edges).astype(np.float32)
    return X, y


def params(grower, n_iters=8):
    return [
        ("dispatch.objective_name", "softmax"),
        ("dispatch.grower_name", grower),
        ("objective.n_classes", "3"),
        ("booster.n_iters", str(n_iters)),
        ("booster.learning_rate", "0.3"),
        ("tree.max_depth", "3"),
    ]


@pytest.mark.parametrize("grower", ["depthwise", "levelwise", "leafwise"])
def test_softmax_predictions(grower, tmp_path):
    X, y = softmax_table(0)
    Xv, yv = softmax_table(1, n_rows=200)
    model = tv.train(params(grower), X, y, eval_set=(Xv, yv))
    assert model.n_iters == 8

    proba = model.predict_proba(X)
    assert proba.shape == (600, 3)
    np.testing.assert_allclose(proba.sum(axis=1), 1.0, rtol=1e-6)
    classes = model.predict(X)
    assert classes.shape == (600,)
    np.testing.assert_array_equal(classes, np.argmax(proba, axis=1).astype(np.float32))
    assert np.mean(classes == y) > 0.7

    # Contributions per class plus the bias give the class's raw score, whose
    # softmax is the probability.
    contribs = model.pred_contribs(X[:20])
    assert contribs.shape == (20, 3, 5)
    raw = contribs.sum(axis=2)
    e = np.exp(raw - raw.max(axis=1, keepdims=True))
    np.testing.assert_allclose(e / e.sum(axis=1, keepdims=True), proba[:20], rtol=1e-4, atol=1e-6)

    assert model.predict_leaf(X[:5]).shape == (5, 8 * 3)
    assert model.staged_predict(X[:5]).shape == (8, 5)
    history = model.eval_history
    assert len(history) == 8 and history[-1] < history[0]
    assert "tree 0 class 0:" in model.dump()

    path = str(tmp_path / "softmax.tvl")
    model.save(path)
    loaded = tv.load(path)
    np.testing.assert_array_equal(loaded.predict_proba(X), proba)
    np.testing.assert_array_equal(loaded.predict(X), classes)


def test_softmax_continues_from_a_saved_model(tmp_path):
    X, y = softmax_table(2)
    path = str(tmp_path / "first.tvl")
    tv.train(params("depthwise", n_iters=4), X, y).save(path)
    more = tv.train(params("depthwise", n_iters=3), X, y, init_model=path)
    assert more.n_iters == 7
    assert more.n_classes == tv.load(path).n_classes == 3

    # Another class count would keep the 3-class trees under a 5-class name.
    five = [(k, "5" if k == "objective.n_classes" else v) for k, v in params("depthwise", n_iters=1)]
    with pytest.raises(ValueError, match="^init_model: cannot continue a 3-class model as 5 classes$"):
        tv.train(five, X, y, init_model=path)


def test_labels_must_be_classes_of_the_model():
    # Four classes under the default three: label 3 is not a class.
    X, y = softmax_table(3, n_classes=4)
    first = int(np.argmax(y == 3))
    message = f"^update_one_iter: the label at row index {first} is 3; softmax labels must be whole numbers from 0 to 2"
    with pytest.raises(ValueError, match=message):
        tv.train(params("depthwise"), X, y)
    assert tv.train(params("depthwise", n_iters=1) + [("objective.n_classes", "4")], X, y).n_classes == 4


def test_many_classes_under_an_address_space_limit():
    # Under a limit (ulimit -v) that a rows x classes score matrix would not
    # fit, class predictions still come, and what needs such a matrix fails
    # with a MemoryError that names the rows x classes figure.
    code = r"""
import resource, numpy as np, _tavrel as tv
X = np.random.default_rng(0).normal(size=(4096, 2)).astype(np.float32)
y = (np.arange(4096) % 3).astype(np.float32)
p = [("dispatch.objective_name", "softmax"), ("objective.n_classes", "65536"), ("booster.n_iters", "0")]
model = tv.train(p, X[:10], y[:10])
with open("/proc/self/statm") as f:
    mapped = int(f.read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (mapped + (512 << 20), resource.RLIM_INFINITY))
print(model.predict(X).tolist() == [0.0] * 4096)
for call in (lambda: model.predict_proba(X), lambda: model.pred_contribs(X),
             lambda: tv.train(p[:2] + [("booster.n_iters", "1")], X, y)):
    try:
        call()
        print("no error")
    except MemoryError as e:
        print(str(e).split("; ")[0])
"""
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [
        "True",
        "predict_proba: 4096 rows x 65536 classes need 2.0 GiB for the probabilities",
        "pred_contribs: 4096 rows x 65536 classes x 3 columns need 6.0 GiB for the contributions",
        "update_one_iter: 4096 rows x 65536 classes need 2.0 GiB for the training scores and probabilities",
    ]
