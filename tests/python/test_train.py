"""The training entry: both overloads, validation and early stopping,
continued training, argument refusals and the released lock."""

import _thread
import math
import re
import signal
import struct
import subprocess
import threading
import time
import warnings

import numpy as np
import pytest

import _tavrel as tv
from conftest import make_table, misaligned, python_command, ticks_during

BASE = [("booster.n_iters", "8"), ("booster.learning_rate", "0.3"), ("tree.max_depth", "3")]


def test_training_entry_matches_the_fit_command(cli, binary_table):
    X, y = binary_table
    params = BASE + [("dispatch.objective_name", "logloss"), ("dispatch.grower_name", "leafwise")]
    model = tv.train(params, X, y)
    csv = cli.write_csv("train.csv", X, y)
    path = cli.path("cli.tvl")
    cli.run("fit", *[a for k, v in params for a in ("--set", f"{k}={v}")], "--set", f"data.train={csv}",
            "--model-out", path)
    assert model.dump() == cli.run("dump", "--model", path)
    assert np.array_equal(model.predict(X), tv.load(path).predict(X))


def test_arrays_and_dataset_train_alike(table):
    X, y = table
    w = np.linspace(0.5, 2.0, len(y)).astype(np.float32)
    from_arrays = tv.train(BASE, X, y, sample_weight=w)
    ds = tv.Dataset(X, y, weight=w)
    first = tv.train(BASE, ds)
    second = tv.train(BASE, dataset=ds)  # the Dataset is only read
    assert first.dump() == from_arrays.dump() == second.dump()
    assert np.array_equal(first.predict(X), from_arrays.predict(X))
    # Weights matter, and unit weights are no weights.
    assert tv.train(BASE, X, y).dump() != from_arrays.dump()
    assert tv.train(BASE, X, y, sample_weight=np.ones(len(y), np.float32)).dump() == tv.train(BASE, X, y).dump()


def test_converted_arrays_train_alike(table):
    X, y = table
    expected = tv.train(BASE, X, y).dump()
    assert tv.train(BASE, X.astype(np.float64), y.astype(np.float64)).dump() == expected
    assert tv.train(BASE, np.asfortranarray(X), y).dump() == expected
    assert tv.train(BASE, tv.Dataset(np.asfortranarray(X.astype(np.float64)), y)).dump() == expected


def test_misaligned_arrays_train_alike(table):
    # Every array is read through an aligned copy of the same values.
    X, y = table
    w = np.linspace(0.5, 2.0, len(y)).astype(np.float32)
    Xv, yv = make_table(9)
    edges = np.array([-1.0, 0.0, 1.0], np.float32)

    def fits(m):
        return [
            tv.train(BASE, m(X), m(y), sample_weight=m(w), eval_set=(m(Xv), m(yv))),
            tv.train(BASE, tv.Dataset(m(X), m(y), weight=m(w), bin_edges={0: m(edges)}), eval_set=(m(Xv), m(yv))),
        ]

    for shifted, expected in zip(fits(misaligned), fits(lambda a: a)):
        assert shifted.dump() == expected.dump()
        assert shifted.eval_history == expected.eval_history


def test_eval_history_is_the_validation_loss_per_round(table):
    X, y = table
    Xv, yv = make_table(9)
    model = tv.train(BASE, X, y, eval_set=(Xv, yv))
    history = np.array(model.eval_history)
    assert len(history) == model.n_iters == 8
    staged = model.staged_predict(Xv).astype(np.float64)
    mse = ((staged - yv) ** 2).mean(axis=1)
    np.testing.assert_allclose(history, mse, rtol=1e-4)
    assert np.all(np.diff(history) < 0)
    assert tv.train(BASE, X, y).eval_history == []


def test_early_stopping_keeps_the_best_round(table):
    X, y = table
    Xv, yv = make_table(10)
    yv = yv + np.float32(3.0)  # a shifted target: the validation loss soon turns up
    params = [("booster.n_iters", "200"), ("booster.learning_rate", "0.5"), ("booster.early_stopping_rounds", "3")]
    model = tv.train(params, X, y, eval_set=(Xv, yv))
    history = model.eval_history
    best = int(np.argmin(history))
    assert model.n_iters == best + 1
    assert len(history) == best + 1 + 3  # the rounds that followed the best are kept in the history
    with pytest.raises(RuntimeError, match="^early stopping needs a non-empty validation set$"):
        tv.train(params, X, y, eval_set=(Xv[:0], yv[:0]))


def test_dataset_eval_set(table):
    X, y = table
    model = tv.train(BASE, tv.Dataset(X, y), eval_set=(X[:50], y[:50]))
    assert len(model.eval_history) == model.n_iters


def test_continued_training(tmp_path, table):
    X, y = table
    first = tv.train(BASE[1:] + [("booster.n_iters", "5")], X, y)
    path = str(tmp_path / "first.tvl")
    first.save(path)

    given = BASE[1:] + [("booster.n_iters", "3"), ("tree.max_depth", "2")]
    kept = re.escape(f"init_model: the model in '{path}' keeps its own tree.max_depth=3 (given 2)")
    for data in ((X, y), (tv.Dataset(X, y),)):
        with pytest.warns(UserWarning, match=f"^{kept}$"):
            continued = tv.train(given, *data, init_model=path, eval_set=(X, y))
        assert continued.n_iters == 8
        history = continued.eval_history
        assert len(history) == 8 and all(math.isnan(v) for v in history[:5])
        assert not any(math.isnan(v) for v in history[5:])
        staged = continued.staged_predict(X)
        assert np.array_equal(staged[4], first.predict(X))  # the loaded rounds are kept as they were
        # The model reports the settings its trees were grown with: the
        # stored depth, which it kept, and the call's rounds.
        assert "max_depth = 3" in continued.config_toml and "n_iters = 3" in continued.config_toml


def test_checkpointed_rounds_draw_afresh(tmp_path):
    # A model trained one round at a time, continued from its file each
    # time, samples features and rows anew every round, as one long fit
    # does, not the first round's features and rows again.
    rng = np.random.default_rng(5)
    X = rng.normal(size=(300, 8)).astype(np.float32)
    y = (X @ np.arange(1, 9, dtype=np.float32) + rng.normal(size=300)).astype(np.float32)
    params = [("tree.feature_fraction", "0.25"), ("dispatch.sampler_name", "bernoulli"),
              ("sampler.subsample", "0.5"), ("booster.n_iters", "1")]
    path = str(tmp_path / "m.tvl")
    tv.train(params, X, y).save(path)
    for _ in range(29):
        tv.train(params, X, y, init_model=path).save(path)
    model = tv.load(path)
    assert np.count_nonzero(model.feature_importance("split")) > 2
    lines = model.dump().splitlines()
    root_covers = {lines[i + 1].rsplit("cover=", 1)[1] for i, line in enumerate(lines) if line.startswith("tree ")}
    assert len(root_covers) > 1


def test_a_command_model_continued_in_python_keeps_its_reader_settings(cli, table):
    # The command trains on a frame's layout (an index column in front, then
    # the label and the weights); Python continues the model on arrays, or on
    # a Dataset, and reads no file: the saved model keeps the reader settings
    # its feature names were read by, so the command scores that layout as
    # before and, given another, names them.
    X, y = table
    path = cli.path("framed.csv")
    header = ",".join(["", "y", "w"] + [f"x{j}" for j in range(X.shape[1])])
    weights = np.linspace(0.5, 2.0, len(y), dtype=np.float32)
    np.savetxt(path, np.column_stack([np.arange(len(y)), y, weights, X]), fmt="%.9g", delimiter=",",
               header=header, comments="")
    layout = ["--set", "data.ignore_columns=0", "--set", "data.label_column=1", "--set", "data.weight_column=2"]
    first = cli.path("first.tvl")
    cli.run("fit", "--set", f"data.train={path}", "--set", "booster.n_iters=3", *layout, "--model-out", first)
    for data in ((X, y), (tv.Dataset(X, y),)):
        continued = tv.train([("booster.n_iters", "2")], *data, init_model=first)
        saved = cli.path("continued.tvl")
        continued.save(saved)
        for line in ("ignore_columns = [ 0 ]", "label_column = 1", "weight_column = 2"):
            assert line in continued.config_toml.splitlines()
        assert np.array_equal(cli.predict(saved, path, *layout), continued.predict(X))
    # The model continued on arrays keeps the header's names, which the command compares.
    continued = tv.train([("booster.n_iters", "2")], X, y, init_model=first)
    continued.save(saved)
    done = subprocess.run([cli.exe, "eval", "--model", saved, "--data", path, *layout[:4]], capture_output=True,
                          text=True, check=False)
    assert done.returncode == 1
    assert done.stderr.endswith("; the model was trained with data.label_column=1, data.weight_column=2 and "
                                "data.ignore_columns=0\n"), done.stderr


def tree_depths(dump):
    """The depth of each tree of a dump, whose lines indent two spaces a level."""
    depths = []
    for line in dump.splitlines():
        if line.startswith("tree "):
            depths.append(0)
        else:
            depths[-1] = max(depths[-1], (len(line) - len(line.lstrip(" "))) // 2)
    return depths


def test_continued_models_keep_their_settings_along_a_chain(tmp_path, table):
    # A continued model is saved with the settings its trees were grown with,
    # so every warning along a chain of continuations is true: A grown at
    # depth 1, B continued from A given depth 6 (A keeps 1), C continued from
    # B given depth 1: no warning, and C's new trees have depth 1 again.
    X, y = table
    a, b = str(tmp_path / "a.tvl"), str(tmp_path / "b.tvl")
    rounds = [("booster.n_iters", "2")]
    tv.train(rounds + [("tree.max_depth", "1")], X, y).save(a)
    kept = re.escape(f"init_model: the model in '{a}' keeps its own tree.max_depth=1 (given 6)")
    for data in ((X, y), (tv.Dataset(X, y),)):
        with pytest.warns(UserWarning, match=f"^{kept}$"):
            second = tv.train(rounds + [("tree.max_depth", "6")], *data, init_model=a)
        assert "max_depth = 1" in second.config_toml
        second.save(b)
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            third = tv.train(rounds + [("tree.max_depth", "1")], *data, init_model=b)
        assert tree_depths(third.dump()) == [1] * 6


def test_continuing_compares_settings_as_they_mean(tmp_path, table):
    # Rows given as arrays are binned with the model's mappers: the warning
    # names the call's bin_mapper settings, and the model keeps its own. A
    # Dataset bins with its own mappers and names none. Spellings of one
    # setting, and keys the model's grower, sampler or objective do not read,
    # say nothing.
    X, y = table
    path = str(tmp_path / "m.tvl")
    own = [("booster.n_iters", "2"), ("bin_mapper.max_bin", "7"), ("tree.interaction_constraints", "0+1")]
    tv.train(own, X, y).save(path)
    binned = re.escape(f"init_model: the model in '{path}' keeps its own bin_mapper.max_bin=7 (given 255)")
    with pytest.warns(UserWarning, match=f"^{binned}$"):
        continued = tv.train(own[:1] + own[2:] + [("bin_mapper.max_bin", "255")], X, y, init_model=path)
    assert "max_bin = 7" in continued.config_toml
    same = own + [("tree.interaction_constraints", "1+0"), ("tree.monotone_constraints", "0,0"),
                  ("tree.max_leaves", "7"), ("booster.random_seed", "7"), ("objective.huber_delta", "3")]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        tv.train(same, X, y, init_model=path)
        tv.train([(k, v) for k, v in same if not k.startswith("bin_mapper.")], tv.Dataset(X, y, max_bin=7),
                 init_model=path)


def test_continuing_on_rows_binned_with_other_cuts_is_refused(tmp_path, table):
    # A Dataset bins with its own cuts: where the model's split thresholds
    # are not among them, the rows of one bin lie on both sides of a split,
    # and the scores the continuation starts from would not be the model's
    # predictions. Before, it trained on from those scores without a word.
    X, y = table
    path = str(tmp_path / "m.tvl")
    tv.train(BASE, tv.Dataset(X, y, max_bin=4)).save(path)
    with pytest.raises(ValueError, match=r"^update_one_iter: the model splits feature \d+ at \S+, which is not a "
                                         r"bin edge of the training rows: they were binned with other cuts than "
                                         r"the model's trees were grown on"):
        tv.train(BASE, tv.Dataset(*make_table(1)), init_model=path)
    # Rows binned with the model's cuts go on: a Dataset of the same cuts,
    # and arrays, which the model's own mappers bin.
    # (Arrays are told that the model keeps the bin settings of its Dataset.)
    on_same = tv.train(BASE, tv.Dataset(X, y, max_bin=4), init_model=path)
    with pytest.warns(UserWarning, match=r"keeps its own bin_mapper\.max_bin=4 \(given 255\)$"):
        on_arrays = tv.train(BASE, X, y, init_model=path)
    assert on_same.dump() == on_arrays.dump()
    with pytest.warns(UserWarning, match=r"keeps its own bin_mapper\.max_bin=4 \(given 255\)$"):
        tv.train(BASE, *make_table(1), init_model=path)


def test_continued_training_bins_with_the_model_mappers(tmp_path, table):
    # Rows on another scale, binned with the stored mappers: every new split
    # threshold is one of the stored cut points, on the old scale.
    X, y = table
    path = str(tmp_path / "m.tvl")
    tv.train(BASE, X, y).save(path)
    continued = tv.train(BASE, X * np.float32(100), y, init_model=path)
    new_trees = continued.dump().split("tree 8:")[1]
    thresholds = [abs(float(t)) for t in re.findall(r" <= (\S+)", new_trees)]
    assert thresholds and max(thresholds) <= np.abs(X).max()


@pytest.mark.parametrize("grower", ["depthwise", "leafwise", "levelwise"])
def test_infinite_values_train_where_they_predict(tmp_path, grower):
    # A ratio column with a few zero denominators: +inf, too rare for a cut
    # of its own, is a value above every finite one in training as in
    # prediction, so the model equals the one trained with a finite value
    # above the others in its place, fresh and continued alike; as a missing
    # value it would train with the rows that NaN goes to.
    rng = np.random.default_rng(0)
    x = rng.uniform(0, 1, 2000).astype(np.float32)
    x[:5] = np.inf
    y = ((x < 0.5) | np.isinf(x)).astype(np.float32)
    above = np.where(np.isinf(x), np.float32(2), x)[:, None]
    params = [("dispatch.objective_name", "logloss"), ("dispatch.grower_name", grower),
              ("booster.n_iters", "1"), ("booster.learning_rate", "1"), ("tree.max_depth", "2")]
    model = tv.train(params, x[:, None], y, eval_set=(x[:, None], y))
    reference = tv.train(params, above, y, eval_set=(above, y))
    assert model.dump() == reference.dump()
    assert np.array_equal(model.predict(x[:, None]), reference.predict(above))
    assert model.eval_history == reference.eval_history
    path = str(tmp_path / "reference.tvl")
    reference.save(path)
    continued = tv.train(params, x[:, None], y, init_model=path)
    assert continued.dump() == tv.train(params, above, y, init_model=path).dump()


@pytest.mark.parametrize(
    "key, value, triple",
    [
        ("dispatch.objective_name", "mae", "(mae, depthwise, all_rows)"),
        ("dispatch.grower_name", "leafwise", "(mse, leafwise, all_rows)"),
        ("dispatch.sampler_name", "goss", "(mse, depthwise, goss)"),
    ],
)
def test_continuing_another_combination_is_refused(tmp_path, table, key, value, triple):
    X, y = table
    path = str(tmp_path / "m.tvl")
    tv.train(BASE, X, y).save(path)
    expected = f"^init_model: cannot continue a \\(mse, depthwise, all_rows\\) model as {re.escape(triple)}$"
    with pytest.raises(ValueError, match=expected):
        tv.train([(key, value)], X, y, init_model=path)
    with pytest.raises(ValueError, match=expected):
        tv.train([(key, value)], tv.Dataset(X, y), init_model=path)


def test_continuing_needs_the_model_features(tmp_path, table):
    X, y = table
    path = str(tmp_path / "m.tvl")
    tv.train(BASE, X, y).save(path)
    with pytest.raises(ValueError, match="^X has 4 columns but init_model was trained on 5 features$"):
        tv.train(BASE, X[:, :4], y, init_model=path)
    with pytest.raises(ValueError, match="^the Dataset has 1 columns but init_model was trained on 5 features$"):
        tv.train(BASE, tv.Dataset(X[:, 1:2], y), init_model=path)


def test_continuing_on_a_dataset_of_shifted_columns_is_refused(tmp_path):
    # 0/1 features share their cuts, so trees fed the neighbouring column
    # (the first one dropped, or an id column put in front) would train on
    # without a word.
    X = (np.random.default_rng(0).random((2000, 4)) < 0.5).astype(np.float32)
    y = (2 * X[:, 0] - X[:, 1]).astype(np.float32)
    path = str(tmp_path / "binary.tvl")
    tv.train([("booster.n_iters", "5")], X, y).save(path)
    for shifted in (X[:, 1:], np.column_stack([X[:, :1], X])):
        with pytest.raises(ValueError, match=f"^the Dataset has {shifted.shape[1]} columns but init_model was "
                                             "trained on 4 features$"):
            tv.train([("booster.n_iters", "5")], tv.Dataset(shifted, y), init_model=path)


def test_continued_dart_model_keeps_its_drop_rate(tmp_path, table):
    X, y = table
    path = str(tmp_path / "dart.tvl")
    tv.train(BASE + [("booster.dart_drop_rate", "0.2")], X, y).save(path)
    # The loop follows the model's DART: no validation history, and no early
    # stopping. The model keeps its drop rate, and says so.
    kept = re.escape(f"init_model: the model in '{path}' keeps its own booster.dart_drop_rate=0.2 (given 0)")
    with pytest.warns(UserWarning, match=f"^{kept}$"):
        continued = tv.train(BASE, X, y, init_model=path, eval_set=(X, y))
    assert continued.n_iters == 16 and continued.eval_history == []
    # Early stopping with the model's own rate is refused before any work,
    # naming both keys, on arrays and on a Dataset alike; with DART asked of a
    # fresh fit too.
    own_rate = re.escape("init_model: [booster].dart_drop_rate: the model's 0.2 cannot be combined with "
                         "booster.early_stopping_rounds=2: a fit with a drop rate records no validation loss to stop "
                         "on") + ".*; a continued model keeps its own drop rate, so continue it without early stopping$"
    stopping = [("booster.early_stopping_rounds", "2")]
    for data in ((X, y), (tv.Dataset(X, y),)):
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            with pytest.raises(ValueError, match=own_rate):
                tv.train(BASE + stopping, *data, init_model=path, eval_set=(X, y))
        with pytest.raises(RuntimeError, match=re.escape(
                "config: [booster].early_stopping_rounds: 2 cannot be combined with booster.dart_drop_rate=0.2: ")):
            tv.train(BASE + stopping + [("booster.dart_drop_rate", "0.2")], *data, eval_set=(X, y))


def test_continuing_warns_of_the_settings_the_model_keeps(tmp_path, table):
    # A continued model grows its trees with its own learning rate and tree
    # settings: where the call's resolved values differ, one UserWarning at
    # the caller's line names each, on both overloads. Agreeing values, and a
    # call refused before any work, say nothing.
    X, y = table
    path = str(tmp_path / "m.tvl")
    own = [("booster.n_iters", "2"), ("booster.learning_rate", "0.1"), ("tree.max_depth", "3")]
    tv.train(own, X, y).save(path)
    given = [("booster.n_iters", "2"), ("booster.learning_rate", "0.5"), ("tree.max_depth", "6")]
    message = (f"init_model: the model in '{path}' keeps its own tree.max_depth=3 (given 6), "
               "booster.learning_rate=0.1 (given 0.5)")
    for data in ((X, y), (tv.Dataset(X, y),)):
        with pytest.warns(UserWarning) as caught:
            continued = tv.train(given, *data, init_model=path)
        assert [(str(w.message), w.filename) for w in caught] == [(message, __file__)]
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            same = tv.train(own, *data, init_model=path)
            with pytest.raises(ValueError, match="^(X has 4 columns|the Dataset has 1 columns)"):
                tv.train(given, *((X[:, :4], y) if len(data) == 2 else (tv.Dataset(X[:, 1:2], y),)),
                         init_model=path)
        assert np.array_equal(continued.predict(X), same.predict(X))
    # A filter that turns the warning into an error ends the call there.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning, match=re.escape(message)):
            tv.train(given, X, y, init_model=path)


def test_continued_model_settings_are_checked(tmp_path, table):
    # The booster of init_model trains with the file's settings: a drop rate
    # a fresh configuration could not have is refused before any work.
    X, y = table
    path = tmp_path / "m.tvl"
    tv.train(BASE, X, y).save(str(path))
    rate = b"\xaedart_drop_rate\xca"
    data = path.read_bytes()
    assert data.count(rate + struct.pack(">f", 0.0)) == 1
    path.write_bytes(data.replace(rate + struct.pack(">f", 0.0), rate + struct.pack(">f", math.nan)))
    message = re.escape("init_model: [booster].dart_drop_rate: must be in [0, 1] (got nan)")
    with pytest.raises(ValueError, match=f"^{message}$"):
        tv.train(BASE, X, y, init_model=str(path))


def test_diverged_training_raises(tmp_path, table):
    # A learning rate that overshoots until a leaf value overflows stops the
    # training at that round rather than returning a model whose file its own
    # loader refuses. Rounds are the model's, as in eval_history: a warm start
    # from 100 of them stops at the same round.
    X, y = table
    params = [("booster.learning_rate", "3"), ("booster.n_iters", "300")]
    message = "^training diverged at round 126: a leaf value is not finite; lower booster\\.learning_rate$"
    with pytest.raises(RuntimeError, match=message):
        tv.train(params, X, y)
    with pytest.raises(RuntimeError, match=message):
        tv.train(params, tv.Dataset(X, y))
    path = str(tmp_path / "m.tvl")
    tv.train([("booster.learning_rate", "3"), ("booster.n_iters", "100")], X, y).save(path)
    with pytest.raises(RuntimeError, match=message):
        tv.train(params, X, y, init_model=path)


def test_poisson_predictions_that_overflow_stop_the_training():
    # Scores above about 88.72 stay finite but predict exp(score) = inf: the
    # round that makes one stops the training, as a non-finite score does.
    X, y = make_table(3, task="count")
    params = [("dispatch.objective_name", "poisson"), ("booster.n_iters", "100")]
    message = "^training diverged at round \\d+: a training score or prediction is not finite; lower booster"
    with pytest.raises(RuntimeError, match=message):
        tv.train(params + [("booster.learning_rate", "10")], X, y)
    assert np.all(np.isfinite(tv.train(params + [("booster.learning_rate", "0.3")], X, y).predict(X)))
    # Counts above exp(30) the clamped gradient cannot fit at any learning
    # rate: refused before the first round.
    counts = np.full(len(y), 1e14, np.float32)
    bound = "poisson labels must be from 0 to 1.0686474e+13 (exp(30), the largest mean the gradient can fit"
    with pytest.raises(ValueError, match="^update_one_iter: the label at row index 0 is 1e\\+14; " + re.escape(bound)):
        tv.train(params + [("booster.learning_rate", "0.1")], X, counts)


def labels_past_the_float_range():
    # Labels of +-1e37 about one split: at a learning rate of 0.01 the float
    # sum of the unscaled leaf values, from which a model predicts, passes the
    # largest float at round 45, while every training score stays finite.
    X = np.arange(30, dtype=np.float32).reshape(-1, 1)
    return X, np.where(X[:, 0] < 15, 1e37, -1e37).astype(np.float32)


def poisson_at_the_ceiling():
    # Training scores at the largest score whose exp is finite, from which
    # the model's form predicts inf for 33 rows after round 2.
    rng = np.random.default_rng(83)
    X = rng.normal(size=(120, 3)).astype(np.float32)
    y = np.where(rng.random(120) < 0.2, rng.uniform(0.3, 1.0, 120) * np.exp(30), 0.0).astype(np.float32)
    y = y * np.float32(0.9958)  # in float
    params = [("dispatch.objective_name", "poisson"), ("booster.n_iters", "2"), ("tree.max_depth", "1"),
              ("tree.min_data_in_leaf", "1"), ("booster.learning_rate", "12.544175148010254")]
    return X, y, params


@pytest.mark.parametrize("dart", [None, "0.05"], ids=["gbdt", "dart"])
def test_rounds_after_which_the_model_predicts_inf_stop_the_training(tmp_path, dart):
    # The check is the model's own form, so the round before the refused one
    # trains a model whose predictions, saved and loaded, are finite.
    X, y = labels_past_the_float_range()
    params = [("booster.learning_rate", "0.01"), ("tree.min_data_in_leaf", "1")]
    if dart is not None:
        params.append(("booster.dart_drop_rate", dart))
    at = 45 if dart is None else 58
    message = f"^training diverged at round {at}: a prediction for a training row is not finite; lower booster"
    with pytest.raises(RuntimeError, match=message):
        tv.train(params + [("booster.n_iters", "100")], X, y)
    model = tv.train(params + [("booster.n_iters", str(at - 1))], X, y)
    path = str(tmp_path / "m.tvl")
    model.save(path)
    for m in (model, tv.load(path)):
        assert m.n_iters == at - 1
        assert np.all(np.isfinite(m.predict(X)))
        assert np.all(np.isfinite(m.staged_predict(X)))

    X, y, params = poisson_at_the_ceiling()
    message = "^training diverged at round 2: a training score or prediction is not finite; lower booster"
    with pytest.raises(RuntimeError, match=message):
        tv.train(params, X, y)


def test_early_stopping_cuts_back_a_model_that_would_predict_inf(capfd):
    X, y, params = poisson_at_the_ceiling()
    model = tv.train(params + [("booster.early_stopping_rounds", "5")], X, y, eval_set=(X, y))
    assert model.n_iters == 1
    assert np.all(np.isfinite(model.predict(X)))
    said = capfd.readouterr().err
    assert said.startswith("fit: training diverged at round 2: a training score or prediction is not finite"), said
    assert "early stopping cuts the model back to its best round, 1 " in said, said


def test_continuing_a_one_class_logloss_model(tmp_path, table):
    # Labels of one class start the model at an infinite score, which no tree
    # moves: rows of the other class it cannot learn, so that is refused.
    X, _ = table
    path = str(tmp_path / "one.tvl")
    logloss = [("dispatch.objective_name", "logloss"), ("booster.n_iters", "3")]
    tv.train(logloss, X, np.ones(len(X), np.float32)).save(path)
    two = (X[:, 0] > 0).astype(np.float32)
    first_zero = int(np.argmin(two))
    start = ("update_one_iter: the model's initial score is inf (the mean of its first training's labels, "
             "weighted where it had weights, rounded to 1 ")
    message = (start + f"in float), which no tree can move, so it cannot learn the label at row index {first_zero}, 0; "
               f"train a new model")
    with pytest.raises(ValueError, match="^" + re.escape(message)):
        tv.train(logloss, X, two, init_model=path)
    with pytest.raises(ValueError, match="^" + re.escape(message)):
        tv.train(logloss, tv.Dataset(X, two), init_model=path)
    # Rows of weight 0 take no part in training, whatever their class.
    assert tv.train(logloss, X, two, sample_weight=two, init_model=path).n_iters == 6
    # Labels not all 1 whose float mean rounds to 1 start there too.
    nearly = np.ones(len(X), np.float32)
    nearly[7] = 0.999995
    nearly_path = str(tmp_path / "nearly.tvl")
    tv.train(logloss, X, nearly).save(nearly_path)
    with pytest.raises(ValueError, match="^" + re.escape(start + "in float), which no tree can move, so it cannot "
                                                                 "learn the label at row index 7, 0.999995; ")):
        tv.train(logloss, X, nearly, init_model=nearly_path)
    # Its own class it can go on with, and be measured on: the loss at an
    # infinite score is its limit, 0, not inf - inf.
    ones = np.ones(len(X), np.float32)
    assert tv.train(logloss, X, ones, init_model=path).n_iters == 6
    assert tv.train(logloss, X, ones, eval_set=(X, ones)).eval_history == [0.0, 0.0, 0.0]
    assert tv.train(logloss, X, ones, eval_set=(X, ones), init_model=path).eval_history[3:] == [0.0, 0.0, 0.0]


def test_losses_and_initial_scores_whose_float_sums_overflow():
    # Labels up to 9e19: the squared errors of 200 rows overflow a float sum
    # long after their mean fits, which early stopping must see.
    X = (np.arange(200) % 10).astype(np.float32).reshape(-1, 1)
    y = (X[:, 0] * 1e19).astype(np.float32)
    params = [("booster.learning_rate", "0.3"), ("booster.n_iters", "100"), ("booster.early_stopping_rounds", "5")]
    model = tv.train(params, X, y, eval_set=(X, y))
    history = model.eval_history
    assert math.isinf(history[0]) and np.all(np.isfinite(history[2:]))
    assert model.n_iters == int(np.argmin(history)) + 1 > 50
    assert np.max(np.abs(model.predict(X) - y)) < 1e15
    # Labels whose float sum overflows while their mean fits start at that mean.
    rng = np.random.default_rng(5)
    y = (1e36 + 1e34 * rng.normal(size=1000)).astype(np.float32)
    X = rng.normal(size=(1000, 2)).astype(np.float32)
    model = tv.train([("booster.n_iters", "3")], X, y)
    assert abs(model.predict(X)[:1] / np.mean(y.astype(np.float64)) - 1) < 1e-2
    same = np.full(len(y), 1e37, np.float32)
    assert np.array_equal(tv.train([("booster.n_iters", "3")], X, same).predict(X), same)


def test_gains_beyond_the_float_range_are_held_to_it(tmp_path, table):
    X, _ = table
    for y in ((1e20 * (X[:, 0] > 0)).astype(np.float32), (1e30 * np.sign(X[:, 0])).astype(np.float32)):
        model = tv.train([("booster.n_iters", "3")], X, y)
        path = str(tmp_path / "gains.tvl")
        model.save(path)
        for m in (model, tv.load(path)):
            gains = m.feature_importance("gain")
            assert np.all(np.isfinite(gains)) and gains[0] > 0
            assert "gain=inf" not in m.dump()


def test_divergence_after_the_best_round_ends_early_stopping(table, capfd):
    # No round after a diverged one can improve on the best validation loss:
    # the fit ends as an early stop does, and says why on standard error.
    X, y = table
    Xv, yv = make_table(9)
    params = [("booster.learning_rate", "3"), ("booster.n_iters", "300")]
    with pytest.raises(RuntimeError, match="^training diverged at round "):
        tv.train(params, X, y, eval_set=(Xv, yv))
    capfd.readouterr()
    model = tv.train(params + [("booster.early_stopping_rounds", "250")], X, y, eval_set=(Xv, yv))
    history = model.eval_history
    assert model.n_iters == int(np.argmin(history)) + 1
    said = capfd.readouterr().err
    assert re.fullmatch(f"fit: training diverged at round {len(history) + 1}: a leaf value is not finite; lower "
                        f"booster\\.learning_rate; early stopping cuts the model back to its best round, "
                        f"{model.n_iters} \\(valid mse loss [0-9.e+-]+\\)\n", said), said


@pytest.mark.parametrize("labels, weight", [(1e37, None), (3e38, None), (1e4, 8e35)], ids=["1e37", "+-3e38", "weights"])
def test_labels_or_weights_too_large_for_float_are_named(table, labels, weight):
    # Overflow in the first round's gradients comes before any learning rate:
    # the error names the labels or weights, whatever the learning rate.
    X, _ = table
    y = (labels * (X[:, 0] > 0)).astype(np.float32)
    if labels == 3e38:
        y = (labels * np.sign(X[:, 0])).astype(np.float32)
    w = None if weight is None else np.full(len(X), weight, np.float32)
    message = ("training diverged at round 1: a leaf value is not finite, as the gradients, hessians or residuals "
               "overflow float arithmetic before any learning rate is applied: the labels or weights are too large")
    with pytest.raises(RuntimeError, match="^" + re.escape(message)):
        tv.train([("booster.learning_rate", "1e-6")], X, y, sample_weight=w)


ARRAY_KIND = "must be a numpy array, or a CUDA array supporting DLPack (cupy, torch, jax), not"


class FrameColumn:
    # Has a shape and a dtype, as a data-frame column does, but no array protocol.
    shape = (400,)
    dtype = np.dtype("float64")


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda X, y: tv.train([], X, y[:-1]), "len(y) must equal the number of rows"),
        (lambda X, y: tv.train([], X, y, sample_weight=y[1:]), "sample_weight length must equal the number of rows"),
        (lambda X, y: tv.train([], X.tolist(), y), f"X {ARRAY_KIND} list"),
        (lambda X, y: tv.train([], X[0], y), "X must be 2-D (rows x features); got an array of shape (5,)"),
        (lambda X, y: tv.train([], X[None], y), "X must be 2-D (rows x features); got an array of shape (1, 400, 5)"),
        (lambda X, y: tv.train([], None, y), f"X {ARRAY_KIND} NoneType"),
        (lambda X, y: tv.train([], X.astype(np.complex64), y), "X of dtype complex64 cannot be converted to float32"),
        (lambda X, y: tv.train([], X.astype(str), y), "X of dtype <U32 cannot be converted to float32"),
        (lambda X, y: tv.train([], X, None), f"y {ARRAY_KIND} NoneType"),
        # A data-frame column: its float64 dtype would be converted, its kind cannot be read.
        (lambda X, y: tv.train([], X, FrameColumn()), f"y {ARRAY_KIND} {__name__}.FrameColumn"),
        (lambda X, y: tv.train([], X, y[:, None]), "y must be 1-D (one value per row); got an array of shape (400, 1)"),
        (lambda X, y: tv.train([], X, y, sample_weight=X),
         "sample_weight must be 1-D (one value per row); got an array of shape (400, 5)"),
        # Nothing to split on: a model of no features predicts its start value alone.
        (lambda X, y: tv.train([], X[:, :0], y),
         "X has no feature columns (shape (400, 0)): a model needs at least one feature to split on"),
        (lambda X, y: tv.Dataset(X[:, :0], y),
         "Dataset: X has no feature columns (shape (400, 0)): a model needs at least one feature to split on"),
        (lambda X, y: tv.train([], X, y, eval_set=(X, y[:-1])),
         "eval_set: len(yv) (399) must equal the number of rows of Xv (400)"),
        (lambda X, y: tv.train([], X, y, eval_set=(X[:, :4], y)), "eval_set: Xv has 4 columns but the training data has 5"),
        # A frame that still holds its id column in front: every feature would be read one column off.
        (lambda X, y: tv.train([("booster.early_stopping_rounds", "20")], X, y,
                               eval_set=(np.column_stack([np.arange(len(X), dtype=np.float32), X]), y)),
         "eval_set: Xv has 6 columns but the training data has 5"),
        (lambda X, y: tv.train([], tv.Dataset(X, y), eval_set=(X[:, :4], y)),
         "eval_set: Xv has 4 columns but the training data has 5"),
        (lambda X, y: tv.train([], tv.Dataset(X[:, :4], y), eval_set=(X, y)),
         "eval_set: Xv has 5 columns but the training data has 4"),
        (lambda X, y: tv.train([], X, y, eval_set=(X[0], y)),
         "eval_set: Xv must be 2-D (rows x features); got an array of shape (5,)"),
        (lambda X, y: tv.train([], X, y, eval_set=(X, y[:, None])),
         "eval_set: yv must be 1-D (one value per row); got an array of shape (400, 1)"),
        (lambda X, y: tv.train([("tree.max_depth", "4"), ("bin_mapper.max_bin", "15")], tv.Dataset(X, y)),
         "bin_mapper.* is fixed when training from a prebuilt Dataset; set max_bin/n_samples/seed/min_data_in_bin "
         "at Dataset construction instead"),
    ],
    ids=["y-length", "weight-length", "X-list", "X-1d", "X-3d", "X-none", "X-complex", "X-text", "y-none", "y-frame",
         "y-column",
         "weight-2d", "no-features", "dataset-no-features", "eval-labels", "eval-narrow", "eval-id-column", "dataset-eval-narrow", "dataset-eval-wide",
         "eval-X-1d", "eval-y-column", "bin-mapper-param"],
)
def test_argument_errors(table, call, message):
    X, y = table
    with pytest.raises(ValueError) as err:
        call(X, y)
    assert str(err.value) == message


def real_objects(values):
    """`values` as an array of objects, as a data frame's `values` with a bool or nullable column gives it: Python
    and numpy bools, ints and floats, nan among them."""
    out = np.empty(values.shape, dtype=object)
    kinds = [float, np.float32, np.float64, lambda v: v, int, np.int64, bool, np.bool_]
    for k, index in enumerate(np.ndindex(values.shape)):
        v = values[index]
        kind = float if np.isnan(v) else kinds[k % len(kinds)]
        if kind in (int, np.int64):
            v = round(v)
        elif kind in (bool, np.bool_):
            v = v > 0
        out[index] = kind(v)
    return out


# An array of objects whose every element is a real number is converted as numpy converts it, X.astype(np.float32):
# training, validation, prediction and binning read the same float32 values.
def test_arrays_of_real_numbers_held_as_objects_convert_as_astype(table):
    X, y = table
    X = X.copy()
    X[::17, 1] = np.nan
    Xo, yo = real_objects(X), real_objects(y)
    Xv, yv = Xo[:100], yo[:100]
    assert Xo.dtype == object and {type(v) for v in Xo.flat} >= {bool, np.bool_, int, np.int64, float, np.float32}
    X32, y32, Xv32, yv32 = (a.astype(np.float32) for a in (Xo, yo, Xv, yv))
    params = BASE + [("booster.early_stopping_rounds", "3")]
    weights = np.linspace(0.5, 2, len(y32)).astype(np.float32)
    m_obj = tv.train(params, Xo, yo, eval_set=(Xv, yv), sample_weight=weights.astype(object))
    m_f32 = tv.train(params, X32, y32, eval_set=(Xv32, yv32), sample_weight=weights)
    assert m_obj.dump() == m_f32.dump() and m_obj.eval_history == m_f32.eval_history
    for name in ("predict", "staged_predict", "predict_leaf", "pred_contribs"):
        assert np.array_equal(getattr(m_obj, name)(Xo), getattr(m_f32, name)(X32), equal_nan=True), name
    edges = {0: np.array([-1, 0.5, True], dtype=object)}
    d_obj = tv.train(BASE, tv.Dataset(Xo, yo, bin_edges=edges))
    d_f32 = tv.train(BASE, tv.Dataset(X32, y32, bin_edges={0: edges[0].astype(np.float32)}))
    assert d_obj.dump() == d_f32.dump()


def test_arrays_of_objects_that_are_no_real_numbers_are_refused_by_name(table):
    X, y = table
    rule = ", not a real number (int, float or bool); write missing values as nan"

    class Missing:  # as pandas' NA
        pass

    def with_element(values, index, element):
        out = values.astype(object)
        out[index] = element
        return out

    head = "X of dtype object cannot be converted to float32: the element at "
    cases = [
        (lambda: tv.train([], with_element(X, (3, 2), None), y), ValueError,
         head + "row index 3, column 2 is None" + rule),
        (lambda: tv.train([], with_element(X, (0, 4), "1.5"), y), ValueError,
         head + "row index 0, column 4 is a str" + rule),
        (lambda: tv.train([], with_element(X, (7, 0), Missing()), y), ValueError,
         head + f"row index 7, column 0 is a {__name__}.Missing" + rule),
        (lambda: tv.train([], with_element(X, (1, 1), 1j), y), ValueError,
         head + "row index 1, column 1 is a complex" + rule),
        (lambda: tv.train([], with_element(X, (2, 1), np.timedelta64(3, "s")), y), ValueError,
         head + "row index 2, column 1 is a timedelta64" + rule),
        (lambda: tv.train([], with_element(X, (5, 3), 10 ** 400), y), ValueError,
         head + "row index 5, column 3 is an int too large to convert to float"),
        (lambda: tv.train([], X, with_element(y, 9, None)), ValueError,
         "y of dtype object cannot be converted to float32: the element at row index 9 is None" + rule),
        (lambda: tv.train([], X, y, sample_weight=with_element(y, 0, "w")), ValueError,
         "sample_weight of dtype object cannot be converted to float32: the element at row index 0 is a str" + rule),
        (lambda: tv.train([], X, y, eval_set=(X, with_element(y, 4, None))), TypeError,
         "eval_set: yv of dtype object cannot be converted to float32: the element at row index 4 is None" + rule),
        (lambda: tv.train([], X, y, eval_set=(with_element(X, (4, 1), None), y)), TypeError,
         "eval_set: Xv" + head[1:] + "row index 4, column 1 is None" + rule),
        (lambda: tv.train(BASE, X, y).predict(with_element(X, (6, 2), None)), TypeError,
         head + "row index 6, column 2 is None" + rule),
        (lambda: tv.Dataset(X, y, bin_edges={1: np.array([0.5, None], dtype=object)}), TypeError,
         "bin_edges[1] of dtype object cannot be converted to float32: the element at index 1 is None" + rule),
    ]
    for call, error, message in cases:
        with pytest.raises(error) as err:
            call()
        assert str(err.value) == message


# A config file's [bin_mapper] section on a Dataset: keys equal to the
# Dataset's own bin settings are taken (the defaults file `tavrel params` and
# default_config_toml() write, beside a default Dataset), and the model is the
# one trained without the file; keys that differ are refused, each named.
@pytest.mark.parametrize("text, binning, differing", [
    ("[bin_mapper]\nmax_bin = 15\n", {"max_bin": 15}, None),
    (tv.default_config_toml(), {}, None),
    (tv.default_config_toml(), {"max_bin": 15, "seed": 3},
     "bin_mapper.max_bin=255 (the Dataset's 15), bin_mapper.seed=0 (the Dataset's 3)"),
    ("[bin_mapper]\nmax_bin = 15\nn_samples = 50\n", {"max_bin": 15}, "bin_mapper.n_samples=50 (the Dataset's 200000)"),
])
def test_config_binning_on_a_dataset(tmp_path, table, text, binning, differing):
    X, y = table
    path = tmp_path / "settings.toml"
    path.write_text(text)
    params = [("booster.n_iters", "3")]
    ds = tv.Dataset(X, y, **binning)
    if differing is None:
        assert tv.train(params, ds, config=str(path)).dump() == tv.train(params, ds).dump()
    else:
        with pytest.raises(ValueError, match="^" + re.escape(f"the config file sets {differing}, which is fixed when "
                                                             "training from a prebuilt Dataset: the Dataset is binned "
                                                             "as it is built. Drop these keys from the file's "
                                                             "[bin_mapper] section, or give them the Dataset's values")
                           + "$"):
            tv.train(params, ds, config=str(path))


def test_configuration_files_and_the_dataset_overload(tmp_path, table):
    X, y = table
    ds = tv.Dataset(X, y)
    empty_binning = tmp_path / "binning.toml"
    empty_binning.write_text("[bin_mapper]\n")
    assert tv.train([("booster.n_iters", "1")], ds, config=str(empty_binning)).n_iters == 1
    assert tv.train([("booster.n_iters", "1")], X, y, config=str(empty_binning)).n_iters == 1

    # A path that names no file is refused before any work by both overloads: an empty one (the array
    # overload once read it as the defaults) or one holding a NUL byte (which would cut it short).
    for data in ((ds,), (X, y)):
        for key in ("config", "init_model"):
            with pytest.raises(ValueError, match=f"^{key}: the path is empty$"):
                tv.train([], *data, **{key: ""})
            shown = re.escape(str(empty_binning)) + r"\\0x"
            with pytest.raises(ValueError, match=f"^{key}: the path '{shown}' holds a NUL byte$"):
                tv.train([], *data, **{key: str(empty_binning) + "\0x"})
    with pytest.raises(RuntimeError, match="^override: key must be dotted"):
        tv.train([("bin_mapper", "3")], ds)
    with pytest.raises(RuntimeError, match=re.escape(
            "make_booster: no impl for (mse, nope, all_rows): no grower 'nope' in dispatch.grower_name (valid: "
            "depthwise, levelwise, leafwise, cuda_depthwise, cuda_levelwise, cuda_leafwise)")):
        tv.train([("dispatch.grower_name", "nope")], X, y)
    # The grower and sampler names are checked with the objective's, before the rows are read.
    with pytest.raises(RuntimeError, match=re.escape(
            "make_booster: no impl for (mse, depthwise, Goss): no sampler 'Goss' in dispatch.sampler_name (valid: "
            "all_rows, bernoulli, goss)")):
        tv.train([("dispatch.sampler_name", "Goss")], X.tolist(), y)


def refused(key, text):
    """The start of the configuration error for a dotted key."""
    section, name = key.split(".")
    return "^" + re.escape(f"config: [{section}].{name}: {text}")


# Lists written by hand ("1, 0") mean what they mean without the blanks.
def test_blanks_around_list_entries_are_dropped(table):
    X, y = table
    for key, spaced, tight in [("tree.monotone_constraints", "1, 0", "1,0"),
                               ("tree.interaction_constraints", "0+1, 2 + 3", "0+1,2 + 3")]:
        a = tv.train([("booster.n_iters", "3"), (key, spaced), ("metrics.fit", "rmse, mae")], X, y)
        b = tv.train([("booster.n_iters", "3"), (key, tight), ("metrics.fit", "rmse,mae")], X, y)
        assert np.array_equal(a.predict(X), b.predict(X)), key
        assert a.config_toml == b.config_toml, key


# An empty value of a list key is an empty list, so params can clear a list the config file set.
def test_an_empty_list_value_clears_the_file_list(tmp_path, table):
    X, y = table
    config = tmp_path / "lists.toml"
    config.write_text("[tree]\nmonotone_constraints = [1, 1, 1, 1, 1, 1]\ninteraction_constraints = ['0+9']\n")
    params = [("booster.n_iters", "3"), ("tree.monotone_constraints", ""), ("tree.interaction_constraints", "")]
    cleared = tv.train(params, X, y, config=str(config))
    assert np.array_equal(cleared.predict(X), tv.train(params[:1], X, y).predict(X))
    assert "monotone_constraints = []" in cleared.config_toml


@pytest.mark.parametrize(
    "params, message",
    [
        ([("metrics.fit", "bogus")],
         refused("metrics.fit", "metric 'bogus' is not a built-in metric (valid: rmse, mae, r2)")),
        ([("dispatch.objective_name", "softmax"), ("metrics.eval", "auc")],
         refused("metrics.eval", "metric 'auc' is a binary_classification metric")),
        ([("booster.dart_drop_rate", "nan")], refused("booster.dart_drop_rate", "must be in [0, 1] (got nan)")),
        ([("booster.dart_drop_rate", "2")], refused("booster.dart_drop_rate", "must be in [0, 1] (got 2)")),
        ([("booster.early_stopping_rounds", "2")],
         refused("booster.early_stopping_rounds", "early stopping needs a validation set")),
        ([("tree.monotone_constraints", "1,0,0,0,0,1")],
         refused("tree.monotone_constraints", "6 entries for 5 features")),
        ([("tree.interaction_constraints", "0+5")],
         refused("tree.interaction_constraints", "'0+5' names feature id 5, but the data has 5 features")),
        ([("tree.interaction_constraints", "2+3,0+1.5")],
         refused("tree.interaction_constraints", "'0+1.5' is not a group of feature ids joined by '+'")),
        ([("tree.interaction_constraints", "0+-1")],
         refused("tree.interaction_constraints", "'0+-1' is not a group of feature ids joined by '+'")),
        ([("data.format", "libsvm"), ("data.weight_column", "1")],
         refused("data.weight_column", "1 names a CSV column, but data.format=libsvm reads no weights")),
        ([("dispatch.objective_name", "foo")],
         "^" + re.escape("task_kind_by_name: no objective 'foo' in dispatch.objective_name (valid: mse, logloss, "
                         "mae, huber, quantile, softmax, poisson)") + "$"),
        ([("data.format", "LIBSVM")], refused("data.format", "'LIBSVM' is not a data format (valid: csv, libsvm)")),
        ([("booster.learning_rate", "")], refused("booster.learning_rate", "cannot parse float from ''") + "$"),
        ([("tree.lambda_l2", "")], refused("tree.lambda_l2", "cannot parse float from ''") + "$"),
        ([("dispatch.objective_name", "huber"), ("objective.huber_delta", "")],
         refused("objective.huber_delta", "cannot parse float from ''") + "$"),
    ],
    ids=["unknown-metric", "metric-of-another-task", "nan-drop-rate", "drop-rate-2", "early-stopping-alone",
         "monotone-length", "interaction-feature", "interaction-fraction", "interaction-sign", "libsvm-weights",
         "unknown-objective", "data-format", "empty-learning-rate",
         "empty-lambda-l2", "empty-huber-delta"],
)
def test_settings_that_cannot_be_used_are_refused(table, params, message):
    X, y = table
    for data in ((X, y), (tv.Dataset(X, y),)):
        with pytest.raises(RuntimeError, match=message):
            tv.train(params, *data)


POISSON_RULE = ("poisson labels must be from 0 to 1.0686474e+13 (exp(30), the largest mean the gradient can fit: "
                "it clamps the score to 30)")


# The validation labels get the checks of training labels, before a NaN loss
# can steer early stopping; weights whose sum overflows a float are refused.
@pytest.mark.parametrize(
    "objective, row, label, rule",
    [
        ("mse", 3, "nan", "labels must be finite"),
        ("logloss", 2, "5", "logloss labels must be in [0, 1]"),
        ("softmax", 0, "-1", "softmax labels must be whole numbers from 0 to 2 (3 classes)"),
        ("poisson", 1, "-1", POISSON_RULE),
        ("poisson", 4, "1e+14", POISSON_RULE),
    ],
)
def test_eval_set_labels_are_checked(binary_table, objective, row, label, rule):
    X, y = binary_table
    yv = y[:50].copy()
    yv[row] = float(label)
    params = [("dispatch.objective_name", objective), ("booster.n_iters", "3"), ("booster.early_stopping_rounds", "1")]
    message = "^" + re.escape(f"eval_set: the label at row index {row} is {label}; {rule}") + "$"
    for data in ((X, y), (tv.Dataset(X, y),)):
        with pytest.raises(ValueError, match=message):
            tv.train(params, *data, eval_set=(X[:50], yv))


CLASSES_RULE = ("softmax labels must be whole numbers from 0 to 2 (3 classes); set objective.n_classes to the "
                "number of classes")


# Label refusals name the row and say what to do, as the command's name the
# line; following the advice trains. A trained model's classes are its own,
# so only a new model's refusal names objective.n_classes. Labels: `y` of
# four classes (the first 3 at row 3) or of three with row 7 replaced, and
# an eval_set of three classes with row 7 replaced, or none.
@pytest.mark.parametrize(
    "objective, y_row7, yv_row7, message, advice",
    [
        ("softmax", None, None, "update_one_iter: the label at row index 3 is 3; " + CLASSES_RULE,
         [("objective.n_classes", "4")]),
        ("softmax", None, 3, "eval_set: the label at row index 7 is 3; " + CLASSES_RULE,
         [("objective.n_classes", "4")]),
        ("poisson", -1, None, "poisson objective requires non-negative labels: the label at row index 7 is -1", None),
        ("poisson", float("nan"), None,
         "poisson objective requires non-negative labels: the label at row index 7 is nan", None),
    ],
)
def test_label_messages_say_what_to_do(binary_table, objective, y_row7, yv_row7, message, advice):
    X, _ = binary_table
    y = (np.arange(len(X)) % (4 if y_row7 is None else 3)).astype(np.float32)
    if y_row7 is not None:
        y[7] = y_row7
    eval_set = None
    if yv_row7 is not None:
        yv = y[:50] % 3
        yv[7] = yv_row7
        eval_set = (X[:50], yv)
    params = [("dispatch.objective_name", objective), ("booster.n_iters", "2"), ("tree.min_data_in_leaf", "5")]
    for data in ((X, y), (tv.Dataset(X, y),)):
        with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
            tv.train(params, *data, eval_set=eval_set)
        if advice:
            assert tv.train(params + advice, *data, eval_set=eval_set).n_iters == 2


@pytest.mark.parametrize("objective", ["mse", "mae", "quantile", "huber"])
def test_rows_of_weight_zero_take_no_part(objective):
    rng = np.random.default_rng(0)
    X = rng.normal(size=(1000, 3)).astype(np.float32)
    kept = np.arange(1000) < 300
    y = np.where(kept, 10.0, 0.0).astype(np.float32)
    w = kept.astype(np.float32)
    base = [("dispatch.objective_name", objective)]
    # Long enough to fit, and twenty rounds at the default rate, where the
    # start value still shows.
    for rounds in (("booster.n_iters", "300"), ("booster.learning_rate", "0.3")), (("booster.n_iters", "20"),):
        model = tv.train(base + list(rounds), X, y, sample_weight=w)
        assert np.allclose(model.predict(X[kept]), 10.0, atol=1e-3)


def test_class_weights_train_as_repeated_rows():
    rng = np.random.default_rng(1)
    X = rng.normal(size=(4000, 4)).astype(np.float32)
    y = (rng.uniform(size=4000) < 1 / (1 + np.exp(-(X[:, 0] - 3)))).astype(np.float32)
    w = np.where(y == 1, 4.0, 1.0).astype(np.float32)
    params = [("dispatch.objective_name", "logloss"), ("booster.n_iters", "20")]
    weighted = tv.train(params, X, y, sample_weight=w).predict(X)
    rows = np.repeat(np.arange(len(y)), w.astype(int))
    repeated = tv.train(params, X[rows], y[rows]).predict(X)
    # The trees differ a little (the bins come from other rows); the start does not.
    assert abs(weighted.mean() - repeated.mean()) < 0.005
    assert np.abs(weighted - repeated).mean() < 0.03


@pytest.mark.parametrize("objective", ["mse", "logloss", "mae", "huber", "quantile", "poisson", "softmax"])
def test_whole_number_weights_start_where_the_rows_repeated_start(objective):
    rng = np.random.default_rng(2)
    X = rng.normal(size=(301, 2)).astype(np.float32)
    y = rng.integers(0, 41, size=301).astype(np.float32)
    # Rows of weight 0, 1, 2 and 4; the larger labels weigh more.
    w = (rng.integers(0, 3, size=301) * np.where(y > 20, 2, 1)).astype(np.float32)
    if objective in ("logloss", "softmax"):
        y = np.floor(y / (21 if objective == "logloss" else 14))
    rows = np.repeat(np.arange(len(y)), w.astype(int))
    # A learning rate of 0: the model predicts its start value.
    params = [("dispatch.objective_name", objective), ("booster.n_iters", "1"), ("booster.learning_rate", "0"),
              ("objective.quantile_alpha", "0.3"), ("objective.n_classes", "3")]
    weighted = tv.train(params, X, y, sample_weight=w)
    repeated = tv.train(params, X[rows], y[rows])
    predict = (lambda m: m.predict_proba(X)) if objective == "softmax" else (lambda m: m.predict(X))
    assert np.array_equal(predict(weighted), predict(repeated))
    assert not np.array_equal(predict(weighted), predict(tv.train(params, X, y)))


def scaled_weights_table():
    # 600 rows; weights drawn from U(0.2, 3), as class or exposure weights.
    rng = np.random.default_rng(7)
    X = rng.normal(size=(600, 4)).astype(np.float32)
    y = (2 * X[:, 0] + np.sin(3 * X[:, 1]) + rng.normal(scale=0.5, size=600)).astype(np.float32)
    w = rng.uniform(0.2, 3.0, size=600).astype(np.float32)
    return X, y, w


def fit_at_scale(params, X, y, w, scale, **more):
    """The model trained with every weight and the settings in hessian units
    multiplied by `scale`, and its predictions (class probabilities for
    softmax)."""
    p = params + [("tree.min_child_hess", repr(1.0 * scale)), ("tree.lambda_l2", repr(1.0 * scale))]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the notices are not what is tested here
        model = tv.train(p, X, y, sample_weight=(w * np.float32(scale)).astype(np.float32), **more)
    softmax = ("dispatch.objective_name", "softmax") in params
    return model, (model.predict_proba(X) if softmax else model.predict(X))


@pytest.mark.parametrize("grower", ["depthwise", "leafwise"])
@pytest.mark.parametrize("objective", ["mse", "logloss", "poisson", "softmax", "mae", "huber", "quantile"])
def test_weights_are_relative(objective, grower):
    # One factor on every weight, with tree.min_child_hess and tree.lambda_l2
    # scaled alike, leaves the model as it was: every bit for 2^10, up to
    # the rounding of the scaled weights for 3. Softmax has a class no row
    # has, whose start counts one row of the smallest weight.
    X, y, w = scaled_weights_table()
    labels = {"logloss": (y > 0.3).astype(np.float32), "poisson": np.floor(np.exp(y / 2)).astype(np.float32),
              "softmax": np.digitize(y, [-1.0, 1.0]).astype(np.float32)}
    params = [("dispatch.objective_name", objective), ("dispatch.grower_name", grower), ("booster.n_iters", "12"),
              ("booster.learning_rate", "0.3"), ("tree.min_data_in_leaf", "5"), ("objective.n_classes", "4"),
              ("objective.quantile_alpha", "0.3")]
    y = labels.get(objective, y)
    base = fit_at_scale(params, X, y, w, 1)[1]
    assert np.array_equal(fit_at_scale(params, X, y, w, 1024)[1], base)
    assert np.allclose(fit_at_scale(params, X, y, w, 3)[1], base, rtol=1e-5, atol=1e-5 * np.ptp(base))


@pytest.mark.parametrize("objective", ["mae", "huber", "quantile"])
def test_renewed_weights_are_relative_in_every_setting(tmp_path, objective):
    # The renewed leaves count in the training rows' unit wherever a leaf
    # is renewed: under monotone constraints (a node over all its rows),
    # with sampled rows, with DART and in a continued model. Sampled rounds
    # are checked at 2^10 only: on half the rows, two splits of this table
    # are within a rounding of each other, and GOSS draws from the rows in
    # the order its ranking of the gradients leaves them, which a rounding of
    # the scaled weights may change.
    X, y, w = scaled_weights_table()
    base = [("dispatch.objective_name", objective), ("booster.n_iters", "10"), ("booster.learning_rate", "0.3"),
            ("tree.min_data_in_leaf", "5"), ("objective.quantile_alpha", "0.7")]
    settings = {
        "monotone": [("tree.monotone_constraints", "1,-1,0,0"), ("dispatch.grower_name", "leafwise")],
        "bernoulli": [("dispatch.sampler_name", "bernoulli"), ("sampler.subsample", "0.5")],
        "goss": [("dispatch.sampler_name", "goss")],
        "dart": [("booster.dart_drop_rate", "0.3")],
    }
    for name, more in settings.items():
        base_fit = fit_at_scale(base + more, X, y, w, 1)[1]
        assert np.array_equal(base_fit, fit_at_scale(base + more, X, y, w, 1024)[1]), name
        if name not in ("bernoulli", "goss"):
            assert np.allclose(fit_at_scale(base + more, X, y, w, 3)[1], base_fit, rtol=1e-5,
                               atol=1e-5 * np.ptp(base_fit)), name
    continued = {}
    for scale in (1, 1024, 3):
        path = str(tmp_path / f"first-{scale}.tvl")
        fit_at_scale(base, X, y, w, scale)[0].save(path)
        continued[scale] = fit_at_scale([base[0], ("booster.n_iters", "5")], X, y, w, scale, init_model=path)[1]
    assert np.array_equal(continued[1], continued[1024])
    assert np.allclose(continued[3], continued[1], rtol=1e-5, atol=1e-5 * np.ptp(continued[1]))


@pytest.mark.parametrize("objective", ["mae", "huber", "quantile"])
def test_the_weighted_median_minimises_the_weighted_absolute_loss(objective):
    # A learning rate of 0: the model predicts its start value, the weighted
    # median (huber's too, and quantile's at alpha 0.5), at every scale.
    two = np.array([[0.0], [1.0]], np.float32)
    three = np.array([[0.0], [1.0], [2.0]], np.float32)
    cases = [
        (two, [0, 10], [1.4, 1.5], 10),  # the weighted absolute loss is 15 at 0 and 14 at 10
        (two, [0, 10], [0.7, 0.75], 10),
        (two, [0, 10], [2.8, 3.0], 10),
        (two, [0, 10], [14, 15], 10),
        (two, [0, 10], [1.5, 1.4], 0),
        (three, [0, 5, 10], [1.9, 1, 1], 5),  # 14.5 at 5 against 15 at 0
    ]
    params = [("dispatch.objective_name", objective), ("booster.n_iters", "1"), ("booster.learning_rate", "0"),
              ("objective.quantile_alpha", "0.5")]
    for X, y, w, median in cases:
        # Tables this small cannot split, which train says; the notices have tests of their own.
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", UserWarning)
            model = tv.train(params, X, np.array(y, np.float32), sample_weight=np.array(w, np.float32))
        assert np.array_equal(model.predict(X), np.full(len(y), median, np.float32)), w


def test_weights_that_are_all_zero_are_refused(table):
    X, y = table
    with pytest.raises(ValueError, match="update_one_iter: every weight is 0; give some rows a positive weight"):
        tv.train(BASE, X, y, sample_weight=np.zeros(len(y), np.float32))


def test_weights_whose_sum_overflows_are_refused(table):
    X, y = table
    w = np.ones(len(y), np.float32)
    w[:2] = 3e38
    with pytest.raises(ValueError, match=re.escape("update_one_iter: the weights sum to more than the largest float")):
        tv.train(BASE, X, y, sample_weight=w)


HELD_ROOT = (r"^a tree of round (\d+) cannot split: its rows' hessian sum, (\S+), is below 2 x tree\.min_child_hess "
             r"\((\S+)\), so every split would leave a child under it\. tree\.min_child_hess and tree\.lambda_l2 are "
             r"in weighted hessian units: weights that sum to far less than the row count \(normalised to sum 1, "
             r"say\) need them scaled alike$")


def held_roots(caught):
    """(round, hessian sum, min_child_hess) of each warning of a root held by
    its hessian, with the file it names."""
    found = []
    for w in caught:
        match = re.match(HELD_ROOT, str(w.message))
        if match:
            assert w.category is UserWarning and w.filename == __file__
            found.append((int(match[1]), float(match[2]), float(match[3])))
    return found


def test_a_root_its_weights_hold_back_is_warned_of(table):
    # Weights normalised to sum 1 leave every root a hessian sum below
    # 2 x tree.min_child_hess, the units it is measured in: no tree can split
    # and the model is constant. The arithmetic stays; one UserWarning at the
    # caller's line says so, naming the sum, whatever grows the trees.
    X, y = table
    w = np.full(len(y), 1 / len(y), np.float32)
    classes = np.digitize(y, [-1.0, 1.0]).astype(np.float32)
    cases = [
        ("mse", [], (X, y), {}, 1, 1.0),
        ("logloss", [("dispatch.objective_name", "logloss")], (X, (y > 0).astype(np.float32)), {}, 1, None),
        ("softmax", [("dispatch.objective_name", "softmax")], (X, classes), {}, 1, None),
        ("levelwise, goss", [("dispatch.grower_name", "levelwise"), ("dispatch.sampler_name", "goss")], (X, y), {}, 1,
         None),
        ("leafwise, bernoulli", [("dispatch.grower_name", "leafwise"), ("dispatch.sampler_name", "bernoulli"),
                                 ("sampler.subsample", "0.5")], (X, y), {}, 1, None),
        ("mae, DART", [("dispatch.objective_name", "mae"), ("booster.dart_drop_rate", "0.5")], (X, y), {}, 1, 1.0),
        ("a Dataset", [], (tv.Dataset(X, y, weight=w),), {}, 1, 1.0),
    ]
    for name, params, data, more, round_, total in cases:
        weights = {} if len(data) == 1 else {"sample_weight": w}
        with pytest.warns(UserWarning) as caught:
            model = tv.train([("booster.n_iters", "5")] + params, *data, **more, **weights)
        found = held_roots(caught)
        assert len(found) == 1, name
        assert found[0][0] == round_ and found[0][2] == 1.0, name
        assert 0 < found[0][1] < 2 and (total is None or abs(found[0][1] - total) < 1e-5), name
        assert np.ptp(model.predict(X)) == 0, name  # the constant model it was
    # A filter that turns the warning into an error ends the call there.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning, match=HELD_ROOT):
            tv.train(BASE, X, y, sample_weight=w)


def test_roots_that_can_split_or_are_held_otherwise_say_nothing(table):
    # Nothing is said where the sum allows a split: unit weights, settings
    # scaled with the weights. Nor where the fit's first trees split and its
    # later roots run short as the fit learns its rows (logloss on
    # separable rows), nor for rows with nothing to learn: logloss labels of
    # one class start at an infinite score, where every hessian is 0.
    X, y = table
    w = np.full(len(y), 1 / len(y), np.float32)
    separable = (X[:, 0] > 0).astype(np.float32)
    logloss = [("dispatch.objective_name", "logloss")]
    calls = [
        lambda: tv.train(BASE, X, y),
        lambda: tv.train(BASE, X, y, sample_weight=np.ones(len(y), np.float32)),
        lambda: tv.train(BASE + [("tree.min_child_hess", str(1 / len(y)))], X, y, sample_weight=w),
        lambda: tv.train(logloss + [("booster.n_iters", "300"), ("booster.learning_rate", "0.3")], X[:200],
                         separable[:200]),
        lambda: tv.train(logloss + [("dispatch.grower_name", "levelwise")], X, np.ones(len(y), np.float32)),
    ]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        for call in calls:
            call()


def held_by_hessian(total, cause, min_child_hess="1"):
    return (f"a tree of round 1 cannot split: its rows' hessian sum, {total}, is below 2 x tree.min_child_hess "
            f"({min_child_hess}), so every split would leave a child under it. {cause}")


BY_WEIGHTS = ("tree.min_child_hess and tree.lambda_l2 are in weighted hessian units: weights that sum to far less than "
              "the row count (normalised to sum 1, say) need them scaled alike")
BY_FEW_ROWS = ("Few rows, or classes so unbalanced that the start is sure of nearly every row, give a small sum; a "
               "smaller tree.min_child_hess lets such a root split")


def held_by_rows(rows, change="A smaller tree.min_data_in_leaf", what="a table this small"):
    return (f"a tree of round 1 cannot split: its {rows} are fewer than 2 x tree.min_data_in_leaf (20), the least a "
            f"node splits with. {change} lets {what} split")


def test_a_new_models_first_tree_held_at_its_root_is_told_why(tmp_path):
    # A new model whose first tree one gate alone holds at its root is told
    # once, with the cause that holds: the row gate of tree.min_data_in_leaf
    # (a small table, or a small sample of one), a class no row has, weights
    # that sum to far less than the row count, or else a small hessian sum of
    # unweighted rows. Nothing is said where no setting would let a tree
    # split (every feature one value, every label equal), nor for a
    # continued model, whose first round is a late round of that model.
    X, y = make_table(3, n_rows=200)
    separable = (X[:, 0] > 0).astype(np.float32)
    logloss = [("dispatch.objective_name", "logloss")]
    converged = logloss + [("booster.learning_rate", "0.3")]
    path = str(tmp_path / "converged.tvl")
    tv.train(converged + [("booster.n_iters", "100")], X, separable).save(path)
    two_positives = np.zeros(150, np.float32)
    two_positives[[3, 77]] = 1
    tiny = np.full(150, 1 / 150, np.float32)
    halves = np.full(150, 0.5, np.float32)
    scaled_alike = logloss + [("tree.min_child_hess", "0.5"), ("tree.lambda_l2", "0.5")]
    nearly_one = np.where(np.arange(150) % 2 == 1, 0.9, 1.0).astype(np.float32)
    label_on_weight_zero = np.full(150, 2.5, np.float32)
    label_on_weight_zero[:5] = 7
    tiny_but_five = tiny.copy()
    tiny_but_five[:5] = 0
    four_classes = (np.arange(150) % 4).astype(np.float32)
    x30, x60 = (np.arange(n, dtype=np.float32).reshape(-1, 1) for n in (30, 60))
    leafwise, levelwise = ([("dispatch.grower_name", g)] for g in ("leafwise", "levelwise"))
    half = [("sampler.subsample", "0.5")]
    cases = [
        ("a converged classifier continued", lambda: tv.train(converged + [("booster.n_iters", "10")], X, separable,
                                                              init_model=path), None),
        ("the same rounds in one fit", lambda: tv.train(converged + [("booster.n_iters", "110")], X, separable), None),
        ("150 rows, 2 positives", lambda: tv.train(logloss, X[:150], two_positives),
         held_by_hessian("1.9733331", BY_FEW_ROWS)),
        ("the same, unit weights", lambda: tv.train(logloss, X[:150], two_positives, sample_weight=np.ones(150)),
         held_by_hessian("1.9733331", BY_FEW_ROWS)),
        ("softmax on labels 1..3 of 4 classes",
         lambda: tv.train([("dispatch.objective_name", "softmax"), ("objective.n_classes", "4")], X[:150],
                          (np.arange(150) % 3 + 1).astype(np.float32)),
         "a tree of round 1 cannot split: no row has class 0 (objective.n_classes=4 counts classes 0 to 3), so the "
         "hessian sum of its tree's rows, 0.9867989, is below 2 x tree.min_child_hess (1) and every split would "
         "leave a child under it"),
        # Weights are blamed only where the hessian settings scaled alike
        # would let the root split.
        ("2 positives, weights 0.5 and the settings scaled alike",
         lambda: tv.train(scaled_alike, X[:150], two_positives, sample_weight=halves),
         held_by_hessian("0.98666656", BY_FEW_ROWS, "0.5")),
        ("2 positives, weights 0.5", lambda: tv.train(logloss, X[:150], two_positives, sample_weight=halves),
         held_by_hessian("0.98666656", BY_FEW_ROWS)),
        ("2 positives, weights of mean 0.95",
         lambda: tv.train(logloss, X[:150], two_positives, sample_weight=nearly_one),
         held_by_hessian("1.777263", BY_FEW_ROWS)),
        # Its tree has nothing to learn on the rows that weigh: no floor on
        # the hessian lets that root split, so none is advised.
        ("softmax, class 0 on rows of weight 0 only",
         lambda: tv.train([("dispatch.objective_name", "softmax"), ("objective.n_classes", "4")], X[:150],
                          four_classes, sample_weight=(four_classes != 0).astype(np.float32)), None),
        ("weights normalised to sum 1", lambda: tv.train([], X[:150], y[:150], sample_weight=tiny),
         held_by_hessian("1", BY_WEIGHTS)),
        ("the same, every feature one value",
         lambda: tv.train([], np.ones((150, 5), np.float32), y[:150], sample_weight=tiny), None),
        ("the same, every label equal",
         lambda: tv.train([], X[:150], np.full(150, 2.5, np.float32), sample_weight=tiny), None),
        ("the same, labels that differ on rows of weight 0 only",
         lambda: tv.train([], X[:150], label_on_weight_zero, sample_weight=tiny_but_five), None),
        ("30 rows, y = x", lambda: tv.train([], x30, x30[:, 0]), held_by_rows("30 rows")),
        ("the same, leafwise", lambda: tv.train(leafwise, x30, x30[:, 0]), held_by_rows("30 rows")),
        ("the same, levelwise", lambda: tv.train(levelwise, x30, x30[:, 0]), None),  # reads no row gate
        ("the same, one feature value", lambda: tv.train([], np.ones((30, 1), np.float32), x30[:, 0]), None),
        ("the same, one label", lambda: tv.train([], x30, np.ones(30, np.float32)), None),
        ("bernoulli at 0.5 on 60 rows", lambda: tv.train([("dispatch.sampler_name", "bernoulli")] + half, x60,
                                                         x60[:, 0]),
         held_by_rows("31 rows (sampled of 60)", "A smaller tree.min_data_in_leaf, or a larger sampler.subsample,",
                      "the root")),
        ("an ordinary fit", lambda: tv.train([], X, y), None),
    ]
    for name, call, told in cases:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            model = call()
        said = [str(w.message) for w in caught if "cannot split" in str(w.message)]
        assert said == ([] if told is None else [told]), name
        assert all(w.filename == __file__ for w in caught), name
        if told is not None and "weight" not in name:
            assert "weight" not in told, name
        if told is not None and "rows, y = x" in name:
            assert np.ptp(model.predict(x30)) == 0, name  # the constant model it was


def test_the_change_a_held_root_notice_names_lets_the_root_split():
    # A held-root notice names a change only where the root then splits:
    # each change it names, made on its own, grows a split at the root of
    # the same one-round fit and is told nothing more. Gates that hold the
    # root together are named together; a change short of that (the row
    # gate alone, or hessian settings scaled by weights that a per-child
    # floor still holds) leaves one leaf.
    X, y = make_table(3, n_rows=200)
    logloss = [("dispatch.objective_name", "logloss")]
    one_positive_side = np.r_[np.zeros(25), [1, 1, 1, 0, 0]].astype(np.float32)
    x30 = np.r_[np.zeros(25), np.ones(5)].astype(np.float32).reshape(-1, 1)
    x60 = np.r_[np.zeros(55), np.ones(5)].astype(np.float32).reshape(-1, 1)
    y60 = np.r_[np.zeros(55), [1, 1, 1, 0, 0]].astype(np.float32)
    sixtieth = np.full(60, 1 / 60, np.float32)
    two_positives = np.zeros(150, np.float32)
    two_positives[[3, 77]] = 1
    ramp = np.arange(1000, dtype=np.float32).reshape(-1, 1)
    both = held_by_rows("30 rows").replace(". A smaller tree.min_data_in_leaf lets", (
        ", and every split it could make leaves a child under tree.min_child_hess (1). A smaller "
        "tree.min_data_in_leaf and a smaller tree.min_child_hess together let"))
    fewer_rows, no_floor = [("tree.min_data_in_leaf", "1")], [("tree.min_child_hess", "0")]
    cases = [
        # name, settings, X, y, weights, notice, changes that split, changes that do not
        ("25 zeros and 5 ones", logloss, x30, one_positive_side, None, both, [fewer_rows + no_floor], [fewer_rows]),
        ("the same, leafwise", logloss + [("dispatch.grower_name", "leafwise")], x30, one_positive_side, None, both,
         [fewer_rows + no_floor], [fewer_rows]),
        ("55 zeros and 5 ones, weights 1/60", logloss, x60, y60, sixtieth,
         held_by_hessian("0.04749999", BY_FEW_ROWS), [no_floor],
         [[("tree.min_child_hess", str(1 / 60)), ("tree.lambda_l2", str(1 / 60))]]),
        ("150 rows, weights normalised to sum 1", [], X[:150], y[:150], np.full(150, 1 / 150, np.float32),
         held_by_hessian("1", BY_WEIGHTS), [[("tree.min_child_hess", str(1 / 150)), ("tree.lambda_l2", str(1 / 150))]],
         []),
        ("150 rows, 2 positives", logloss, X[:150], two_positives, None, held_by_hessian("1.9733331", BY_FEW_ROWS),
         [no_floor], []),
        ("30 rows, y = x", [], ramp[:30], ramp[:30, 0], None, held_by_rows("30 rows"), [fewer_rows], []),
        ("bernoulli, 23 rows of 1000", [("dispatch.sampler_name", "bernoulli"), ("sampler.subsample", "0.024")], ramp,
         ramp[:, 0], None,
         held_by_rows("23 rows (sampled of 1000)",
                      "A smaller tree.min_data_in_leaf, or a larger sampler.subsample,", "the root"),
         [fewer_rows, [("sampler.subsample", "1")]], []),
        ("goss, 30 rows of 100", [("dispatch.sampler_name", "goss")], ramp[:100], ramp[:100, 0], None,
         held_by_rows("30 rows (sampled of 100)",
                      "A smaller tree.min_data_in_leaf, or a larger sampler.top_rate,", "the root"),
         [fewer_rows, [("sampler.top_rate", "0.9")]], []),
        ("softmax on 30 rows", [("dispatch.objective_name", "softmax")], ramp[:30], ramp[:30, 0] % 3, None,
         held_by_rows("30 rows"), [fewer_rows], []),
    ]

    def fit(params, X_, y_, w):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            model = tv.train([("booster.n_iters", "1")] + params, X_, y_, sample_weight=w)
        said = [str(m.message) for m in caught if "cannot split" in str(m.message)]
        return said, model.feature_importance("split").sum() > 0

    for name, params, X_, y_, w, notice, enough, short in cases:
        assert fit(params, X_, y_, w) == ([notice], False), name
        for change in enough:
            assert fit(params + change, X_, y_, w) == ([], True), (name, change)
        for change in short:
            assert fit(params + change, X_, y_, w) == ([], False), (name, change)


@pytest.mark.parametrize("grower", ["depthwise", "leafwise", "levelwise"])
def test_without_l2_children_without_rows_are_refused(grower):
    # Feature 1's top value bin and the missing bin hold no rows: at its last
    # candidate with missing values on the right the child has H = 0 and a
    # gradient that is only a rounding residue. With lambda_l2 = 0 it must be
    # refused as a tiny min_child_hess refuses it, not score residue^2 / 0.
    X = np.array([[2, 1], [2, 2], [2, 0], [1, 1], [0, 1], [1, 2], [1, 0]], np.float32)
    y = np.array([-1.6, 0.2, 0.2, 1.6, 0.3, 0.5, -1.5], np.float32)
    params = [("booster.n_iters", "1"), ("booster.learning_rate", "1"), ("tree.lambda_l2", "0"),
              ("tree.min_data_in_leaf", "0"), ("tree.max_depth", "2"), ("dispatch.grower_name", grower)]
    floorless = tv.train(params + [("tree.min_child_hess", "0")], X, y)
    tiny = tv.train(params + [("tree.min_child_hess", "1e-9")], X, y)
    assert floorless.dump() == tiny.dump()
    assert np.array_equal(floorless.predict(X), tiny.predict(X))
    assert len(np.unique(floorless.predict(X))) == 4  # a full depth-2 tree
    assert np.isfinite(floorless.feature_importance("gain")).all()


def test_levelwise_depths_a_model_file_cannot_hold_are_refused_first(table):
    X, y = table
    message = "^tree.max_depth: the levelwise growers grow at most 31 levels, the most a model file holds \\(got 32\\)$"
    params = [("dispatch.grower_name", "levelwise"), ("tree.max_depth", "32")]
    with pytest.raises(RuntimeError, match=message):
        tv.train(params, None, None)  # before the arrays are looked at
    with pytest.raises(RuntimeError, match=message):
        tv.train(params, tv.Dataset(X, y))
    assert tv.train([("tree.max_depth", "32"), ("booster.n_iters", "1")], X, y).n_iters == 1


def test_trainings_with_other_bin_counts_keep_memory_within_one_training():
    # Every max_bin gives histogram blocks of other sizes. The blocks of sizes
    # the last trees did not take are freed, so a series of such trainings
    # grows the resident size by less than the first training took (before,
    # the blocks of every size stayed for the life of the process).
    code = (
        "import numpy as np, _tavrel as tv\n"
        "def rss():\n"
        "    with open('/proc/self/status') as f:\n"
        "        return next(int(line.split()[1]) for line in f if line.startswith('VmRSS:'))\n"
        "rng = np.random.default_rng(0)\n"
        "X = rng.normal(size=(2000, 200)).astype(np.float32)\n"
        "y = rng.normal(size=2000).astype(np.float32)\n"
        "params = [('tree.max_depth', '8'), ('tree.min_data_in_leaf', '1'), ('booster.n_iters', '2'),\n"
        "          ('parallel.n_threads', '1')]\n"
        "start = rss()\n"
        "for _ in range(3):\n"
        "    tv.train(params + [('bin_mapper.max_bin', '255')], X, y)\n"
        "same = rss()\n"
        "for max_bin in range(100, 120):\n"
        "    tv.train(params + [('bin_mapper.max_bin', str(max_bin))], X, y)\n"
        "print(same - start, rss() - same)\n"
    )
    done = subprocess.run(python_command(code), capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    first, others = map(int, done.stdout.split())
    assert others < first, f"{others} KiB more after other bin counts, {first} KiB for the first training"


def test_another_thread_runs_while_training():
    X, y = make_table(11, n_rows=20000, n_features=10)
    params = [("booster.n_iters", "40"), ("parallel.n_threads", "1")]
    assert ticks_during(lambda: tv.train(params, X, y, eval_set=(X[:2000], y[:2000]))) >= 3


def raise_interrupt_in(seconds):
    """SIGINT as Ctrl-C raises it, from another thread, with Python's handler
    also where the test run ignores SIGINT (nohup, a background job)."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    timer = threading.Timer(seconds, _thread.interrupt_main)
    timer.start()

    def restore():
        timer.cancel()
        signal.signal(signal.SIGINT, previous)

    return restore


def alarm_in(seconds):
    """A real signal to the process, whose Python handler raises."""
    previous = signal.signal(signal.SIGALRM, signal.default_int_handler)
    signal.setitimer(signal.ITIMER_REAL, seconds)

    def restore():
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)

    return restore


@pytest.mark.parametrize("interrupt", [raise_interrupt_in, alarm_in], ids=["interrupt_main", "setitimer"])
@pytest.mark.parametrize("overload", ["arrays", "dataset"])
def test_a_signal_stops_training_between_rounds(interrupt, overload):
    X, y = make_table(14, n_rows=200)
    ds = tv.Dataset(X, y)
    # Half a minute of rounds or more, stopped after a fraction of a second.
    endless = [("booster.n_iters", "1000000"), ("tree.max_depth", "2"), ("parallel.n_threads", "1")]
    short = BASE + [("parallel.n_threads", "1")]
    expected = tv.train(short, ds, eval_set=(X, y))

    def train(params):
        return tv.train(params, ds, eval_set=(X, y)) if overload == "dataset" else tv.train(params, X, y)

    start = time.perf_counter()
    stop = interrupt(0.2)
    try:
        with pytest.raises(KeyboardInterrupt):
            train(endless)
    finally:
        stop()
    assert time.perf_counter() - start < 5.0
    # Nothing of the stopped fit remains: the same training gives the same model.
    again = tv.train(short, ds, eval_set=(X, y))
    assert again.dump() == expected.dump() and again.eval_history == expected.eval_history
    assert train(short).dump() == expected.dump()


def test_a_signal_stops_training_in_a_child_forked_from_another_thread():
    # The child's main thread, the one that handles signals, is the thread
    # that forked. A child that never notices the signal ends at its CPU limit.
    code = (
        "import os, resource, signal, threading\n"
        "import _tavrel as tv\n"
        "from conftest import make_table\n"
        "X, y = make_table(14, n_rows=200)\n"
        "endless = [('booster.n_iters', '1000000'), ('tree.max_depth', '2'), ('parallel.n_threads', '1')]\n"
        "def fork_and_train():\n"
        "    pid = os.fork()\n"
        "    if pid == 0:\n"
        "        resource.setrlimit(resource.RLIMIT_CPU, (20, 20))\n"
        "        signal.signal(signal.SIGALRM, signal.default_int_handler)\n"
        "        signal.setitimer(signal.ITIMER_REAL, 0.2)\n"
        "        try:\n"
        "            tv.train(endless, X, y)\n"
        "        except KeyboardInterrupt:\n"
        "            os._exit(0)\n"
        "        os._exit(3)\n"
        "    print(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))\n"
        "thread = threading.Thread(target=fork_and_train)\n"
        "thread.start()\n"
        "thread.join()\n"
    )
    done = subprocess.run(python_command(code), capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stdout) == (0, "0\n"), done.stderr


def test_concurrent_trainings_on_one_dataset(table):
    X, y = table
    ds = tv.Dataset(X, y)
    expected = tv.train(BASE, ds).dump()
    results = [None] * 4

    def work(i):
        results[i] = tv.train(BASE, ds).dump()

    threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [expected] * 4



def test_a_process_forked_after_training_trains_and_predicts():
    # The child inherits the OpenMP runtime's record of the parent's thread
    # team, whose threads it does not have.
    done = subprocess.run(python_command(
        "import multiprocessing, os\n"
        "import numpy as np, _tavrel as tv\n"
        "from conftest import make_table\n"
        "X, y = make_table(0, n_rows=20000)\n"
        "params = [('parallel.n_threads', '4'), ('booster.n_iters', '5')]\n"
        "model = tv.train(params, X, y)\n"
        "pid = os.fork()\n"
        "if pid == 0:\n"
        "    again = tv.train(params, X, y)\n"
        "    same = again.dump() == model.dump() and np.array_equal(again.predict(X), model.predict(X))\n"
        "    os._exit(0 if same else 3)\n"
        "print(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))\n"
        "def predict(part):\n"
        "    return model.predict(part)\n"
        "with multiprocessing.get_context('fork').Pool(2) as pool:\n"
        "    parts = pool.map(predict, np.array_split(X, 4))\n"
        "print(np.array_equal(np.concatenate(parts), model.predict(X)))\n"
    ), capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stdout.split()) == (0, ["0", "True"]), done.stderr


def test_exit_while_a_daemon_thread_trains():
    # The interpreter finalizes and exit() destroys the statics while the fit
    # goes on without the lock; the process must still end normally.
    code = (
        "import threading, time\n"
        "import _tavrel as tv\n"
        "from conftest import make_table\n"
        "X, y = make_table(0, n_rows=200)\n"
        "params = [('booster.n_iters', '1000000'), ('parallel.n_threads', sys.argv[2])]\n"
        "threading.Thread(target=tv.train, args=(params, X, y), daemon=True).start()\n"
        "time.sleep(float(sys.argv[1]))\n"
    )
    runs = [subprocess.Popen(python_command(code, delay, i % 2 + 1), stderr=subprocess.PIPE, text=True)
            for i, delay in enumerate((0.2, 0.4, 0.6, 0.8, 1.0, 1.2, 1.5))]
    for run in runs:
        _, err = run.communicate(timeout=60)
        assert run.returncode == 0, f"{run.args[3:]}: {err}"


# Each call loops in a daemon thread of its own; every one releases the lock
# while it computes and takes it back when it returns or raises.
DAEMON_CALLS = {
    "predict": "model.predict(X)",
    "predict_proba": "model.predict_proba(X)",
    "staged_predict": "model.staged_predict(X)",
    "predict_leaf": "model.predict_leaf(X)",
    "pred_contribs": "model.pred_contribs(X)",
    "Dataset": "tv.Dataset(X, y)",
    "train": "tv.train(ONE_THREAD, X, y)",
    "train on a Dataset": "tv.train(ONE_THREAD, dataset)",
    "train that raises": "diverges()",
    "save": "model.save('/dev/null')",
}


@pytest.mark.parametrize("names", [["predict"], list(DAEMON_CALLS)], ids=["predict", "every entry point"])
def test_exit_while_daemon_threads_call_into_the_module(names):
    # The interpreter ends a daemon thread that asks for the lock once
    # finalization began; that must neither abort the process nor make the
    # binding library report the objects such threads still hold as leaked.
    code = (
        "import threading, time\n"
        "import _tavrel as tv\n"
        "from conftest import make_table\n"
        "X, y = make_table(0, n_rows=500, task='binary')\n"
        "ONE_THREAD = [('booster.n_iters', '5'), ('parallel.n_threads', '1')]\n"
        "model = tv.train([('booster.n_iters', '20'), ('dispatch.objective_name', 'logloss')], X, y)\n"
        "dataset = tv.Dataset(X, y)\n"
        "def diverges():\n"
        "    try:\n"
        "        tv.train(ONE_THREAD + [('booster.learning_rate', '3e38')], X, y)\n"
        "    except RuntimeError:\n"
        "        pass\n"
        "def loop(call):\n"
        "    while True:\n"
        "        eval(call)\n"
        "for call in sys.argv[1:]:\n"
        "    threading.Thread(target=loop, args=(call,), daemon=True).start()\n"
        "time.sleep(0.3)\n"
    )
    calls = [DAEMON_CALLS[name] for name in names]
    runs = [subprocess.Popen(python_command(code, *calls), stderr=subprocess.PIPE, text=True) for _ in range(5)]
    for run in runs:
        _, err = run.communicate(timeout=120)
        assert (run.returncode, err) == (0, "")


# Calls that run Python code inside the module: numpy's conversion of arrays
# to float32, which lets the lock go while it copies and takes it back when
# done, and the caller's own code (a path object, a warning's display, the
# repr of a refused item, the __float__ of an array's object that numpy
# converts, a sequence class's __len__ and __getitem__ for params or
# eval_set, an int argument's or bin_edges column's __index__, an array's
# __dlpack__ written in Python as torch's and jax's are, the iterator of a
# masked array of objects whose elements are checked), here each sleeping a
# little. A thread may be ended there, inside the call.
PYTHON_CODE_INSIDE = {
    "predict on float64 rows": "model.predict(X64)",
    "predict on a column slice": "model.predict(wide[:, ::4])",
    "Dataset from float64": "tv.Dataset(X64, y64)",
    "train on float64 rows": "tv.train(ONE_THREAD, X64, y64)",
    "a float64 eval_set": "tv.train(ONE_THREAD, X[:200], y[:200], eval_set=(X64, y64))",
    "a path object": "tv.load(Napping())",
    "a warning's display": "tv.train(ONE_THREAD, X[:200], y[:200], sample_weight=np.full(200, 1e-6, np.float32))",
    "a refused item's repr": "refused([Napping()])",
    "predict on objects a float subclass converts": "model.predict(objects)",
    "params as a sequence class": "tv.train(NappingSequence([NappingSequence(ONE_THREAD[0])]), X[:200], y[:200])",
    "an eval_set as a sequence class": "tv.train(ONE_THREAD, X[:200], y[:200], eval_set=NappingSequence([X, y]))",
    "an int argument's __index__": "model.predict(X[:200], NappingIndex())",
    "a bin_edges column's __index__": "tv.Dataset(X[:200], y[:200], bin_edges={NappingIndex(): np.zeros(1, np.float32)})",
    "predict on an array whose __dlpack__ is Python code": "model.predict(NappingExport(X[:2000]))",
    "train on y whose __dlpack__ is Python code": "tv.train(ONE_THREAD, X[:200], NappingExport(y[:200]))",
    "an eval_set whose __dlpack__ is Python code":
        "tv.train(ONE_THREAD, X[:200], y[:200], eval_set=(NappingExport(X[:200]), y[:200]))",
    "Dataset from an array whose __dlpack__ is Python code": "tv.Dataset(NappingExport(X[:2000]), y[:2000])",
    "predict on a masked array of objects": "model.predict(masked)",
    "train on a masked array of objects": "tv.train(ONE_THREAD, masked, y[:200])",
}


@pytest.mark.parametrize("name", list(PYTHON_CODE_INSIDE))
def test_exit_while_a_daemon_thread_runs_python_code_inside_a_call(tmp_path, name):
    # A second daemon thread keeps asking for the lock, so that the first
    # one waits for it inside the call; the interpreter's end then often
    # meets it there. Several runs, since where it meets it is chance.
    path = tmp_path / "m.tvl"
    code = (
        "import threading, time, warnings\n"
        "import numpy as np\n"
        "import _tavrel as tv\n"
        "from conftest import make_table\n"
        "X, y = make_table(0, n_rows=20000)\n"
        "X64, y64 = X.astype(np.float64), y.astype(np.float64)\n"
        "wide = np.hstack([X] * 4)\n"
        "ONE_THREAD = [('booster.n_iters', '2'), ('parallel.n_threads', '1')]\n"
        "model = tv.train([('booster.n_iters', '50')], X[:2000], y[:2000])\n"
        "class Napping:\n"
        "    def __fspath__(self):\n"
        "        time.sleep(0.001)\n"
        "        return sys.argv[2]\n"
        "    def __repr__(self):\n"
        "        time.sleep(0.001)\n"
        "        return 'Napping()'\n"
        "class NappingFloat(float):\n"
        "    def __float__(self):\n"
        "        time.sleep(0.001)\n"
        "        return float.__float__(self)\n"
        "objects = X[:2000].astype(object)\n"
        "objects[::100, 0] = [NappingFloat(v) for v in X[:2000:100, 0]]\n"
        "class NappingSequence:\n"
        "    def __init__(self, items):\n"
        "        self.items = items\n"
        "    def __len__(self):\n"
        "        time.sleep(0.001)\n"
        "        return len(self.items)\n"
        "    def __getitem__(self, i):\n"
        "        time.sleep(0.001)\n"
        "        return self.items[i]\n"
        "class NappingIndex:\n"
        "    def __index__(self):\n"
        "        time.sleep(0.001)\n"
        "        return 1\n"
        "class NappingExport:\n"
        "    def __init__(self, values):\n"
        "        self.values = values\n"
        "    def __dlpack__(self, stream=None, max_version=None, **kwargs):\n"
        "        time.sleep(0.001)\n"
        "        return self.values.__dlpack__()\n"
        "masked = np.ma.masked_array(X[:200].astype(object))\n"
        "warnings.simplefilter('always')\n"
        "warnings.showwarning = lambda *args, **kwargs: time.sleep(0.001)\n"
        "def refused(params):\n"
        "    try:\n"
        "        tv.train(params, X, y)\n"
        "    except TypeError:\n"
        "        pass\n"
        "def loop(call):\n"
        "    while True:\n"
        "        eval(call)\n"
        "threading.Thread(target=loop, args=(sys.argv[1],), daemon=True).start()\n"
        "threading.Thread(target=lambda: [sum(range(1000)) for _ in iter(int, 1)], daemon=True).start()\n"
        "time.sleep(0.5)\n"
    )
    tv.train([("booster.n_iters", "2")], *make_table(0, n_rows=200)).save(str(path))
    runs = [subprocess.Popen(python_command(code, PYTHON_CODE_INSIDE[name], path), stderr=subprocess.PIPE, text=True)
            for _ in range(12)]
    for run in runs:
        _, err = run.communicate(timeout=120)
        assert (run.returncode, err) == (0, "")


# What the process runs and holds when it exits, after training `model`, and
# whether the binding library's leak report shows a Model.
LEAK_NEIGHBOURS = {
    "no other thread, one reference too many": ("ctypes.pythonapi.Py_IncRef(ctypes.py_object(model))\n", True),
    "a daemon thread asleep with the model": (
        "threading.Thread(target=lambda m: time.sleep(60), args=(model,), daemon=True).start()\n",
        False,
    ),
    "a daemon worker waiting in queue.get() with the model": (
        "work = queue.Queue()\n"
        "def serve(m):\n"
        "    while True:\n"
        "        work.get()\n"
        "threading.Thread(target=serve, args=(model,), daemon=True).start()\n",
        False,
    ),
    # A thread alive at exit may hold anything, so it silences the report
    # even for a reference really lost.
    "a daemon thread inside a fit, one reference too many": (
        "ctypes.pythonapi.Py_IncRef(ctypes.py_object(model))\n"
        "threading.Thread(target=tv.train, args=([('booster.n_iters', '1000000')], X, y), daemon=True).start()\n"
        "time.sleep(0.3)\n",
        False,
    ),
    # The child of a fork has only the forking thread: alone, it keeps the
    # report; forked beside other threads, it has lost what their frames
    # held (the model a thread predicts with), which is no counting fault.
    "a child forked alone, one reference too many": (
        "ctypes.pythonapi.Py_IncRef(ctypes.py_object(model))\n"
        "if os.fork() != 0:\n"
        "    os._exit(os.waitstatus_to_exitcode(os.wait()[1]))\n",
        True,
    ),
    "a child forked beside a fit, one reference too many": (
        "ctypes.pythonapi.Py_IncRef(ctypes.py_object(model))\n"
        "threading.Thread(target=tv.train, args=([('booster.n_iters', '1000000')], X, y), daemon=True).start()\n"
        "time.sleep(0.3)\n"
        "if os.fork() != 0:\n"
        "    os._exit(os.waitstatus_to_exitcode(os.wait()[1]))\n",
        False,
    ),
    "a child forked beside a thread predicting with the model": (
        "threading.Thread(target=lambda: [model.predict(X) for _ in iter(int, 1)], daemon=True).start()\n"
        "time.sleep(0.3)\n"
        "if os.fork() != 0:\n"
        "    os._exit(os.waitstatus_to_exitcode(os.wait()[1]))\n",
        False,
    ),
    "a child forked beside a thread asleep with the model": (
        "threading.Thread(target=lambda m: time.sleep(60), args=(model,), daemon=True).start()\n"
        "if os.fork() != 0:\n"
        "    os._exit(os.waitstatus_to_exitcode(os.wait()[1]))\n",
        False,
    ),
}


@pytest.mark.parametrize("neighbour", list(LEAK_NEIGHBOURS))
def test_leak_report_at_exit(neighbour):
    # A thread still alive at exit keeps what its frames hold for good,
    # which is no counting fault; a process whose main thread is alone at
    # exit keeps the report.
    setup, reported = LEAK_NEIGHBOURS[neighbour]
    code = (
        "import ctypes, os, queue, threading, time\n"
        "import _tavrel as tv\n"
        "from conftest import make_table\n"
        "X, y = make_table(0, n_rows=200)\n"
        "model = tv.train([('booster.n_iters', '2')], X, y)\n" + setup
    )
    done = subprocess.run(python_command(code), capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert ('leaked instance' in done.stderr and '"_tavrel.Model"' in done.stderr) == reported, done.stderr


def test_a_fit_that_returns_while_the_interpreter_finalizes():
    # The fit's thread takes the lock back after finalization began, while
    # module teardown waits; the finalizing thread itself still gets the lock
    # back from a call then.
    code = (
        "import threading, time\n"
        "import _tavrel as tv\n"
        "from conftest import make_table\n"
        "X, y = make_table(0, n_rows=20000, n_features=8)\n"
        "params = [('booster.n_iters', '40'), ('parallel.n_threads', '1')]\n"
        "class Teardown:\n"
        "    def __init__(self, fit):\n"
        "        self.clock = time.pthread_getcpuclockid(fit.ident)\n"
        "        self.Dataset, self.X, self.y = tv.Dataset, X, y\n"
        "        self.gettime, self.sleep, self.print = time.clock_gettime, time.sleep, print\n"
        "    def __del__(self):\n"
        "        # Runs once finalization began: waits while the fit computes.\n"
        "        used, last = self.gettime(self.clock), -1.0\n"
        "        for _ in range(240):\n"
        "            if used == last:\n"
        "                break\n"
        "            self.sleep(0.25)\n"
        "            used, last = self.gettime(self.clock), used\n"
        "        self.print(self.Dataset(self.X, self.y).n_rows)\n"
        "fit = threading.Thread(target=tv.train, args=(params, X, y), daemon=True)\n"
        "fit.start()\n"
        "keep = Teardown(fit)\n"
        "time.sleep(0.05)\n"
    )
    runs = [subprocess.Popen(python_command(code), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            for _ in range(5)]
    for run in runs:
        out, err = run.communicate(timeout=120)
        assert (run.returncode, out, err) == (0, "20000\n", "")


def test_a_model_of_0_rounds_predicts_its_start_value(cli):
    # booster.n_iters=0 makes a model of its start value, taken from the
    # training rows and weights as a first round takes it: it predicts what
    # one round at learning rate 0 predicts (the mean, the log-odds, a
    # weighted median, the class frequencies), whatever asks, and keeps it
    # through a file. A continued model asked for 0 rounds keeps what it has,
    # and a model of 0 rounds continued trains as one fit would.
    X, y = make_table(5, n_rows=300)
    y = (y * 3 + 100).astype(np.float32)
    w = np.linspace(0.5, 3.0, len(y)).astype(np.float32)
    above = (y > np.median(y)).astype(np.float32)
    counts = np.round(np.abs(y - 100)).astype(np.float32)
    classes = np.digitize(y, [98.0, 103.0]).astype(np.float32)
    cases = [
        ("mse", [], y), ("logloss", [("dispatch.objective_name", "logloss")], above),
        ("poisson", [("dispatch.objective_name", "poisson")], counts), ("mae", [("dispatch.objective_name", "mae")], y),
        ("huber", [("dispatch.objective_name", "huber")], y),
        ("quantile", [("dispatch.objective_name", "quantile"), ("objective.quantile_alpha", "0.8")], y),
        ("softmax", [("dispatch.objective_name", "softmax")], classes),
        ("leafwise, goss", [("dispatch.grower_name", "leafwise"), ("dispatch.sampler_name", "goss")], y),
    ]
    for name, params, labels in cases:
        for weights in (None, w):
            at_rate_0 = tv.train(params + [("booster.n_iters", "1"), ("booster.learning_rate", "0")], X, labels,
                                 sample_weight=weights)
            model = tv.train(params + [("booster.n_iters", "0")], X, labels, sample_weight=weights)
            assert model.n_iters == 0, name
            start = at_rate_0.predict(X[:1])
            assert np.array_equal(model.predict(X), np.repeat(start, len(X))), name
            assert np.array_equal(model.pred_contribs(X[:4]), at_rate_0.pred_contribs(X[:4])), name
            if name == "softmax":
                assert np.array_equal(model.predict_proba(X[:4]), at_rate_0.predict_proba(X[:4])), name
            elif name == "mse" and weights is None:
                assert abs(start[0] - y.mean()) < 1e-3 * abs(y.mean())
            path = cli.path(f"zero_{name}.tvl")
            model.save(path)
            assert np.array_equal(tv.load(path).predict(X), model.predict(X)), name
            # Continued for 0 rounds, on other rows, it keeps its start...
            kept = tv.train(params + [("booster.n_iters", "0")], X[:50], labels[:50] * 0 + labels[0], init_model=path)
            assert np.array_equal(kept.predict(X), model.predict(X)), name
            # ...and for more, it trains as one fit of those rounds.
            more = [("booster.n_iters", "3")]
            assert np.array_equal(tv.train(params + more, X, labels, sample_weight=weights, init_model=path).predict(X),
                                  tv.train(params + more, X, labels, sample_weight=weights).predict(X)), name
    # A trained model continued for 0 rounds keeps its trees and its start.
    path = cli.path("trained.tvl")
    tv.train(BASE, X, y).save(path)
    again = BASE + [("booster.n_iters", "0")]
    assert np.array_equal(tv.train(again, X[:40], y[:40] - 50, init_model=path).predict(X),
                          tv.load(path).predict(X))
    # The command makes the same model of 0 rounds.
    csv = cli.write_csv("train.csv", X, y)
    made = cli.path("made.tvl")
    cli.run("fit", "--set", f"data.train={csv}", "--set", "booster.n_iters=0", "--model-out", made)
    assert np.array_equal(tv.load(made).predict(X), tv.train([("booster.n_iters", "0")], X, y).predict(X))
    assert cli.run("importance", "--model", made).count(" 0\n") == X.shape[1]
    assert cli.run("dump", "--model", made) == tv.load(made).dump() == ""  # no trees
    rmse = cli.run("eval", "--model", made, "--set", f"data.test={csv}").split()[0]
    assert rmse.startswith("rmse=") and abs(float(rmse[5:]) - y.std()) < 1e-5 * y.std()
