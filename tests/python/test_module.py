"""The module as Python sees it: registered names in order, their signatures
and docstrings, argument conversion and the module functions."""

import collections.abc
import errno
import os
import pickle
import re
import shutil
import subprocess
import sys
import warnings
import weakref

import numpy as np
import pytest

import _tavrel as tv
from conftest import make_table, python_command

PARAMS = "params: collections.abc.Sequence[tuple[str, str]]"
EVAL_SET = "eval_set: tuple[numpy.ndarray, numpy.ndarray] | None = None"  # any arrays of real numbers
PATH = "str | os.PathLike"

PREDICT_LEAF_DOC = (
    "(n_rows, n_trees): the leaf each row lands in, one column per tree. Width-1 objectives have one tree per "
    "round, so the columns are the boosting rounds in order. Softmax models grow one tree per class per round and "
    "the columns stay in that order, so column t is round t // n_classes, class t % n_classes."
)
EVAL_HISTORY_DOC = (
    "Per-round valid loss from fit (objective's own eval metric); empty without an eval set, after load(), and "
    "for a DART fit (booster.dart_drop_rate above 0): each DART round rescales the trees it drops, which changes "
    "the validation scores of the earlier rounds, so they cannot be carried from round to round (nor can such a fit "
    "stop early). Indexed by absolute model round: after an init_model warm start the pre-existing rounds appear as "
    "NaN placeholders."
)
DATASET_DOC = (
    "A pre-binned dataset. Bins X once at construction and is reused across train(params, dataset) calls "
    "(hyperparameter search / CV), skipping the per-fit bin pass. All bin_mapper settings "
    "(max_bin/n_samples/seed/min_data_in_bin) are fixed here. `bin_edges` maps a column index to its explicit "
    "interior cut points (strictly increasing float32 array; k edges give k+1 bins); listed columns skip quantile "
    "fitting and the edges travel inside the model artifact, so predict/save/load work on raw values with no "
    "external transform. `device=\"cuda\"` bins on the GPU and keeps the matrix resident there, so every cuda_* "
    "fit adopts it with no upload (a sweep uploads once, not once per fit); it raises without a CUDA build and a "
    "visible device, and a later parallel.device_id that disagrees with `device_id` raises rather than migrating. "
    "A device-binned Dataset handed to a CPU grower materializes host bins once, on first use. `device` defaults "
    "to where X already is: pass a device-resident X (any CUDA array supporting DLPack, such as a cupy or torch "
    "array) and it is binned on the GPU in place, with no host round trip; y and weight may be device-resident "
    "too and are downloaded once, because tavrel keeps labels on the host. `n_threads` sizes the binning pass "
    "(0 = auto), the way parallel.n_threads sizes a fit."
)
TRAIN_DATASET_DOC = (
    "Train on a prebuilt Dataset, reusing its binning across calls. bin_mapper.* overrides are rejected (binning "
    "is fixed by the Dataset). `eval_set=(Xv, yv)` is binned per call with the Dataset's mappers and enables "
    "per-iter eval and early stopping."
)
TRAIN_ARRAYS_DOC = (
    "Train a booster on the rows of X (real numbers, converted to float32 row-major as needed). `params` is a "
    "list of (dotted-key, value-string) config overrides, e.g. ('tree.max_depth', '8'). `config` is a TOML file "
    "path used as the base config; params override it (the CLI's -c + --set ordering). `sample_weight` is an "
    "optional per-row weight vector (scales each row's gradient and hessian). X, y and sample_weight may instead be CUDA arrays supporting "
    "DLPack (cupy, torch, jax): X is then binned on the GPU in place, with no host round trip, and y and the "
    "weights are downloaded once. `eval_set` stays host-side, because the per-iteration eval predicts on the "
    "host."
)

ROWS = "X: numpy.ndarray"  # any array of real numbers, converted as needed
PREDICT_DOC = (
    "The predictions for the rows of X (a 2-D array of real numbers, converted to float32 row-major as needed), "
    "one per row, after the objective's inverse link: a probability for logloss, a class id for softmax. "
    "num_iteration=0, or a value above the rounds held, uses every round; otherwise the first num_iteration rounds."
)
PREDICT_PROBA_DOC = (
    "Class probabilities for the rows of X, from every round: (n_rows, n_classes) for softmax; for binary "
    "logloss one column, shape (n_rows,), the positive class's probability. Other objectives raise ValueError."
)
STAGED_PREDICT_DOC = (
    "(n_iters, n_rows): row t holds predict(X, num_iteration=t + 1), the predictions after each round in turn."
)
PRED_CONTRIBS_DOC = (
    "Each feature's contribution (TreeSHAP) to each row's raw score, the score before the inverse link: "
    "(n_rows, n_cols + 1), the bias last, or (n_rows, n_classes, n_cols + 1) for softmax, with n_cols X's "
    "columns. A row's values add up to its raw score."
)
FEATURE_IMPORTANCE_DOC = (
    "One value per feature of the model, over every split of every tree: the sum of the splits' gains "
    "(type='gain') or their count (type='split')."
)
DUMP_DOC = (
    "The trees as text, one block per tree: each split (feature, threshold, where NaN goes, gain, cover) with "
    "its two children indented below it, down to the leaf values."
)
SAVE_DOC = (
    "Write the model file to `path`, replacing what is there whole (load() reads it back). A failed save leaves an "
    "old file as it was."
)

# Model methods, in registration order: (name, signature, docstring).
MODEL_METHODS = [
    ("predict", f"predict(self, {ROWS}, num_iteration: int = 0) -> numpy.ndarray[dtype=float32]", PREDICT_DOC),
    ("predict_proba", f"predict_proba(self, {ROWS}) -> numpy.ndarray[dtype=float64]", PREDICT_PROBA_DOC),
    ("staged_predict", f"staged_predict(self, {ROWS}) -> numpy.ndarray[dtype=float32]", STAGED_PREDICT_DOC),
    ("predict_leaf", f"predict_leaf(self, {ROWS}) -> numpy.ndarray[dtype=uint32]", PREDICT_LEAF_DOC),
    ("dump", "dump(self) -> str", DUMP_DOC),
    ("pred_contribs", f"pred_contribs(self, {ROWS}) -> numpy.ndarray[dtype=float64]", PRED_CONTRIBS_DOC),
    (
        "feature_importance",
        "feature_importance(self, type: str = 'gain') -> numpy.ndarray[dtype=float64]",
        FEATURE_IMPORTANCE_DOC,
    ),
    ("save", "save(self, path: str | os.PathLike) -> None", SAVE_DOC),
]
# Read-only properties, in registration order: (name, value type, docstring).
MODEL_PROPERTIES = [
    ("n_iters", "int", "The boosting rounds the model holds (a softmax round grows one tree per class)."),
    ("eval_history", "list[float]", EVAL_HISTORY_DOC),
    ("config_toml", "str", "The settings the model was trained with, as the TOML text of a configuration file."),
    ("objective_name", "str", "The objective this model was trained with (e.g. mse, logloss, softmax)."),
    ("n_classes", "int", "Class count for softmax models; 0 for every other objective (including binary logloss)."),
]
DATASET_INIT = (
    "__init__(self, X: object | None, y: object | None, weight: object | None = None, max_bin: int = 255, "
    "n_samples: int = 200000, seed: int = 0, min_data_in_bin: int = 1, "
    "bin_edges: collections.abc.Mapping[int, numpy.ndarray] | None = None, device: str | None = None, "
    "device_id: int = 0, n_threads: int = 0) -> None"
)
DATASET_PROPERTIES = [
    ("device", "str", 'Where the binned columns live: "cuda" for a device-binned dataset, "cpu" otherwise.'),
    ("n_rows", "int", "The rows binned."),
    ("n_features", "int", "The features (columns of X) binned."),
]
DATASET_INIT_DOC = (
    "Bin the rows of X (real numbers) with their labels y and optional per-row weights; see the class for the "
    "settings."
)
TRAIN_ON_DATASET = (
    f"train({PARAMS}, dataset: _tavrel.Dataset, {EVAL_SET}, init_model: {PATH} | None = None, "
    f"config: {PATH} | None = None) -> _tavrel.Model"
)
TRAIN_ON_ARRAYS = (
    f"train({PARAMS}, X: object | None, y: object | None, {EVAL_SET}, init_model: {PATH} | None = None, "
    f"config: {PATH} | None = None, sample_weight: object | None = None) -> _tavrel.Model"
)
FUNCTIONS = [
    ("load", "load(path: str | os.PathLike) -> _tavrel.Model", "Load a model saved by Model.save."),
    (
        "default_config_toml",
        "default_config_toml() -> str",
        "Every setting at its default, as the TOML text of a configuration file (a start for `config`).",
    ),
    (
        "cuda_available",
        "cuda_available() -> bool",
        "True when the binary carries the CUDA backend and a usable device is present (cuda_* growers can train).",
    ),
    (
        "_n_threads",
        "_n_threads() -> int",
        "Thread count of a call without its own setting (diagnostics): a train's parallel.n_threads and a "
        "Dataset's n_threads hold for that call alone.",
    ),
]


def documented(signature, doc):
    return signature if doc is None else f"{signature}\n\n{doc}"


def test_module_docstring_and_registration_order():
    assert tv.__doc__ == "tavrel gradient-boosted trees (native module)"
    names = ["Model", "Dataset", "train", "load", "default_config_toml", "cuda_available", "_n_threads"]
    assert [n for n in vars(tv) if n in names] == names
    model_names = [n for n, _, _ in MODEL_METHODS] + [n for n, _, _ in MODEL_PROPERTIES]
    assert [n for n in vars(tv.Model) if n in model_names] == model_names
    dataset_names = ["__init__", "__reduce__"] + [n for n, _, _ in DATASET_PROPERTIES]
    assert [n for n in vars(tv.Dataset) if n in dataset_names] == dataset_names
    assert tv.Model.__doc__ == "A trained model; predicts, explains and saves."
    assert tv.Dataset.__doc__ == DATASET_DOC


@pytest.mark.parametrize("name, signature, doc", MODEL_METHODS, ids=[m[0] for m in MODEL_METHODS])
def test_model_method_signatures(name, signature, doc):
    assert getattr(tv.Model, name).__doc__ == documented(signature, doc)


@pytest.mark.parametrize(
    "cls, name, value_type, doc",
    [(tv.Model, *p) for p in MODEL_PROPERTIES] + [(tv.Dataset, *p) for p in DATASET_PROPERTIES],
    ids=[p[0] for p in MODEL_PROPERTIES + DATASET_PROPERTIES],
)
def test_read_only_properties(cls, name, value_type, doc):
    prop = vars(cls)[name]
    assert isinstance(prop, property) and prop.fset is None
    assert prop.fget.__doc__ == documented(f"(self) -> {value_type}", doc)
    if doc is not None:
        assert prop.__doc__ == doc


def test_dataset_members():
    assert tv.Dataset.__init__.__doc__ == documented(DATASET_INIT, DATASET_INIT_DOC)
    assert tv.Dataset.__reduce__.__doc__ == "__reduce__(self) -> object"


def test_train_overloads_in_order():
    assert tv.train.__doc__ == (
        f"{TRAIN_ON_DATASET}\n{TRAIN_ON_ARRAYS}\n\nOverloaded function.\n\n"
        f"1. ``{TRAIN_ON_DATASET}``\n\n{TRAIN_DATASET_DOC}\n\n"
        f"2. ``{TRAIN_ON_ARRAYS}``\n\n{TRAIN_ARRAYS_DOC}"
    )


@pytest.mark.parametrize("name, signature, doc", FUNCTIONS, ids=[f[0] for f in FUNCTIONS])
def test_function_signatures(name, signature, doc):
    assert getattr(tv, name).__doc__ == documented(signature, doc)


def own_text(member):
    """A member's docstring without the signature the binding library puts first."""
    doc = member.__doc__ or ""
    if isinstance(member, property):
        return "" if doc.startswith("(self) ->") else doc
    return doc.split("\n\n", 1)[1] if "\n\n" in doc else ""


def test_every_public_member_is_documented_and_a_model_takes_weak_references(model):
    members = {f"tv.{n}": getattr(tv, n) for n in dir(tv) if not n.startswith("_") and callable(getattr(tv, n))}
    for cls in (tv.Model, tv.Dataset):
        members.update({f"{cls.__name__}.{n}": m for n, m in vars(cls).items() if not n.startswith("_")})
    members["Dataset.__init__"] = tv.Dataset.__init__
    texts = {name: member.__doc__ if isinstance(member, type) else own_text(member) for name, member in members.items()}
    assert [name for name, text in texts.items() if not text] == []
    # A model cache or weakref.finalize holds a model without keeping it alive.
    copy = pickle.loads(pickle.dumps(model))
    ref = weakref.ref(copy)
    ended = []
    weakref.finalize(copy, ended.append, "finalized")
    del copy
    assert (ref(), ended) == (None, ["finalized"])


@pytest.fixture(scope="module")
def model():
    X = np.random.default_rng(3).normal(size=(200, 3)).astype(np.float32)
    return tv.train([("booster.n_iters", "4")], X, X[:, 0].copy())


@pytest.mark.parametrize(
    "call",
    [
        lambda m, X: m.predict(X, iterations=2),  # no such keyword
        lambda m, X: m.predict(),
        lambda m, X: m.predict(None),
        lambda m, X: m.feature_importance(type=None),
        lambda m, X: tv.Model(),
        lambda m, X: tv.train([], None),
    ],
    ids=["keyword", "missing", "none", "none-str", "Model()", "dataset-none"],
)
def test_unconvertible_arguments_are_type_errors(model, call):
    X = np.zeros((3, 3), np.float32)
    with pytest.raises(TypeError):
        call(model, X)


X_METHODS = ["predict", "predict_proba", "staged_predict", "predict_leaf", "pred_contribs"]
HOST_ARRAY = "must be a numpy array (or another CPU array supporting DLPack), not"


class ListItems(collections.abc.Mapping):
    """A mapping whose items() are lists, not (key, value) tuples."""

    def __getitem__(self, key):
        return np.zeros(1, np.float32)

    def __len__(self):
        return 1

    def __iter__(self):
        return iter([0])

    def items(self):
        return [[0, np.zeros(1, np.float32)]]


# An argument of the wrong kind or shape is refused in one line naming it
# (TypeError for the kind, ValueError for the dimensions), as train refuses
# X and y, not by the binding library's listing of the signatures.
@pytest.mark.parametrize(
    "call, error, message",
    [(lambda m, X, name=name: getattr(m, name)(X[0]), ValueError,
      "X must be 2-D (rows x features); got an array of shape (3,)") for name in X_METHODS]
    + [(lambda m, X, name=name: getattr(m, name)(X.tolist()), TypeError, f"X {HOST_ARRAY} list") for name in X_METHODS]
    + [
        (lambda m, X: m.predict(X[None]), ValueError,
         "X must be 2-D (rows x features); got an array of shape (1, 3, 3)"),
        (lambda m, X: m.predict(X.astype(np.complex64)), TypeError,
         "X of dtype complex64 cannot be converted to float32"),
        (lambda m, X: m.predict(np.where(X == 0, None, X)), TypeError,
         "X of dtype object cannot be converted to float32: the element at row index 0, column 0 is None, not a real "
         "number (int, float or bool); write missing values as nan"),
        (lambda m, X: m.predict(X, num_iteration=-1), TypeError, "num_iteration must be an int of 0 or more, not -1"),
        (lambda m, X: m.predict(X, 2.5), TypeError, "num_iteration must be an int of 0 or more, not float"),
        (lambda m, X: m.feature_importance(type=1), TypeError, "type must be a str, not int"),
        (lambda m, X: m.save(3), TypeError, "path must be a str, bytes or os.PathLike path, not int"),
        (lambda m, X: tv.load(3.5), TypeError, "path must be a str, bytes or os.PathLike path, not float"),
        (lambda m, X: tv.train([("a", "b", "c")], X, X[:, 0].copy()), TypeError,
         "params: item 0 must be a (key, value) pair of str, not ('a', 'b', 'c')"),
        (lambda m, X: tv.train("booster.n_iters=2", X, X[:, 0].copy()), TypeError,
         "params must be a sequence of (key, value) pairs of str, not str"),
        (lambda m, X: tv.train([], X, X[:, 0].copy(), init_model=7), TypeError,
         "init_model must be a str, bytes or os.PathLike path, not int"),
        (lambda m, X: tv.train([], X, X[:, 0].copy(), config=[]), TypeError,
         "config must be a str, bytes or os.PathLike path, not list"),
        (lambda m, X: tv.train([], X, X[:, 0].copy(), eval_set=(X, X[:, 0], X)), TypeError,
         "eval_set must be a pair (Xv, yv), not a tuple of 3 items"),
        (lambda m, X: tv.train([], X, X[:, 0].copy(), eval_set={"Xv": X}), TypeError,
         "eval_set must be a pair (Xv, yv), not dict"),
        (lambda m, X: tv.train([], X, X[:, 0].copy(), eval_set=(X.tolist(), X[:, 0])), TypeError,
         f"eval_set: Xv {HOST_ARRAY} list"),
        # A Dataset and then y: the Dataset overload's eval_set.
        (lambda m, X: tv.train([], tv.Dataset(X, X[:, 0].copy()), X[:, 0].copy()), TypeError,
         "eval_set must be a pair (Xv, yv), not ndarray"),
        (lambda m, X: tv.Dataset(X, X[:, 0].copy(), max_bin=2.5), TypeError,
         "max_bin must be an int from -2147483648 to 2147483647, not float"),
        (lambda m, X: tv.Dataset(X, X[:, 0].copy(), device_id=-1), TypeError,
         "device_id must be an int from 0 to 4294967295, not -1"),
        (lambda m, X: tv.Dataset(X, X[:, 0].copy(), n_samples="all"), TypeError,
         "n_samples must be an int of 0 or more, not str"),
        (lambda m, X: tv.Dataset(X, X[:, 0].copy(), device=0), TypeError, "device must be a str, not int"),
        (lambda m, X: tv.Dataset(X, X[:, 0].copy(), bin_edges=[0.5]), TypeError,
         "bin_edges must be a dict of column index to cut points, not list"),
        (lambda m, X: tv.Dataset(X, X[:, 0].copy(), bin_edges=ListItems()), TypeError,
         "bin_edges must be a dict of column index to cut points, not test_module.ListItems"),
        (lambda m, X: tv.Dataset(X, X[:, 0].copy(), bin_edges={-1: np.zeros(1, np.float32)}), TypeError,
         "bin_edges: a column index must be an int of 0 or more, not -1"),
        (lambda m, X: tv.Dataset(X, X[:, 0].copy(), bin_edges={0: np.zeros((1, 2), np.float32)}), ValueError,
         "bin_edges[0] must be 1-D (the column's cut points); got an array of shape (1, 2)"),
    ]
    # Calls no signature takes (None where the binding library refuses it
    # before converting, arguments too many, unknown or missing).
    + [(lambda m, X, name=name: getattr(m, name)(None), TypeError, f"X {HOST_ARRAY} NoneType") for name in X_METHODS]
    + [
        (lambda m, X: m.feature_importance(None), TypeError, "type must be a str, not NoneType"),
        (lambda m, X: m.save(None), TypeError, "path must be a str, bytes or os.PathLike path, not NoneType"),
        (lambda m, X: tv.load(None), TypeError, "path must be a str, bytes or os.PathLike path, not NoneType"),
        (lambda m, X: tv.train(None, X, X[:, 0].copy()), TypeError,
         "params must be a sequence of (key, value) pairs of str, not NoneType"),
        (lambda m, X: tv.train([], tv.Dataset(X, X[:, 0].copy()), sample_weight=X[:, 0].copy()), TypeError,
         "train() got an unexpected keyword argument 'sample_weight'; a Dataset holds its rows' labels and weights: "
         "give them to Dataset(X, y, weight=...)"),
        (lambda m, X: tv.train([], X, X[:, 0].copy(), weight=X[:, 0].copy()), TypeError,
         "train() got an unexpected keyword argument 'weight'; did you mean 'sample_weight'?"),
        (lambda m, X: tv.train([], X), TypeError, "train() missing required argument 'y'"),
        (lambda m, X: tv.train([], X, X[:, 0].copy(), X=X), TypeError, "train() got multiple values for argument 'X'"),
        (lambda m, X: tv.Dataset(X, X[:, 0].copy(), weights=X[:, 0].copy()), TypeError,
         "Dataset() got an unexpected keyword argument 'weights'; did you mean 'weight'?"),
        (lambda m, X: tv.Dataset(X, X[:, 0].copy(), max_bin=None), TypeError,
         "max_bin must be an int from -2147483648 to 2147483647, not NoneType"),
        (lambda m, X: m.staged_predict(X, 3), TypeError, "Model.staged_predict() takes 1 argument (X) but 2 were given"),
        (lambda m, X: m.predict(X, 1, 2), TypeError,
         "Model.predict() takes at most 2 arguments (X, num_iteration) but 3 were given"),
        (lambda m, X: tv.Model.predict(3, X), TypeError, "self must be a Model, not int"),
        (lambda m, X: tv.cuda_available(1), TypeError, "cuda_available() takes 0 arguments but 1 was given"),
    ],
    ids=[f"{n}-1d" for n in X_METHODS] + [f"{n}-list" for n in X_METHODS]
    + ["3d", "complex", "object", "negative", "float", "type", "save-int", "load-float", "triple", "params-str",
       "init-model-int", "config-list", "eval-triple", "eval-dict", "eval-list", "dataset-and-y", "max_bin-float",
       "device_id-negative", "n_samples-str", "device-int", "edges-list", "edges-list-items", "edge-index",
       "edges-2d"]
    + [f"{n}-none" for n in X_METHODS]
    + ["type-none", "save-none", "load-none", "params-none", "dataset-and-sample_weight", "weight-keyword",
       "no-y", "X-twice", "weights-keyword", "max_bin-none", "staged-two", "predict-three", "self-int",
       "no-arguments-one"],
)
def test_wrong_arguments_are_named_in_one_line(model, call, error, message):
    X = np.zeros((3, 3), np.float32)
    with pytest.raises(error) as err:
        call(model, X)
    assert str(err.value) == message


# A failure caught by its kind: (call on a folder `d` holding the saved
# model "m.tvl" and the settings file "bad.toml", kind, errno, file name in
# `d` or None, message with {d} for the folder). Each is a RuntimeError too.
FAILURE_KINDS = {
    "load a missing file": (lambda m, d: tv.load(d / "missing.tvl"), FileNotFoundError, errno.ENOENT,
                            "missing.tvl", "model: cannot open '{d}/missing.tvl': No such file or directory"),
    "load a folder": (lambda m, d: tv.load(str(d)), IsADirectoryError, errno.EISDIR, "",
                      "model: cannot open '{d}': Is a directory"),
    "load below a file": (lambda m, d: tv.load(d / "m.tvl" / "x"), NotADirectoryError, errno.ENOTDIR, "m.tvl/x",
                          "model: cannot open '{d}/m.tvl/x': Not a directory"),
    "save into a missing folder": (lambda m, d: m.save(d / "no" / "m.tvl"), FileNotFoundError, errno.ENOENT,
                                   "no/m.tvl", "model: cannot write '{d}/no/m.tvl': No such file or directory"),
    "save over a folder": (lambda m, d: m.save(str(d)), IsADirectoryError, errno.EISDIR, "",
                           "model: cannot write '{d}': Is a directory"),
    "a missing init_model": (lambda m, d: tv.train([], *make_table(0), init_model=d / "missing.tvl"),
                             FileNotFoundError, errno.ENOENT, "missing.tvl",
                             "model: cannot open '{d}/missing.tvl': No such file or directory"),
    "a missing config": (lambda m, d: tv.train([], *make_table(0), config=d / "missing.toml"), FileNotFoundError,
                         errno.ENOENT, "missing.toml", "config: cannot open '{d}/missing.toml': No such file or directory"),
    "a config folder": (lambda m, d: tv.train([], tv.Dataset(*make_table(0)), config=str(d)), IsADirectoryError,
                        errno.EISDIR, "", "config: cannot open '{d}': Is a directory"),
    "an unknown key": (lambda m, d: tv.train([("tree.depth", "3")], *make_table(0)), ValueError, None, None,
                       "config: [tree].depth: unknown key"),
    "a value out of range": (lambda m, d: tv.train([("tree.max_depth", "300")], *make_table(0)), ValueError, None,
                             None, "config: [tree].max_depth: out of range (expected 0..255)"),
    "an unknown objective": (lambda m, d: tv.train([("dispatch.objective_name", "binary")], *make_table(0)),
                             ValueError, None, None, "task_kind_by_name: no objective 'binary' .*"),
    "a settings file that is no TOML": (lambda m, d: tv.train([], *make_table(0), config=d / "bad.toml"),
                                        ValueError, None, None, "config: TOML parse error: .*"),
}


@pytest.mark.parametrize("name", list(FAILURE_KINDS))
def test_failures_are_caught_by_kind(model, tmp_path, name):
    call, kind, number, filename, message = FAILURE_KINDS[name]
    model.save(tmp_path / "m.tvl")
    (tmp_path / "bad.toml").write_text("[tree\n")
    pattern = ".*".join(re.escape(part.format(d=tmp_path)) for part in message.split(".*"))
    with pytest.raises(kind, match=f"^{pattern}$") as caught:
        call(model, tmp_path)
    e = caught.value
    assert isinstance(e, RuntimeError)
    if number is not None:
        assert (e.errno, e.strerror, e.filename) == (number, os.strerror(number), os.path.normpath(tmp_path / filename))
        # It pickles with its kind, numbers and message (a pool's worker sends it back).
        back = pickle.loads(pickle.dumps(e))
        assert (type(back), back.errno, back.filename, str(back)) == (type(e), e.errno, e.filename, str(e))


@pytest.mark.skipif(os.geteuid() == 0, reason="root reads files whatever their mode")
def test_an_unreadable_model_is_a_permission_error(model, tmp_path):
    path = tmp_path / "m.tvl"
    model.save(path)
    path.chmod(0)
    with pytest.raises(PermissionError) as caught:
        tv.load(path)
    assert isinstance(caught.value, RuntimeError) and caught.value.errno == errno.EACCES


# Each call converts `a`, a float64 array (2-D where rows go, 1-D where one
# value per row goes), to float32 with numpy's astype.
CONVERTING_CALLS = {
    "predict": ("model.predict(a)", 2),
    "train X": ("tv.train(P, a, y)", 2),
    "train y": ("tv.train(P, X, a)", 1),
    "train sample_weight": ("tv.train(P, X, y, sample_weight=a)", 1),
    "eval_set": ("tv.train(P, X, y, eval_set=(a, y))", 2),
    "Dataset": ("tv.Dataset(a, y)", 2),
}


def test_errors_numpy_raises_while_converting(model):
    # numpy's own exception reaches the caller, not a claim that the dtype
    # cannot be converted: a cast overflow warning that a filter makes an
    # error, and numpy's MemoryError under an address-space limit.
    X = np.random.default_rng(6).normal(size=(200, 3)).astype(np.float32)
    y = X[:, 0].copy()
    env = {"tv": tv, "model": model, "P": [("booster.n_iters", "2")], "X": X, "y": y}
    overflowing = {2: X.astype(np.float64), 1: y.astype(np.float64)}
    for a in overflowing.values():
        a.flat[0] = 1e300
    for name, (call, ndim) in CONVERTING_CALLS.items():
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            with pytest.raises(RuntimeWarning, match="^overflow encountered in cast$"):
                eval(call, dict(env, a=overflowing[ndim]))
    code = (
        "import resource, numpy as np, _tavrel as tv\n"
        "X = np.random.default_rng(6).normal(size=(200, 3)).astype(np.float32)\n"
        "y = X[:, 0].copy()\n"
        "P = [('booster.n_iters', '2')]\n"
        "model = tv.train(P, X, y)\n"
        # 160 MB each, untouched zero pages; float32 copies would take 80 MB.
        "huge = {2: np.zeros((20_000_000 // 3, 3)), 1: np.zeros(20_000_000)}\n"
        "size = int(open('/proc/self/status').read().split('VmSize:')[1].split()[0]) << 10\n"
        "resource.setrlimit(resource.RLIMIT_AS, (size + (40 << 20), resource.RLIM_INFINITY))\n"
        "for call, ndim in eval(sys.argv[1]).values():\n"
        "    try:\n"
        "        eval(call, dict(globals(), a=huge[ndim]))\n"
        "        print('no error')\n"
        "    except Exception as e:\n"
        "        print(isinstance(e, MemoryError), str(e).startswith('Unable to allocate 76.3 MiB'))\n"
    )
    done = subprocess.run(python_command(code, repr(CONVERTING_CALLS)), capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout.splitlines() == ["True True"] * len(CONVERTING_CALLS)


def test_positional_and_keyword_calls_agree(model):
    X = np.random.default_rng(4).normal(size=(50, 3)).astype(np.float32)
    assert np.array_equal(model.predict(X, 2), model.predict(X=X, num_iteration=2))
    gain = model.feature_importance()
    assert np.array_equal(gain, model.feature_importance("gain"))
    assert np.array_equal(gain, model.feature_importance(type="gain"))


@pytest.mark.parametrize("assign", [lambda m: setattr(m, "n_iters", 3), lambda m: setattr(m, "eval_history", [])])
def test_properties_cannot_be_assigned(model, assign):
    with pytest.raises(AttributeError):
        assign(model)


def test_default_config_toml_is_the_default_configuration(tmp_path, table):
    text = tv.default_config_toml()
    assert text == tv.default_config_toml()
    assert "[bin_mapper]" in text and "objective_name = 'mse'" in text.replace('"', "'")
    path = tmp_path / "defaults.toml"
    path.write_text(text)
    X, y = table
    params = [("booster.n_iters", "2")]
    with_file = tv.train(params, X, y, config=str(path))
    assert with_file.config_toml == tv.train(params, X, y).config_toml
    assert with_file.objective_name == "mse"
    # The prebuilt-Dataset overload takes it beside a Dataset of the same bin settings.
    assert tv.train(params, tv.Dataset(X, y), config=str(path)).dump() == tv.train(params, tv.Dataset(X, y)).dump()


# The module's functions and methods pickle by name, as built-in ones do, so
# that they can be sent to other processes (multiprocessing's map).
BY_NAME = [tv.train, tv.load, tv.default_config_toml, tv.cuda_available, tv._n_threads, tv.Model.predict,
           tv.Model.save, tv.Model.__reduce__, tv.Dataset.__init__]


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_functions_and_methods_pickle_by_name(model, protocol):
    for function in BY_NAME:
        assert pickle.loads(pickle.dumps(function, protocol)) is function
    X = np.random.default_rng(4).normal(size=(20, 3)).astype(np.float32)
    bound = pickle.loads(pickle.dumps(model.predict, protocol))
    assert bound.__func__ is tv.Model.predict and bound.__self__ is not model
    assert np.array_equal(bound(X), model.predict(X))
    # A bound method carries its object, and a Dataset refuses to be pickled.
    dataset = tv.Dataset(X, X[:, 0].copy())
    with pytest.raises(RuntimeError, match="^Dataset is not picklable"):
        pickle.dumps(dataset.__reduce__, protocol)


@pytest.mark.parametrize("start", ["fork", "spawn"])
def test_pool_maps_load_over_saved_models(tmp_path, start):
    X = np.random.default_rng(5).normal(size=(100, 3)).astype(np.float32)
    paths = []
    for n_iters in (3, 5):
        paths.append(str(tmp_path / f"m{n_iters}.tvl"))
        tv.train([("booster.n_iters", str(n_iters))], X, X[:, 0].copy()).save(paths[-1])
    code = (
        "import multiprocessing\n"
        "import _tavrel as tv\n"
        "if __name__ == '__main__':\n"
        "    with multiprocessing.get_context(sys.argv[1]).Pool(2) as pool:\n"
        "        print(*[model.n_iters for model in pool.map(tv.load, sys.argv[2:])])\n"
    )
    done = subprocess.run(python_command(code, start, *paths), capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stdout, done.stderr) == (0, "3 5\n", "")


def run_python(code):
    env = dict(os.environ)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, check=True)
    return done.stdout.strip()


THREADS_SEEN = """
import threading, warnings
import numpy as np, _tavrel as tv
automatic = tv._n_threads()
# A tree of a 3-row table cannot split, and train says so with a warning on
# the calling thread, inside the call: the hook notes the count in effect.
seen = {}
warnings.simplefilter("always")
warnings.showwarning = lambda *args, **kwargs: seen.__setitem__(threading.get_ident(), tv._n_threads())
X = np.arange(6, dtype=np.float32).reshape(3, 2)
y = X[:, 0].copy()

def train(n=None, *data):
    params = [("booster.n_iters", "1")] + ([("parallel.n_threads", str(n))] if n is not None else [])
    model = tv.train(params, *(data or (X, y)))
    return seen.pop(threading.get_ident()), model

def refused(n):
    try:
        tv.train([("parallel.n_threads", str(n))], X, y[:-1])
    except ValueError:
        return "refused"

def sweep(n, out):
    out.extend(train(n)[0] for _ in range(20))

one, model = train(1)
steps = [one, tv._n_threads(), train()[0]]
model.predict(X)
steps += [tv._n_threads(), refused(automatic + 1), tv._n_threads()]
dataset = tv.Dataset(X, y, n_threads=1)
steps += [tv._n_threads(), train(None, dataset)[0], train(automatic + 2, dataset)[0], tv._n_threads()]
requests = [1, automatic + 1, automatic + 2, None]
seen_by = [[] for _ in requests]
threads = [threading.Thread(target=sweep, args=pair) for pair in zip(requests, seen_by)]
for t in threads:
    t.start()
for t in threads:
    t.join()
steps += [sorted(set(s)) for s in seen_by]
print(automatic, steps)
"""


def test_a_thread_setting_holds_for_its_call_alone():
    """A train's parallel.n_threads and a Dataset's n_threads hold for that
    call, on its thread; later calls, and calls on other threads at the same
    time, use their own or the default. Before, a call's setting stayed for
    the whole process."""
    automatic, steps = run_python(THREADS_SEEN).split(" ", 1)
    a = int(automatic)
    assert 1 <= a <= 16
    expected = [
        1, a, a,  # train with one thread, then the default after and in the next train
        a, "refused", a,  # a predict, and a train refused after reading its setting
        a, a, a + 2, a,  # a Dataset's own count, then trains on it
        [1], [a + 1], [a + 2], [a],  # four threads training at once
    ]
    assert steps == repr(expected)


with open(os.path.join(os.path.dirname(__file__), "..", "..", "src", "common", "omp_wait.hpp")) as _header:
    DEFAULT_SPIN_COUNT = re.search(r'kDefaultSpinCount = "(\d+)"', _header.read()).group(1)


@pytest.mark.parametrize(
    "env, first, expected",
    [
        ({}, "", DEFAULT_SPIN_COUNT),  # the module's default
        ({"GOMP_SPINCOUNT": "77"}, "", "77"),  # the user's own
        ({"OMP_WAIT_POLICY": "PASSIVE"}, "", "0"),
        # An empty value is no setting, which the runtime does not see.
        ({"GOMP_SPINCOUNT": ""}, "", DEFAULT_SPIN_COUNT),
        ({"OMP_WAIT_POLICY": ""}, "", DEFAULT_SPIN_COUNT),
        ({"OMP_NUM_THREADS": "", "GOMP_SPINCOUNT": "77"}, "", "77"),
        # A runtime some other library loaded first keeps its own settings.
        ({}, "import ctypes; ctypes.CDLL('libgomp.so.1'); ", None),
    ],
)
def test_wait_setting_of_the_runtime(env, first, expected):
    # The OpenMP runtime prints its settings when it is loaded; the spin count
    # tells which wait setting it took. The process's environment is as it
    # was after the import (a child process sees the user's variables only).
    names = ("OMP_WAIT_POLICY", "GOMP_SPINCOUNT", "OMP_NUM_THREADS")
    run_env = {k: v for k, v in os.environ.items() if k not in names}
    run_env.update(env, OMP_DISPLAY_ENV="verbose")
    code = first + (
        "import _tavrel, subprocess; "
        "print(sorted(l for l in subprocess.run(['env'], capture_output=True, text=True)"
        f".stdout.splitlines() if l.startswith({tuple(n + '=' for n in names)!r})))"
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=run_env, check=True)
    spins = re.findall(r"GOMP_SPINCOUNT = '(\d+)'", done.stderr)
    if not spins:
        pytest.skip("the module's OpenMP runtime does not print GOMP_SPINCOUNT")
    if expected is None:
        assert spins[0] != DEFAULT_SPIN_COUNT
    else:
        assert spins[0] == expected
        assert "Invalid value" not in done.stderr
    assert done.stdout.strip() == str(sorted(f"{k}={v}" for k, v in env.items()))


@pytest.mark.parametrize("env", [{}, {"OMP_NUM_THREADS": ""}], ids=["no-setting", "empty"])
def test_import_beside_another_thread_leaves_the_environment(env):
    # setenv and unsetenv are not safe beside another thread's getenv. With a
    # second thread running, the import leaves the C library's environment as
    # it was (the same entries at the same addresses), and the runtime loads
    # with its own defaults.
    names = ("OMP_WAIT_POLICY", "GOMP_SPINCOUNT", "OMP_NUM_THREADS")
    run_env = {k: v for k, v in os.environ.items() if k not in names}
    run_env.update(env, OMP_DISPLAY_ENV="verbose")
    code = (
        "import ctypes, threading\n"
        "environ = ctypes.POINTER(ctypes.c_void_p).in_dll(ctypes.CDLL(None), 'environ')\n"
        "def entries():\n"
        "    out = [ctypes.cast(environ, ctypes.c_void_p).value]\n"
        "    while environ[len(out) - 1]:\n"
        "        out.append(environ[len(out) - 1])\n"
        "    return out\n"
        "stop = threading.Event()\n"
        "waiter = threading.Thread(target=stop.wait)\n"
        "waiter.start()\n"
        "before = entries()\n"
        "import _tavrel\n"
        "after = entries()\n"
        "stop.set()\n"
        "waiter.join()\n"
        "print(before == after)\n"
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=run_env, check=True)
    assert done.stdout.strip() == "True"
    spins = re.findall(r"GOMP_SPINCOUNT = '(\d+)'", done.stderr)
    if spins:
        assert spins[0] != DEFAULT_SPIN_COUNT


def test_child_forked_after_another_librarys_team_trains(tmp_path):
    # A team that another library ran on the same OpenMP runtime before the
    # fork leaves the child the runtime's record of threads it does not have:
    # the child's training and prediction must not wait for them.
    compiler = shutil.which("gcc")
    if compiler is None:
        pytest.skip("no gcc to build the other library")
    source = tmp_path / "other.c"
    source.write_text(
        "int other_team(int n) {\n  int s = 0;\n#pragma omp parallel num_threads(n) reduction(+ : s)\n"
        "  s += 1;\n  return s;\n}\n"
    )
    library = tmp_path / "libother.so"
    subprocess.run([compiler, "-shared", "-fPIC", "-fopenmp", "-o", str(library), str(source)], check=True)
    out = run_python(
        "import ctypes, os, signal, numpy as np\n"
        f"assert ctypes.CDLL({str(library)!r}).other_team(4) == 4\n"
        "import _tavrel as tv\n"
        "X = np.random.default_rng(0).random((20000, 8), dtype=np.float32)\n"
        "pid = os.fork()\n"
        "if pid == 0:\n"
        "    signal.alarm(120)\n"
        "    m = tv.train([('parallel.n_threads', '4'), ('booster.n_iters', '3')], X, X[:, 0].copy())\n"
        "    os._exit(0 if np.isfinite(m.predict(X)).all() else 3)\n"
        "status = os.waitpid(pid, 0)[1]\n"
        "print(f'signal {os.WTERMSIG(status)}' if os.WIFSIGNALED(status) else f'exit {os.WEXITSTATUS(status)}')\n"
    )
    assert out == "exit 0"


def test_import_through_a_link_to_the_module_file(tmp_path):
    # The module's body is found beside the file the link points to.
    link = tmp_path / os.path.basename(tv.__file__)
    link.symlink_to(os.path.realpath(tv.__file__))
    env = dict(os.environ, PYTHONPATH=str(tmp_path))
    done = subprocess.run([sys.executable, "-c", "import _tavrel; print(_tavrel.__file__, _tavrel.Model)"],
                          capture_output=True, text=True, env=env)
    assert (done.returncode, done.stdout.strip()) == (0, f"{link} <class '_tavrel.Model'>"), done.stderr


def test_thread_counts_beyond_the_processors_under_an_address_space_limit():
    # Batch systems limit the address space (ulimit -v). A count far beyond
    # the processors must neither end the process nor change a result.
    out = run_python(
        "import resource, sys, numpy as np, _tavrel as tv\n"
        "sys.path.insert(0, %r)\n"
        "from conftest import make_table\n"
        "resource.setrlimit(resource.RLIMIT_AS, (8 << 30, resource.RLIM_INFINITY))\n"
        "X, y = make_table(0)\n"
        "automatic = tv._n_threads()\n"
        "fits = [tv.train([('parallel.n_threads', n), ('booster.n_iters', '5')], X, y)\n"
        "        for n in ('1', '1000', '2147483647')]\n"
        "print(all(f.dump() == fits[0].dump() for f in fits), tv._n_threads() == automatic)" % os.path.dirname(__file__)
    )
    assert out == "True True"


def test_import_without_a_device():
    out = run_python("import _tavrel; print(_tavrel.cuda_available(), _tavrel.__doc__)")
    available, doc = out.split(" ", 1)
    assert available in ("True", "False")
    assert doc == "tavrel gradient-boosted trees (native module)"
    assert isinstance(tv.cuda_available(), bool)


@pytest.mark.parametrize("main_first", [False, True], ids=["sub-first", "main-first"])
def test_import_in_a_subinterpreter_is_refused(main_first):
    # The binding library serves one interpreter: a subinterpreter (as
    # embedding servers run) gets an ImportError that says so, before or
    # after the main interpreter's own import, which keeps working.
    pytest.importorskip("_xxsubinterpreters")
    code = (
        "import _xxsubinterpreters as si, numpy as np\n"
        + ("import _tavrel\n" if main_first else "")
        + "sub = si.create()\n"
        "try:\n"
        "    si.run_string(sub, 'import _tavrel')\n"
        "    print('imported')\n"
        "except si.RunFailedError as e:\n"
        "    print(e)\n"
        "import _tavrel as tv\n"
        "X = np.arange(40, dtype=np.float32).reshape(20, 2)\n"
        "print(tv.train([('booster.n_iters', '2')], X, X[:, 0].copy()).predict(X).shape)\n"
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [
        "<class 'ImportError'>: _tavrel: subinterpreters are not supported; import the module in the main interpreter",
        "(20,)",
    ]
    assert "already registered" not in done.stderr
