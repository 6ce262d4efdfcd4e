"""Dataset: binning once, its properties and refusals, explicit bin edges,
and the lifetime of the rows it borrows."""

import gc
import pickle
import re

import numpy as np
import pytest

import _tavrel as tv
from conftest import make_table

PARAMS = [("booster.n_iters", "5"), ("tree.max_depth", "3")]


def test_properties(table):
    X, y = table
    ds = tv.Dataset(X, y)
    assert (ds.n_rows, ds.n_features, ds.device) == (400, 5, "cpu")
    same = tv.Dataset(X, y, weight=None, device=None, bin_edges=None)
    assert tv.train(PARAMS, same).dump() == tv.train(PARAMS, ds).dump()


def test_binning_settings_are_fixed_at_construction(table):
    X, y = table
    coarse = tv.train(PARAMS, tv.Dataset(X, y, max_bin=4))
    assert coarse.dump() == tv.train(PARAMS + [("bin_mapper.max_bin", "4")], X, y).dump()
    assert coarse.dump() != tv.train(PARAMS, tv.Dataset(X, y)).dump()
    sampled = tv.Dataset(X, y, n_samples=50, seed=3, min_data_in_bin=2)
    arrays = tv.train(PARAMS + [("bin_mapper.n_samples", "50"), ("bin_mapper.seed", "3"),
                                ("bin_mapper.min_data_in_bin", "2")], X, y)
    assert tv.train(PARAMS, sampled).dump() == arrays.dump()
    # A model records the settings its mappers were fitted with, as one
    # trained on arrays does.
    assert tv.train(PARAMS, sampled).config_toml == arrays.config_toml
    assert "max_bin = 4" in coarse.config_toml


def test_explicit_bin_edges(table):
    X, y = table
    ds = tv.Dataset(X, y, bin_edges={0: np.array([-0.5, 0.25], np.float32)})
    dump = tv.train(PARAMS, ds).dump()
    thresholds = set(re.findall(r"\bf0 <= (\S+)", dump))
    assert thresholds and thresholds <= {"-0.500000", "0.250000"}
    with pytest.raises(RuntimeError, match="^bin_edges: column 5 is out of range for 5 features$"):
        tv.Dataset(X, y, bin_edges={5: np.array([0.0], np.float32)})
    with pytest.raises(RuntimeError, match="^bin_edges: edges must be strictly increasing$"):
        tv.Dataset(X, y, bin_edges={1: np.array([1.0, 0.0], np.float32)})


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(y_cut=1, device="CUDA"), "Dataset: len(y) must equal the row count"),
        (dict(weight_cut=1), "Dataset: len(weight) must equal the row count"),
        (dict(device="CUDA"), 'Dataset: device must be "cpu" or "cuda"'),
        (dict(device="gpu"), 'Dataset: device must be "cpu" or "cuda"'),
        (dict(weight_2d=True), "weight must be 1-D (one value per row); got an array of shape (400, 5)"),
        (dict(y_none=True), "y must be a numpy array, or a CUDA array supporting DLPack (cupy, torch, jax), not "
                            "NoneType"),
    ],
    ids=["y-length-first", "weight-length", "CUDA", "gpu", "weight-2d", "y-none"],
)
def test_refusals(table, kwargs, message):
    X, y = table
    w = np.ones(len(y), np.float32)
    if kwargs.pop("y_cut", 0):
        y = y[:-1]
    if kwargs.pop("weight_cut", 0):
        w = w[:-1]
    if kwargs.pop("weight_2d", False):
        w = X
    if kwargs.pop("y_none", False):
        y = None
    with pytest.raises(ValueError) as err:
        tv.Dataset(X, y, weight=w, **kwargs)
    assert str(err.value) == message


def test_cuda_without_a_device(no_device, table):
    X, y = table
    with pytest.raises(ValueError) as err:
        tv.Dataset(X, y, device="cuda")
    assert str(err.value) == 'Dataset(device="cuda") needs a CUDA build and a visible device; cuda_available() is False'


def test_not_picklable(table):
    ds = tv.Dataset(*table)
    message = (
        'Dataset is not picklable: it holds binned columns (device memory under device="cuda") that no artifact '
        "carries. Rebuild it from X and y in the target process, or pickle the trained Model instead."
    )
    with pytest.raises(RuntimeError) as err:
        pickle.dumps(ds)
    assert str(err.value) == message


def test_keeps_its_rows_alive():
    X, y = make_table(12)
    expected_rows = X.copy()
    ds = tv.Dataset(X, y)
    expected = tv.train(PARAMS, ds, eval_set=(expected_rows, y)).eval_history
    del X, y
    gc.collect()
    # Overwrite freed memory, should any of it have been X's.
    junk = [np.full((400, 5), 1e30, np.float32) for _ in range(8)]
    assert tv.train(PARAMS, ds, eval_set=(expected_rows, make_table(12)[1])).eval_history == expected
    del junk


def test_converted_inputs_are_kept_for_the_dataset():
    # A float64 X becomes a float32 copy that the Dataset must keep.
    X, y = make_table(13)
    ds = tv.Dataset(X.astype(np.float64), y.astype(np.float64), weight=np.ones(len(y)))
    gc.collect()
    assert tv.train(PARAMS, ds).dump() == tv.train(PARAMS, X, y).dump()
