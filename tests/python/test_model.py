"""Model: predictions, explanations, dump, importance and files, compared with
what the `tavrel` command of the same build computes from the saved model."""

import copy
import fcntl
import gc
import gzip
import os
import pathlib
import pickle
import re
import select
import shutil
import signal
import struct
import subprocess
import sys
import sysconfig
import time

import numpy as np
import pytest

import _tavrel as tv
from conftest import make_table, misaligned, python_command, ticks_during

SINGLE_OUTPUT_CASES = [
    ("mse", "depthwise", "regression"),
    ("logloss", "leafwise", "binary"),
    ("poisson", "levelwise", "count"),
    ("huber", "depthwise", "regression"),
]


def fit(objective="mse", grower="depthwise", task="regression", n_iters=12, seed=0, **extra):
    X, y = make_table(seed, task=task)
    params = [
        ("dispatch.objective_name", objective),
        ("dispatch.grower_name", grower),
        ("booster.n_iters", str(n_iters)),
        ("booster.learning_rate", "0.3"),
        ("tree.max_depth", "3"),
    ] + list(extra.items())
    return tv.train(params, X, y), X, y


@pytest.mark.parametrize("objective, grower, task", SINGLE_OUTPUT_CASES)
def test_predictions_match_the_command(cli, objective, grower, task):
    model, X, y = fit(objective, grower, task)
    path = cli.path("model.tvl")
    model.save(path)
    csv = cli.write_csv("rows.csv", X, y)

    p = model.predict(X)
    assert p.dtype == np.float32 and p.shape == (len(X),)
    assert np.array_equal(p, cli.predict(path, csv, "--link"))
    raw_3 = cli.predict(path, csv, "--num-iteration", "3")
    linked_3 = model.predict(X, num_iteration=3)
    if objective in ("mse", "huber"):
        assert np.array_equal(linked_3, raw_3)
    assert np.array_equal(linked_3, cli.predict(path, csv, "--link", "--num-iteration", "3"))

    # Every round count: staged row k is the prediction after k + 1 rounds.
    staged = model.staged_predict(X)
    assert staged.shape == (model.n_iters, len(X)) and staged.dtype == np.float32
    for k in range(model.n_iters):
        assert np.array_equal(staged[k], model.predict(X, num_iteration=k + 1))
    assert np.array_equal(model.predict(X, model.n_iters), p)
    assert np.array_equal(model.predict(X, model.n_iters + 100), p)

    # Contributions are on the raw scale: each row sums to its raw score.
    contribs = model.pred_contribs(X)
    assert contribs.shape == (len(X), X.shape[1] + 1) and contribs.dtype == np.float64
    raw = cli.predict(path, csv)
    np.testing.assert_allclose(contribs.sum(axis=1), raw, rtol=1e-5, atol=1e-5)

    leaves = model.predict_leaf(X)
    assert leaves.shape == (len(X), model.n_iters) and leaves.dtype == np.uint32

    assert model.dump() == cli.run("dump", "--model", path)
    assert model.objective_name == objective and model.n_classes == 0


def test_probabilities(binary_table, table):
    X, y = binary_table
    model = tv.train([("dispatch.objective_name", "logloss"), ("booster.n_iters", "5")], X, y)
    proba = model.predict_proba(X)
    assert proba.shape == (len(X),) and proba.dtype == np.float64
    assert np.array_equal(proba, model.predict(X).astype(np.float64))
    assert model.n_classes == 0

    mse = tv.train([("booster.n_iters", "2")], *table)
    with pytest.raises(ValueError) as err:
        mse.predict_proba(table[0])
    assert str(err.value) == (
        "predict_proba is only defined for classification objectives (logloss/softmax); "
        "this model was trained with 'mse'"
    )


def parse_levelwise_dump(text):
    """Each tree of a levelwise dump as (levels, leaves): levels are
    (feature, float32 threshold, nan goes left)."""
    trees = []
    for block in text.split("tree ")[1:]:
        levels, leaves = [], None
        for line in block.splitlines()[1:]:
            m = re.match(r"level \d+: f(\d+) <= (\S+) \[nan->(left|right)\]", line)
            if m:
                levels.append((int(m.group(1)), np.float32(m.group(2)), m.group(3) == "left"))
            elif line.startswith("leaves:"):
                leaves = [float(v) for v in line.split()[1:]]
        trees.append((levels, leaves))
    return trees


def test_leaf_indices_follow_the_dumped_trees():
    # Levelwise trees: leaf index = the level decisions as bits, first level highest.
    X, y = make_table(5, grid=True)
    X[::7, 1] = np.nan
    model = tv.train([("dispatch.grower_name", "levelwise"), ("booster.n_iters", "6"), ("tree.max_depth", "3")], X, y)
    leaves = model.predict_leaf(X)
    trees = parse_levelwise_dump(model.dump())
    assert len(trees) == model.n_iters == leaves.shape[1]
    for t, (levels, tree_leaves) in enumerate(trees):
        expected = np.zeros(len(X), np.int64)
        for feature, threshold, nan_left in levels:
            x = X[:, feature]
            right = np.where(np.isnan(x), not nan_left, x > threshold)
            expected = expected * 2 + right
        assert np.array_equal(leaves[:, t], expected)
        assert len(tree_leaves) == 2 ** len(levels)


def test_zero_rows_and_wide_inputs():
    model, X, _ = fit(n_iters=4)
    empty = X[:0]
    assert model.predict(empty).shape == (0,)
    assert model.staged_predict(empty).shape == (4, 0)
    assert model.predict_leaf(empty).shape == (0, 4)
    assert model.pred_contribs(empty).shape == (0, X.shape[1] + 1)

    # Extra columns are ignored by predictions and carry no contribution.
    wide = np.column_stack([X, np.full(len(X), 7.0, np.float32)])
    assert np.array_equal(model.predict(wide), model.predict(X))
    contribs = model.pred_contribs(wide)
    assert contribs.shape == (len(X), X.shape[1] + 2)
    assert np.all(contribs[:, X.shape[1]] == 0.0)
    np.testing.assert_allclose(contribs.sum(axis=1), model.pred_contribs(X).sum(axis=1), rtol=1e-6)


@pytest.mark.parametrize(
    "call",
    [
        lambda m, X: m.predict(X),
        lambda m, X: m.predict_proba(X),
        lambda m, X: m.staged_predict(X),
        lambda m, X: m.predict_leaf(X),
        lambda m, X: m.pred_contribs(X),
    ],
    ids=["predict", "predict_proba", "staged_predict", "predict_leaf", "pred_contribs"],
)
def test_narrow_inputs_are_refused(binary_table, call):
    X, y = binary_table
    model = tv.train([("dispatch.objective_name", "logloss"), ("booster.n_iters", "3")], X, y)
    with pytest.raises(ValueError, match=r"^X has 4 columns but the model was trained on 5 features$"):
        call(model, X[:, :4])


def test_converted_inputs_predict_alike():
    model, X, _ = fit(n_iters=5)
    expected = model.predict(X)
    for converted in (X.astype(np.float64), np.asfortranarray(X), np.asfortranarray(X.astype(np.float64))):
        assert np.array_equal(model.predict(converted), expected)
    assert np.array_equal(model.pred_contribs(np.asfortranarray(X)), model.pred_contribs(X))
    # A strided view of a larger array.
    big = np.zeros((len(X) * 2, X.shape[1]), np.float32)
    big[::2] = X
    assert np.array_equal(model.predict(big[::2]), expected)


def test_misaligned_inputs_predict_alike(binary_table):
    # Read through an aligned copy: the same values, never a misaligned float.
    X, y = binary_table
    model = tv.train([("dispatch.objective_name", "logloss"), ("booster.n_iters", "4")], X, y)
    shifted = misaligned(X)
    for method in ("predict", "predict_proba", "staged_predict", "predict_leaf", "pred_contribs"):
        assert np.array_equal(getattr(model, method)(shifted), getattr(model, method)(X)), method


def test_feature_importance():
    # Only feature 0 carries signal, so every split is on it.
    rng = np.random.default_rng(8)
    X = rng.normal(size=(300, 5)).astype(np.float32)
    X[:, 1:] = 0.0
    model = tv.train([("booster.n_iters", "3")], X, 3.0 * X[:, 0])
    split = model.feature_importance("split")
    assert split.shape == (5,) and split.dtype == np.float64
    assert split[0] > 0 and np.all(split[1:] == 0.0)
    assert model.feature_importance("gain")[0] > 0

    with pytest.warns(UserWarning, match=r"its 200 rows are fewer than 2 x tree\.min_data_in_leaf \(255\)"):
        stump = tv.train([("booster.n_iters", "2"), ("tree.min_data_in_leaf", "255")], X[:200], X[:200, 0])
    assert np.array_equal(stump.feature_importance("split"), np.zeros(5))
    with pytest.raises(ValueError, match=r"^importance type must be 'gain' or 'split'$"):
        model.feature_importance("Gain")


def test_importance_matches_the_command(cli):
    model, X, y = fit(n_iters=6)
    path = cli.path("model.tvl")
    model.save(path)
    lines = cli.run("importance", "--model", path).splitlines()
    assert lines[0].split() == ["feature", "gain", "split"]
    rows = [line.split() for line in lines[1:]]
    assert [r[0] for r in rows] == [f"f{j}" for j in range(X.shape[1])]
    np.testing.assert_allclose([float(r[1]) for r in rows], model.feature_importance("gain"), atol=0.005)
    assert [float(r[2]) for r in rows] == list(model.feature_importance("split"))


def test_save_load_round_trip(tmp_path, binary_table):
    X, y = binary_table
    model = tv.train(
        [("dispatch.objective_name", "logloss"), ("booster.n_iters", "6")], X, y, eval_set=(X[:100], y[:100])
    )
    path = str(tmp_path / "model.tvl")
    assert model.save(path) is None
    loaded = tv.load(path)
    assert np.array_equal(loaded.predict(X), model.predict(X))
    assert np.array_equal(loaded.pred_contribs(X), model.pred_contribs(X))
    assert loaded.dump() == model.dump()
    assert loaded.n_iters == model.n_iters == 6
    assert len(model.eval_history) == 6 and loaded.eval_history == []
    assert loaded.config_toml == model.config_toml
    assert loaded.objective_name == "logloss"

    with pytest.raises(RuntimeError, match=r"^model: cannot open '/nonexistent/m\.tvl': No such file or directory$"):
        tv.load("/nonexistent/m.tvl")
    with pytest.raises(RuntimeError, match=r"^model: cannot open '.*': Is a directory$"):
        tv.load(tmp_path)
    with pytest.raises(RuntimeError, match="model: cannot write"):
        model.save(str(tmp_path / "missing-folder" / "m.tvl"))

    # Paths that name no file: nothing is written (a NUL byte once cut the path short to "a").
    with pytest.raises(RuntimeError, match=r"^model: cannot write ''$"):
        model.save("")
    nul = str(tmp_path / "a") + "\0b"
    with pytest.raises(ValueError, match=r"^model: cannot write '.*/a\\0b': the path holds a NUL byte$"):
        model.save(nul)
    assert not (tmp_path / "a").exists()
    with pytest.raises(ValueError, match=r"^model: cannot open '.*/a\\0b': the path holds a NUL byte$"):
        tv.load(nul)
    with pytest.raises(RuntimeError, match=r"^model: cannot open '': No such file or directory$"):
        tv.load("")


# A file that holds no model (a CSV file, an empty, truncated or compressed
# copy) is named, with the decoder's words after; so are damaged pickled bytes.
def test_files_that_hold_no_model_are_named(tmp_path, table):
    X, y = table
    model = tv.train([("booster.n_iters", "2")], X, y)
    model.save(tmp_path / "m.tvl")
    whole = (tmp_path / "m.tvl").read_bytes()
    parse = re.escape("[json.exception.parse_error.110] parse error at byte ")
    for name, content, detail in [
        ("train.csv", b"y,a,b\n1,2,3\n", parse + "2: .*expected end of input; last byte: 0x2C"),
        ("empty.tvl", b"", parse + "1: .*unexpected end of input"),
        ("cut.tvl", whole[: len(whole) // 2], parse),
        ("m.tvl.gz", gzip.compress(whole), parse + "2: .*last byte: 0x8B"),
    ]:
        path = tmp_path / name
        path.write_bytes(content)
        message = "^" + re.escape(f"model: '{path}' is not a model file (or is damaged): ") + detail
        with pytest.raises(RuntimeError, match=message):
            tv.load(path)
        with pytest.raises(RuntimeError, match=message):
            tv.train([], X, y, init_model=path)
    # What unpickling does, with the model's bytes cut short.
    make, args, state = model.__reduce__()
    with pytest.raises(RuntimeError, match=r"^model: 'pickled Model' is not a model file \(or is damaged\): "):
        make(*args).__setstate__((state[0][:-3],) + tuple(state[1:]))


class FsPath:
    """An os.PathLike of the caller's own, as libraries define them."""

    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


def test_paths_are_taken_as_python_file_functions_take_them(tmp_path, table):
    # str, bytes and every os.PathLike (its __fspath__ giving either) name a
    # file for save, load, init_model and config; so does a name that is not
    # UTF-8, given as bytes or as the str os.fsdecode makes of it.
    X, y = table
    model = tv.train([("booster.n_iters", "3")], X, y)
    config = tmp_path / "two.toml"
    config.write_text("[booster]\nn_iters = 2\n")
    folder = os.fsencode(tmp_path)
    latin1 = folder + b"/mod\xe9l.tvl"
    paths = [tmp_path / "a.tvl", FsPath(str(tmp_path / "b.tvl")), FsPath(folder + b"/c.tvl"), folder + b"/d.tvl",
             latin1, os.fsdecode(latin1)]
    configs = [config, FsPath(str(config)), os.fsencode(config), str(config)]
    for i, path in enumerate(paths):
        model.save(path)
        assert np.array_equal(tv.load(path).predict(X), model.predict(X))
        assert tv.train([], X, y, init_model=path, config=configs[i % len(configs)]).n_iters == 5
    assert sorted(os.listdir(folder)) == sorted([b"a.tvl", b"b.tvl", b"c.tvl", b"d.tvl", b"mod\xe9l.tvl",
                                                 b"two.toml"])
    # A message that names such a path shows the stray byte as its \xNN text.
    for absent in (folder + b"/gon\xe9.tvl", os.fsdecode(folder + b"/gon\xe9.tvl")):
        with pytest.raises(RuntimeError, match=r"^model: cannot open '.*/gon\\xe9\.tvl': No such file or directory$"):
            tv.load(absent)
        with pytest.raises(RuntimeError, match=r"^config: .*gon\\xe9\.tvl"):
            tv.train([], X, y, config=absent)


def test_names_from_files_are_utf8(tmp_path, cli, table):
    X, y = table
    # A UTF-8 header name travels through the command's model into Python.
    csv = cli.write_csv("rows.csv", X, y)
    text = pathlib.Path(csv).read_text(encoding="utf-8").replace("f0", "caf\u00e9 \u20ac", 1)
    pathlib.Path(csv).write_text(text, encoding="utf-8")
    path = cli.path("m.tvl")
    cli.run("fit", "--set", "data.train=" + csv, "--set", "booster.n_iters=3", "--model-out", path)
    assert "caf\u00e9 \u20ac" in tv.load(path).dump()

    # A Latin-1 header name reaches Python as its escaped text.
    latin1 = pathlib.Path(csv).read_bytes().replace("caf\u00e9 \u20ac".encode(), b"caf\xe9", 1)
    pathlib.Path(csv).write_bytes(latin1)
    cli.run("fit", "--set", "data.train=" + csv, "--set", "booster.n_iters=3", "--model-out", path)
    assert "caf\\xe9" in tv.load(path).dump()

    # A stored name that is not UTF-8 loads as its escaped text, and one
    # holding terminal controls is quoted escaped.
    stored = pathlib.Path(path).read_bytes()
    key = b"\xaeobjective_name\xa3mse"
    assert stored.count(key) == 1
    for name, message in [
        (b"ms\xe9", r"^make_booster: no impl for \(ms\\xe9, depthwise, all_rows\): no objective 'ms\\xe9' "
         r"in dispatch\.objective_name \(valid: "),
        (b"\x1b[J", r"^make_booster: no impl for \(\\x1b\[J, depthwise, all_rows\): no objective '\\x1b\[J' "
         r"in dispatch\.objective_name \(valid: "),
    ]:
        bad = tmp_path / "bad.tvl"
        bad.write_bytes(stored.replace(key, key[:-3] + name))
        with pytest.raises(RuntimeError, match=message):
            tv.load(str(bad))


def pickled(model):
    return [pickle.loads(pickle.dumps(model, protocol)) for protocol in range(pickle.HIGHEST_PROTOCOL + 1)]


@pytest.mark.parametrize("twins", [pickled, lambda m: [copy.copy(m)], lambda m: [copy.deepcopy(m)]],
                         ids=["pickle", "copy", "deepcopy"])
def test_models_pickle_and_copy(tmp_path, twins):
    X, y = make_table(3, task="binary")
    Xv, yv = make_table(4, n_rows=100, task="binary")
    leafwise = [("dispatch.objective_name", "logloss"), ("dispatch.grower_name", "leafwise")]
    tv.train(leafwise + [("booster.n_iters", "3")], X, y).save(str(tmp_path / "first.tvl"))
    classes = np.floor(np.abs(X[:, 0]) * 2).clip(0, 2).astype(np.float32)
    models = [
        # What a model file does not keep: the device ordinal and the losses.
        tv.train([("booster.n_iters", "5"), ("parallel.device_id", "3")], X, y, eval_set=(Xv, yv)),
        # Continued: the rounds before it are NaN in the history.
        tv.train(leafwise + [("booster.n_iters", "4")], X, y, eval_set=(Xv, yv),
                 init_model=str(tmp_path / "first.tvl")),
        tv.train([("dispatch.objective_name", "softmax"), ("dispatch.grower_name", "levelwise"),
                  ("objective.n_classes", "3"), ("booster.n_iters", "3")], X, classes),
    ]
    for model in models:
        for twin in twins(model):
            assert type(twin) is tv.Model and twin is not model
            for method in ("predict", "staged_predict", "predict_leaf", "pred_contribs"):
                assert np.array_equal(getattr(twin, method)(X), getattr(model, method)(X)), method
            assert np.array_equal(twin.eval_history, model.eval_history, equal_nan=True)
            assert twin.dump() == model.dump() and twin.config_toml == model.config_toml
            assert (twin.n_iters, twin.n_classes, twin.objective_name) == (
                model.n_iters, model.n_classes, model.objective_name)
            model.save(str(tmp_path / "a.tvl"))
            twin.save(str(tmp_path / "b.tvl"))
            assert (tmp_path / "a.tvl").read_bytes() == (tmp_path / "b.tvl").read_bytes()
    assert len(models[1].eval_history) == 7 and np.isnan(models[1].eval_history[:3]).all()


def test_results_own_their_buffers():
    model, X, _ = fit(n_iters=3)
    p = model.predict(X)
    assert p.flags.writeable and p.flags.c_contiguous and not p.flags.owndata
    p[:] = 123.0
    assert not np.array_equal(model.predict(X), p)  # writing into a result changes nothing in the model
    contribs = model.pred_contribs(X)
    expected = contribs.copy()
    del model
    gc.collect()
    assert np.array_equal(contribs, expected)  # still valid after the model is gone
    assert p[0] == 123.0


def test_defaults_of_a_plain_model(table):
    X, y = table
    model = tv.train([("booster.n_iters", "2")], X, y)
    assert model.objective_name == "mse" and model.n_classes == 0 and model.eval_history == []
    assert model.n_iters == 2
    assert "objective_name = " in model.config_toml


def test_predictions_release_the_lock():
    model, X, _ = fit(n_iters=60)
    rows = np.tile(X, (2000, 1))  # 800,000 rows

    def work():
        model.pred_contribs(rows[:100000])
        model.predict(rows)

    assert ticks_during(work) >= 3


def test_saves_through_any_spelling_of_an_own_descriptor(tmp_path):
    """However the descriptor folder is spelled, the save goes through the
    descriptor: a file opened to append keeps its head, a deleted file gets
    the model and no file named after it appears."""
    model, _, _ = fit(n_iters=2)
    model.save(str(tmp_path / "ref.tvl"))
    expected = (tmp_path / "ref.tvl").read_bytes()
    bundle = tmp_path / "bundle"
    bundle.write_bytes(b"HEADER\n")
    (tmp_path / "fds").symlink_to("/dev/fd")
    fd = os.open(bundle, os.O_WRONLY | os.O_APPEND)
    spellings = [f"/dev//fd/{fd}", f"/dev/fd/./{fd}", f"//proc/self/fd/{fd}", str(tmp_path / "fds" / str(fd))]
    try:
        for path in spellings:
            model.save(path)
    finally:
        os.close(fd)
    assert bundle.read_bytes() == b"HEADER\n" + expected * len(spellings)

    gone = tmp_path / "gone"
    fd = os.open(gone, os.O_RDWR | os.O_CREAT, 0o644)
    gone.unlink()
    try:
        model.save(f"/dev//fd/{fd}")
        assert os.pread(fd, len(expected) + 1, 0) == expected
    finally:
        os.close(fd)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["bundle", "fds", "ref.tvl"]


def test_saving_releases_the_lock(tmp_path):
    """A save writes without the interpreter lock, so other Python threads of
    the process run meanwhile: one that reads the pipe the model goes into
    (more than a pipe holds), and the main thread that opens a named pipe's
    reading end while the save waits for a reader. In a new interpreter:
    holding the lock, the first save never ends."""
    code = """
import os, sys, threading, time
import numpy as np, _tavrel as tv
folder = sys.argv[1]
X = np.random.default_rng(0).normal(size=(2000, 5)).astype(np.float32)
model = tv.train([("booster.n_iters", "40")], X, X[:, 0].copy())
model.save(folder + "/ref.tvl")
expected = open(folder + "/ref.tvl", "rb").read()
assert len(expected) > 1 << 17, len(expected)

r, w = os.pipe()
got = []
reader = threading.Thread(target=lambda: got.append(b"".join(iter(lambda: os.read(r, 1 << 16), b""))))
reader.start()
model.save(f"/dev/fd/{w}")
os.close(w)
reader.join()
assert got == [expected]

fifo = folder + "/out.fifo"
os.mkfifo(fifo)
saving, failures = threading.Event(), []
def save():
    saving.set()
    try:
        model.save(fifo)
    except Exception as e:
        failures.append(e)
saver = threading.Thread(target=save)
saver.start()
saving.wait()
time.sleep(0.2)
with open(fifo, "rb") as f:
    received = f.read()
saver.join()
assert failures == [] and received == expected, failures
print("saved")
"""
    try:
        done = subprocess.run(python_command(code, tmp_path), capture_output=True, text=True, timeout=120)
    except subprocess.TimeoutExpired:
        pytest.fail("a save into a pipe read by another thread of the process did not end")
    assert done.returncode == 0 and done.stdout == "saved\n", done.stderr


def preload_library(name, what):
    """The build's test preload library tests/cpp/<name>.cpp, or a skip."""
    build = os.environ.get("TAVREL_BUILD_DIR")
    library = os.path.join(build, "tests", "cpp", f"libtavrel_{name}.so") if build else None
    if not library or not os.path.exists(library):
        pytest.skip(f"the {what} library of this build is not known (set TAVREL_BUILD_DIR)")
    return library


def stalled_fsync_library():
    """The preload library whose fsync waits for a signal."""
    return preload_library("stalled_fsync", "stalled-fsync")


@pytest.mark.parametrize(
    "sig, own_handler",
    [(signal.SIGTERM, False), (signal.SIGHUP, False), (signal.SIGTERM, True)],
    ids=["SIGTERM", "SIGHUP", "SIGTERM with the program's handler"],
)
def test_signals_during_a_save_leave_no_temporary_file(tmp_path, sig, own_handler):
    """SIGTERM or SIGHUP with its default action, sent while a save's
    temporary file holds the model (its fsync stalled until a signal comes),
    removes the file before it ends the process; the old model stays. Before,
    the process died and left a full-size hidden file beside the target. A
    handler the program set is left as it is: the save ends whole, then the
    handler runs."""
    code = """
import os, signal, sys
import numpy as np, _tavrel as tv
sig, own_handler, folder = int(sys.argv[1]), sys.argv[2] == "1", sys.argv[3]
if own_handler:
    signal.signal(sig, lambda *_: sys.exit(3))
X = np.random.default_rng(0).normal(size=(300, 4)).astype(np.float32)
model = tv.train([("booster.n_iters", "5")], X, X[:, 0].copy())
with open(folder + "/reference", "wb") as f:
    model.save(f"/dev/fd/{f.fileno()}")  # through the descriptor: no fsync
model.save(folder + "/m.tvl")
print("saved")
"""
    (tmp_path / "m.tvl").write_bytes(b"old")
    env = dict(os.environ, LD_PRELOAD=stalled_fsync_library())
    child = subprocess.Popen(
        python_command(code, int(sig), int(own_handler), tmp_path), env=env, stdout=subprocess.PIPE, text=True
    )
    try:
        # The temporary file, once it holds the whole model.
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline and child.poll() is None:
            reference = tmp_path / "reference"
            size = reference.stat().st_size if reference.exists() else -1
            if any(".tmp-" in p.name and p.stat().st_size == size for p in tmp_path.iterdir()):
                break
            time.sleep(0.005)
        assert child.poll() is None, "the save did not begin"
        child.send_signal(sig)
        out, _ = child.communicate(timeout=120)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    left = sorted(p.name for p in tmp_path.iterdir())
    assert left == ["m.tvl", "reference"], "a temporary file was left"
    if own_handler:
        assert child.returncode == 3 and out == ""
        assert (tmp_path / "m.tvl").read_bytes() == (tmp_path / "reference").read_bytes()
    else:
        assert child.returncode == -sig
        assert (tmp_path / "m.tvl").read_bytes() == b"old"


def wait_in_the_kernel(child, where):
    """Waits until the main thread of `child` sleeps in a kernel function
    whose name holds `where` (as /proc/PID/wchan shows it), so that a signal
    sent then comes during that wait."""
    named = False
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline and child.poll() is None:
        try:
            with open(f"/proc/{child.pid}/wchan") as f:
                seen = f.read()
        except OSError:
            seen = ""
        if where in seen:
            return
        named = named or seen not in ("", "0")
        time.sleep(0.001)
    if child.poll() is None and not named:
        pytest.skip("this kernel does not show where a process waits (/proc/PID/wchan)")
    pytest.fail(f"the save did not wait in {where} (exit status {child.poll()})")


@pytest.mark.parametrize(
    "route, pipe, sig",
    [
        ("named pipe", "empty", signal.SIGINT),
        ("named pipe", "full", signal.SIGTERM),
        ("own descriptor", "empty", signal.SIGTERM),
        ("own descriptor", "full", signal.SIGINT),
        ("standard output", "empty", signal.SIGINT),
        ("standard output", "full", signal.SIGTERM),
        ("named pipe without a reader", "none", signal.SIGINT),
        ("named pipe without a reader", "none", signal.SIGTERM),
    ],
    ids=lambda v: v.name if isinstance(v, signal.Signals) else v,
)
def test_one_signal_stops_a_save_into_a_pipe_nobody_reads(tmp_path, route, pipe, sig):
    """A save into a pipe whose reader has stalled waits for room, and one
    into a named pipe without a reader waits for one. One Ctrl-C there runs
    Python's handler, as does SIGTERM the program's own, and the exception
    it raises ends the save, as it ends Python's own writes. Before, a write
    that had filled the pipe returned the bytes it took when the signal came,
    and the next write waited again without running the handler: the save
    went on until a second signal; the wait for a reader went on to its end
    and failed for want of one."""
    code = """
import os, signal, sys
import numpy as np, _tavrel as tv
route, pipe, sig, folder = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]

class Stopped(Exception):
    pass

def stop(signum, frame):
    raise Stopped

if sig != signal.SIGINT:
    signal.signal(sig, stop)
X = np.random.default_rng(0).normal(size=(2000, 5)).astype(np.float32)
model = tv.train([("booster.n_iters", "40")], X, X[:, 0].copy())  # more than a pipe holds

def fill(fd):
    # Full before the save: its first write waits without taking a byte.
    os.set_blocking(fd, False)
    try:
        while True:
            os.write(fd, bytes(65536))
    except BlockingIOError:
        pass
    os.set_blocking(fd, True)

if route.startswith("named pipe"):
    path = folder + "/out.fifo"
    os.mkfifo(path)
    if route == "named pipe":
        reader = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
        filler = os.open(path, os.O_WRONLY)
elif route == "own descriptor":
    reader, filler = os.pipe()
    path = f"/dev/fd/{filler}"
else:
    filler, path = 1, "/dev/stdout"  # a pipe the test does not read
if pipe == "full":
    fill(filler)
print("saving", file=sys.stderr, flush=True)
try:
    model.save(path)
    print("saved", file=sys.stderr)
except (KeyboardInterrupt, Stopped) as e:
    print("stopped by", type(e).__name__, file=sys.stderr)
"""
    # Standard output is a pipe that nobody reads until the end.
    unread, stdout = os.pipe()
    try:
        child = subprocess.Popen(python_command(code, route, pipe, int(sig), tmp_path), stdout=stdout,
                                 stderr=subprocess.PIPE, text=True)
        os.close(stdout)
        try:
            assert child.stderr.readline() == "saving\n"
            wait_in_the_kernel(child, "nanosleep" if route == "named pipe without a reader" else "pipe_write")
            child.send_signal(sig)
            try:
                child.wait(timeout=60)
            except subprocess.TimeoutExpired:
                pytest.fail("one signal did not stop the save")
        finally:
            if child.poll() is None:
                child.kill()
                child.wait()
            err = child.stderr.read()
            child.stderr.close()
    finally:
        os.close(unread)
    expected = "KeyboardInterrupt" if sig == signal.SIGINT else "Stopped"
    assert (child.returncode, err) == (0, f"stopped by {expected}\n")


def computing_for(child, seconds):
    """Waits until `child` has spent `seconds` more of CPU time (all its
    threads) than when called: a call it is known to have begun is then
    under way."""
    def spent():
        with open(f"/proc/{child.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    start = spent()
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline and child.poll() is None and spent() < start + seconds:
        time.sleep(0.005)


LONG_CALL = """
import sys, traceback
import numpy as np
method, objective, rows = sys.argv[1], sys.argv[2], int(sys.argv[3])
# The binding library hands every result array over through numpy.asarray:
# a signal still pending then is raised in this function's frame.
handed = []
as_array = np.asarray
def watched(*args, **kwargs):
    handed.append(1)
    return as_array(*args, **kwargs)
np.asarray = watched
import _tavrel as tv
rng = np.random.default_rng(0)
X = rng.random((20000, 4), dtype=np.float32)
labels = {"mse": X @ np.arange(1, 5, dtype=np.float32), "logloss": (rng.random(20000) < X[:, 0]).astype(np.float32),
          "softmax": rng.integers(0, 3, 20000).astype(np.float32)}
params = [("dispatch.objective_name", objective), ("booster.n_iters", "7" if objective == "softmax" else "20"),
          ("tree.max_depth", "14"), ("tree.min_data_in_leaf", "1"), ("parallel.n_threads", "4")]
call = getattr(tv.train(params, X, labels[objective]), method)
handed.clear()
call(X[:3])
assert handed == [1]
handed.clear()
X = rng.random((rows, 4), dtype=np.float32)
print("calling", file=sys.stderr, flush=True)
try:
    call(X)
    print("finished", file=sys.stderr)
except KeyboardInterrupt as e:
    print("interrupted in", [frame.name for frame in traceback.extract_tb(e.__traceback__)], file=sys.stderr)
del call  # the binding library keeps `watched`, and with it this module's names, to the end
"""


@pytest.mark.parametrize(
    "method, objective, rows, threads",
    [
        # Each runs for seconds of CPU time to its end.
        ("pred_contribs", "mse", 600, 1),
        ("pred_contribs", "softmax", 4000, 4),
        ("predict", "mse", 1200000, 1),
        ("predict", "softmax", 4000000, 4),
        ("predict_proba", "logloss", 2000000, 1),
        ("predict_proba", "softmax", 4000000, 4),
        ("staged_predict", "mse", 1500000, 1),
        ("staged_predict", "softmax", 2500000, 1),
        ("predict_leaf", "logloss", 1200000, 1),
        ("predict_leaf", "softmax", 1200000, 4),
    ],
)
def test_ctrl_c_ends_a_long_prediction(method, objective, rows, threads):
    """One SIGINT while a prediction over many rows runs ends it with
    KeyboardInterrupt from inside the call, on one thread or a team, which
    hands no result over. Before, the signal waited for the end of the call
    (minutes for a large explanation), and its result was thrown away."""
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    child = subprocess.Popen(python_command(LONG_CALL, method, objective, rows), stderr=subprocess.PIPE, text=True,
                             env=env)
    try:
        assert child.stderr.readline() == "calling\n"
        computing_for(child, 0.2)
        child.send_signal(signal.SIGINT)
        child.wait(timeout=120)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
        err = child.stderr.read()
        child.stderr.close()
    assert (child.returncode, err) == (0, "interrupted in ['<module>']\n")


LOCK_BYTE = 1 << 62  # the byte of a model file that rewrites in place and loads lock


def hold_the_lock(f):
    """Takes the exclusive lock a rewrite in place holds on the file open
    (for reading and writing) as `f`, until `f` is closed."""
    request = struct.pack("hhqqi4x", fcntl.F_WRLCK, os.SEEK_SET, LOCK_BYTE, 1, 0)  # struct flock
    fcntl.fcntl(f, fcntl.F_OFD_SETLK, request)


def waits_for_the_lock(path):
    """Whether a request for the lock of the model file `path` waits: the
    kernel lists it, with the file's inode and the byte."""
    mark = f":{os.stat(path).st_ino} {LOCK_BYTE} "
    with open("/proc/locks") as locks:
        return any("-> OFDLCK" in line and mark in line for line in locks)


def comes_to_wait_for_the_lock(child, path):
    """Whether `child` comes to wait for the lock of `path` within two minutes."""
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline and child.poll() is None:
        if waits_for_the_lock(path):
            return True
        time.sleep(0.005)
    return False


@pytest.mark.parametrize("when", ["while it waits", "before it waits"])
def test_ctrl_c_stops_a_save_that_waits_for_another_rewrite(tmp_path, when):
    """A file that cannot be replaced (here one bind-mounted over itself) is
    rewritten in place, one save at a time: a save waits while another
    process holds the file's lock. Ctrl-C there runs Python's handler, and
    the KeyboardInterrupt ends the save with the old model untouched. Before,
    the wait went on after the interruption until the lock was given back.
    So does a Ctrl-C that came before the wait, while the temporary file
    (which the bind mount then keeps from replacing the file) was flushed:
    before, it was not looked at, and the save waited for the lock."""
    code = """
import signal, sys
import numpy as np, _tavrel as tv
X = np.random.default_rng(0).normal(size=(300, 4)).astype(np.float32)
model = tv.train([("booster.n_iters", "5")], X, X[:, 0].copy())
print("trained", flush=True)
try:
    model.save(sys.argv[1])
    print("saved")
except KeyboardInterrupt:
    print("interrupted")
"""
    target = tmp_path / "m.tvl"
    target.write_bytes(b"old")
    probe = subprocess.run(["unshare", "--mount", "mount", "--bind", str(target), str(target)], capture_output=True)
    if probe.returncode != 0:
        pytest.skip("no mount namespace here: " + probe.stderr.decode(errors="replace").strip())
    # Every fsync of the save waits for a signal: it comes with the
    # temporary file written.
    stall = ["env", "LD_PRELOAD=" + stalled_fsync_library()] if when == "before it waits" else []
    script = 'mount --bind "$1" "$1" && shift && exec "$@"'
    with open(target, "r+b") as holder:
        hold_the_lock(holder)  # another rewrite under way
        child = subprocess.Popen(["unshare", "--mount", "sh", "-c", script, "sh", str(target), *stall,
                                  *python_command(code, target)], stdout=subprocess.PIPE, text=True)
        try:
            assert child.stdout.readline() == "trained\n"
            if when == "while it waits":
                # Waiting for the lock: the kernel lists the blocked request.
                assert comes_to_wait_for_the_lock(child, target), "the save did not wait for the lock"
                child.send_signal(signal.SIGINT)
            else:
                wait_in_the_kernel(child, "pause")
                child.send_signal(signal.SIGINT)
                deadline = time.monotonic() + 120
                while child.poll() is None and time.monotonic() < deadline:
                    assert not waits_for_the_lock(target), "the save waited for the lock after Ctrl-C"
                    time.sleep(0.005)
            out, _ = child.communicate(timeout=60)
        finally:
            if child.poll() is None:
                child.kill()
                child.wait()
    assert out == "interrupted\n" and child.returncode == 0
    assert target.read_bytes() == b"old"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["m.tvl"], "a temporary file was left"


@pytest.mark.parametrize(
    "loader, then",
    [("load", "Ctrl-C"), ("init_model", "Ctrl-C"), ("load", "the rewrite ends"), ("init_model", "the rewrite ends")],
)
def test_loads_wait_for_a_rewrite_in_place(tmp_path, loader, then):
    """A save that rewrites a file in place (one it may write but not
    replace) holds the file's exclusive lock; a load of the file waits until
    it ends, so that it reads the old model or the new one whole, never part
    of each, and Ctrl-C stops that wait. Before, the load read whatever the
    file held at that moment."""
    code = """
import sys
import numpy as np, _tavrel as tv
loader, path = sys.argv[1], sys.argv[2]
X = np.random.default_rng(0).normal(size=(300, 4)).astype(np.float32)
print("ready", flush=True)
try:
    if loader == "load":
        model = tv.load(path)
    else:
        model = tv.train([("booster.n_iters", "1")], X, X[:, 0].copy(), init_model=path)
    print("loaded", model.n_iters)
except KeyboardInterrupt:
    print("interrupted")
"""
    X = np.random.default_rng(0).normal(size=(300, 4)).astype(np.float32)
    path = tmp_path / "m.tvl"
    tv.train([("booster.n_iters", "3")], X, X[:, 0].copy()).save(path)
    holder = open(path, "r+b")
    try:
        hold_the_lock(holder)  # a rewrite under way
        child = subprocess.Popen(python_command(code, loader, path), stdout=subprocess.PIPE, text=True)
        try:
            assert child.stdout.readline() == "ready\n"
            assert comes_to_wait_for_the_lock(child, path), "the load did not wait for the rewrite"
            if then == "Ctrl-C":
                child.send_signal(signal.SIGINT)
            else:
                holder.close()
            out, _ = child.communicate(timeout=60)
        finally:
            if child.poll() is None:
                child.kill()
                child.wait()
    finally:
        holder.close()
    expected = "interrupted" if then == "Ctrl-C" else "loaded 3" if loader == "load" else "loaded 4"
    assert (out, child.returncode) == (expected + "\n", 0)


def rewritten_in_place(target, command):
    """`command` run where the file `target` is mounted over itself, so that
    a save cannot replace it and rewrites it in place; or a skip."""
    probe = subprocess.run(["unshare", "--mount", "mount", "--bind", target, target], capture_output=True)
    if probe.returncode != 0:
        pytest.skip("no mount namespace here: " + probe.stderr.decode(errors="replace").strip())
    script = 'mount --bind "$1" "$1" && shift && exec "$@"'
    return ["unshare", "--mount", "sh", "-c", script, "sh", str(target), *map(str, command)]


def run_without_waiting(command):
    """Runs `command` to its end; fails the test when it is still waiting
    after two minutes (it is then killed, with what it started)."""
    child = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             start_new_session=True)
    try:
        out, err = child.communicate(timeout=120)
    except subprocess.TimeoutExpired:
        os.killpg(child.pid, signal.SIGKILL)
        child.communicate()
        pytest.fail("still waiting after two minutes: " + " ".join(map(str, command)))
    return child.returncode, out, err


@pytest.mark.parametrize("holder", ["flock(1)", "the caller's flock", "the caller's lockf"])
@pytest.mark.parametrize("route", ["predict", "eval", "dump", "importance", "fit --init-model", "save in place"])
def test_commands_do_not_wait_for_a_lock_of_the_callers(cli, route, holder):
    """A job that serialises its updates of a model file under a lock of its
    own runs the command on that file, within `flock FILE tavrel ...` (the
    command inherits the locked descriptor) or while the job's process holds
    a flock or a lockf of the whole file: the command must not wait for that
    lock. Before, every load and every rewrite in place took a flock of the
    file and waited under flock(1) or the job's flock, for ever."""
    X, y = make_table(0)
    csv = cli.write_csv("t.csv", X, y)
    path = cli.path("m.tvl")
    cli.run("fit", "--set", f"data.train={csv}", "--set", "booster.n_iters=2", "--model-out", path)
    fit_one = ["fit", "--set", f"data.train={csv}", "--set", "booster.n_iters=1", "--model-out", path]
    words = {
        "predict": ["predict", "--model", path, "--data", csv],
        "eval": ["eval", "--model", path, "--data", csv],
        "dump": ["dump", "--model", path],
        "importance": ["importance", "--model", path],
        "fit --init-model": fit_one + ["--init-model", path],
        "save in place": fit_one,
    }[route]
    command = [cli.exe, *words]
    if route == "save in place":
        command = rewritten_in_place(path, command)
    inode = os.stat(path).st_ino
    with open(path, "r+b") as held:
        if holder == "flock(1)":
            command = ["flock", path, *command]
        elif holder == "the caller's flock":
            fcntl.flock(held, fcntl.LOCK_EX)
        else:
            fcntl.lockf(held, fcntl.LOCK_EX)
        status, out, err = run_without_waiting(command)
    assert status == 0, err
    assert tv.load(path).n_iters == {"fit --init-model": 3, "save in place": 1}.get(route, 2)
    if route == "save in place":
        assert os.stat(path).st_ino == inode, "the file was replaced, not rewritten in place"


@pytest.mark.parametrize("lock", ["flock", "lockf"])
@pytest.mark.parametrize("call", ["load", "init_model", "save in place"])
def test_a_lock_the_program_holds_on_the_file_keeps_nothing_waiting(tmp_path, lock, call):
    """A program that holds its own lock on a model file (fcntl.flock or
    fcntl.lockf, exclusive) loads it, continues it, or saves over it where
    the file is rewritten in place. Before, a load or a rewrite took a flock
    of the file and waited for the program's own flock until a signal came."""
    code = """
import fcntl, sys
import numpy as np, _tavrel as tv
lock, call, path = sys.argv[1:]
X = np.random.default_rng(0).normal(size=(300, 4)).astype(np.float32)
with open(path, "r+b") as held:
    (fcntl.flock if lock == "flock" else fcntl.lockf)(held, fcntl.LOCK_EX)
    if call == "load":
        model = tv.load(path)
    elif call == "init_model":
        model = tv.train([("booster.n_iters", "1")], X, X[:, 0].copy(), init_model=path)
    else:
        tv.train([("booster.n_iters", "1")], X, X[:, 0].copy()).save(path)
        model = tv.load(path)
    print(model.n_iters)
"""
    X = np.random.default_rng(0).normal(size=(300, 4)).astype(np.float32)
    path = tmp_path / "m.tvl"
    tv.train([("booster.n_iters", "3")], X, X[:, 0].copy()).save(path)
    inode = os.stat(path).st_ino
    command = python_command(code, lock, call, path)
    if call == "save in place":
        command = rewritten_in_place(path, command)
    status, out, err = run_without_waiting(command)
    assert (status, out) == (0, {"load": "3\n", "init_model": "4\n", "save in place": "1\n"}[call]), err
    assert os.stat(path).st_ino == inode


def slow_writes_library():
    """The preload library whose large writes go slowly."""
    return preload_library("slow_writes", "slow-writes")


@pytest.fixture(scope="module")
def checkpoints(tmp_path_factory):
    """Two models of a few megabytes in files, the second one larger."""
    folder = tmp_path_factory.mktemp("checkpoints")
    X = np.random.default_rng(0).normal(size=(5000, 5)).astype(np.float32)
    paths = []
    for n_iters in (250, 300):
        model = tv.train([("booster.n_iters", str(n_iters)), ("tree.max_depth", "8")], X, X[:, 0].copy())
        paths.append(folder / f"{n_iters}.tvl")
        model.save(paths[-1])
    assert (1 << 20) < paths[0].stat().st_size < paths[1].stat().st_size
    return paths


def skip_without_mount_namespaces(tmp_path):
    probe = tmp_path / "probe"
    probe.write_bytes(b"")
    done = subprocess.run(["unshare", "--mount", "mount", "--bind", probe, probe], capture_output=True)
    if done.returncode != 0:
        pytest.skip("no mount namespace here: " + done.stderr.decode(errors="replace").strip())
    probe.unlink()


def mounted_over_itself(target, command):
    """`command` run where `target` is a file mounted over itself, which a
    rename cannot replace: saves rewrite it in place."""
    script = 'mount --bind "$1" "$1" && shift && exec "$@"'
    return ["unshare", "--mount", "sh", "-c", script, "sh", str(target), *command]


EXIT_WAITS = "model: the process ends once the model file being rewritten in place on another thread is whole"

# How the interpreter comes to end, what ends it (none: the test closes its
# standard input), a second signal sent while the exit waits for a rewrite,
# and the status the process ends with.
EXIT_ENDINGS = {
    "main thread ends": (None, None, 0),
    "sys.exit in a SIGTERM handler": (signal.SIGTERM, None, 0),
    "Ctrl-C": (signal.SIGINT, None, -signal.SIGINT),
    "Ctrl-C, then another while the exit waits": (signal.SIGINT, signal.SIGINT, -signal.SIGINT),
    # The exit waits once the interpreter has ended, which gave SIGTERM its
    # default action back: the second one ends the process once the file is
    # whole, as it would end it there without a rewrite to wait for.
    "sys.exit in a SIGTERM handler, then another SIGTERM while the exit waits": (
        signal.SIGTERM, signal.SIGTERM, -signal.SIGTERM),
}


@pytest.mark.parametrize(
    "route, ending",
    [(route, ending) for route in ("replaced", "rewritten in place") for ending in EXIT_ENDINGS
     if route == "rewritten in place" or EXIT_ENDINGS[ending][1] is None],
)
def test_exit_while_a_daemon_thread_saves(tmp_path, checkpoints, route, ending):
    """The interpreter ends while a daemon thread saves checkpoints (two
    models in turn, each save's writing slowed down): the exit lets a rewrite
    in place under way end, saying so in one line, and removes the temporary
    file of a save that will not end. No temporary file is left, and the file
    holds one of the models whole. So also when Ctrl-C ends the interpreter,
    which then ends itself by SIGINT without the C library's exit, and when a
    second signal comes while the exit waits: it acts once the exit is done.
    Before, the temporary file was left beside the target, and a rewrite in
    place was cut off, leaving a file that loads as neither."""
    code = """
import itertools, signal, sys, threading
import _tavrel as tv
target, ending = sys.argv[1], sys.argv[2]
models = [tv.load(path) for path in sys.argv[3:]]
if ending == "SIGTERM":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
def save_checkpoints():
    for i in itertools.count(1):
        models[i % 2].save(target)
threading.Thread(target=save_checkpoints, daemon=True).start()
sys.stdin.read()  # until the test closes it, or a signal ends the wait
"""
    first, second, status = EXIT_ENDINGS[ending]
    library = slow_writes_library()
    in_place = route == "rewritten in place"
    if in_place:
        skip_without_mount_namespaces(tmp_path)
    models = [path.read_bytes() for path in checkpoints]
    for run in range(3):
        folder = tmp_path / f"run {run}"
        folder.mkdir()
        target = folder / "m.tvl"
        target.write_bytes(models[0])
        command = python_command(code, target, first.name if first else "end", *checkpoints)
        if in_place:
            command = mounted_over_itself(target, command)
        told, tell = os.pipe()
        stdin, feed = os.pipe()
        env = dict(os.environ, LD_PRELOAD=library, TAVREL_SLOW_WRITES=f"{'pwrite' if in_place else 'write'} {tell}")
        child = subprocess.Popen(command, env=env, stdin=stdin, stderr=subprocess.PIPE, pass_fds=(tell,))
        os.close(tell)
        os.close(stdin)
        try:
            # Once a save writes the model: a byte from the slowed writing.
            assert select.select([told], [], [], 120)[0] and os.read(told, 1), "no save began"
            if first:
                child.send_signal(first)
            else:
                os.close(feed)
                feed = None
            if second:
                # The exit's wait for the rewrite, the only pause of the
                # main thread once the signal has ended its read.
                wait_in_the_kernel(child, "nanosleep")
                child.send_signal(second)
            _, err = child.communicate(timeout=120)
        finally:
            os.close(told)
            if feed is not None:
                os.close(feed)
            if child.poll() is None:
                child.kill()
                child.wait()
        assert sorted(p.name for p in folder.iterdir()) == ["m.tvl"], f"a temporary file was left (run {run})"
        held = target.read_bytes()
        assert any(held == model for model in models), f"the file holds neither model (run {run})"
        assert child.returncode == status, (run, err.decode(errors="replace"))
        # One line where the exit waits for a rewrite, as it did for the second signal.
        said = err.decode(errors="replace").count(EXIT_WAITS)
        assert said == 1 if second else said <= (1 if in_place else 0), (run, err.decode(errors="replace"))


# Programs that save as the process ends, with the checkpoints' paths after
# the target's: whether the test waits until the save writes (a byte from
# the slowed writing) before it closes the program's standard input, and
# the program.
SAVES_AS_THE_PROCESS_ENDS = {
    # The program's own exit hook, registered before the module is imported,
    # lets a writer thread save the last checkpoint.
    "a hook registered before the import": (False, """
import atexit, queue, sys, threading
target = sys.argv[1]
jobs, exiting = queue.Queue(), threading.Event()
def writer():
    while True:
        job = jobs.get()
        try:
            job()
        except Exception as e:
            print("writer:", e, file=sys.stderr)
        finally:
            jobs.task_done()
threading.Thread(target=writer, daemon=True).start()
def join_the_writer():
    exiting.set()
    jobs.join()
atexit.register(join_the_writer)
import _tavrel as tv
model = tv.load(sys.argv[3])
def save_last_checkpoint():
    exiting.wait()
    model.save(target)
jobs.put(save_last_checkpoint)
sys.stdin.read()
"""),
    # A child's function returns while its daemon thread saves: multiprocessing
    # ends the child with os._exit.
    "a forked multiprocessing child": (True, """
import itertools, multiprocessing, os, sys, threading
import _tavrel as tv
target = sys.argv[1]
models = [tv.load(path) for path in sys.argv[2:]]
stdin = os.dup(0)  # multiprocessing gives its children none
def child():
    def save_checkpoints():
        for i in itertools.count(1):
            models[i % 2].save(target)
    threading.Thread(target=save_checkpoints, daemon=True).start()
    os.read(stdin, 1)
process = multiprocessing.get_context("fork").Process(target=child)
process.start()
process.join()
sys.exit(process.exitcode)
"""),
}


@pytest.mark.parametrize("route", ["replaced", "rewritten in place"])
@pytest.mark.parametrize("program", SAVES_AS_THE_PROCESS_ENDS)
def test_saves_as_the_process_ends(tmp_path, checkpoints, program, route):
    """Saves that run as the process ends go through, or leave the file
    whole and no temporary file. A save made by an exit hook that the
    program registered before the import of the module is not refused;
    before, the module's own exit hook ran first, and the last checkpoint
    was refused ("Operation canceled") and lost. A forked multiprocessing
    child, which ends by os._exit, removes its temporary files and lets a
    rewrite in place end; before, the one was left and the other cut off."""
    wait, code = SAVES_AS_THE_PROCESS_ENDS[program]
    if route == "rewritten in place":
        skip_without_mount_namespaces(tmp_path)
    models = [path.read_bytes() for path in checkpoints]
    target = tmp_path / "m.tvl"
    target.write_bytes(models[0])
    command = python_command(code, target, *checkpoints)
    if route == "rewritten in place":
        command = mounted_over_itself(target, command)
    told, tell = os.pipe()
    stdin, feed = os.pipe()
    slow = "pwrite" if route == "rewritten in place" else "write"
    env = dict(os.environ, LD_PRELOAD=slow_writes_library(), TAVREL_SLOW_WRITES=f"{slow} {tell}")
    child = subprocess.Popen(command, env=env, stdin=stdin, stderr=subprocess.PIPE, pass_fds=(tell,))
    os.close(tell)
    os.close(stdin)
    try:
        if wait:
            assert select.select([told], [], [], 120)[0] and os.read(told, 1), "no save began"
        os.close(feed)
        feed = None
        _, err = child.communicate(timeout=120)
    finally:
        os.close(told)
        if feed is not None:
            os.close(feed)
        if child.poll() is None:
            child.kill()
            child.wait()
    err = err.decode(errors="replace")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["m.tvl"], "a temporary file was left"
    held = target.read_bytes()
    assert child.returncode == 0, err
    if wait:
        assert any(held == model for model in models), "the file holds neither model"
    else:
        assert (held == models[1], err) == (True, "")


# A program that embeds the interpreter, ends it and starts another, as a
# host that runs scripts one after another does; each interpreter imports
# the module anew and saves a model from another thread.
EMBEDDING_HOST = r"""
#include <Python.h>
int main(int argc, char** argv) {
  static const char code[] =
      "import sys, threading\n"
      "import _tavrel as tv\n"
      "model = tv.load(sys.argv[1])\n"
      "def save():\n"
      "    try:\n"
      "        model.save(sys.argv[2])\n"
      "        print('saved', flush=True)\n"
      "    except RuntimeError as e:\n"
      "        print(e, flush=True)\n"
      "thread = threading.Thread(target=save)\n"
      "thread.start()\n"
      "thread.join()\n";
  for (int run = 0; run < 2; ++run) {
    Py_Initialize();
    wchar_t* args[] = {L"host", Py_DecodeLocale(argv[1], NULL), Py_DecodeLocale(argv[2], NULL)};
    PySys_SetArgvEx(3, args, 0);
    if (PyRun_SimpleString(code) != 0 || Py_FinalizeEx() != 0) return 1;
  }
  return 0;
}
"""


def test_saves_go_on_in_an_interpreter_started_after_another_ended(tmp_path):
    """The end of one interpreter in a process that goes on (an embedding
    host that finalizes it and starts another) ends no save of the next
    one. Before, the first interpreter's exit step left every later save
    made on a thread other than the one that ended it refused ("Operation
    canceled") for the rest of the process."""
    compiler = shutil.which((sysconfig.get_config_var("CC") or "cc").split()[0]) or shutil.which("cc")
    libdir = sysconfig.get_config_var("LIBDIR")
    version = sysconfig.get_config_var("LDVERSION")
    if not compiler or not sysconfig.get_config_var("Py_ENABLE_SHARED") or not libdir or not version:
        pytest.skip("no C compiler or no shared Python library to embed the interpreter with")
    source = tmp_path / "host.c"
    source.write_text(EMBEDDING_HOST)
    host = tmp_path / "host"
    built = subprocess.run([compiler, str(source), "-o", str(host), "-I" + sysconfig.get_paths()["include"],
                            "-L" + libdir, "-lpython" + version, "-Wl,-rpath," + libdir], capture_output=True)
    if built.returncode != 0:
        pytest.skip("the embedding host does not build here: " + built.stderr.decode(errors="replace")[-300:])
    X, y = make_table(0, n_rows=100)
    model = tmp_path / "m.tvl"
    tv.train([("booster.n_iters", "2")], X, y).save(model)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run([str(host), str(model), str(tmp_path / "out.tvl")], env=env, capture_output=True,
                          text=True)
    assert (done.returncode, done.stdout) == (0, "saved\nsaved\n"), done.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == ["host", "host.c", "m.tvl", "out.tvl"]
