"""CUDA arrays through DLPack, with a stand-in producer: the refusals made
before any device work, and what happens on a machine without a device."""

import re

import numpy as np
import pytest

import _tavrel as tv
from conftest import FakeCudaArray

NO_DEVICE = "is device-resident (DLPack), which needs a CUDA build and a visible device; cuda_available() is False"


@pytest.fixture
def host():
    rng = np.random.default_rng(21)
    X = rng.normal(size=(64, 3)).astype(np.float32)
    return X, X[:, 0].copy()


def test_the_stand_in_is_a_cuda_array(host):
    X, _ = host
    fake = FakeCudaArray(X)
    assert fake.__dlpack_device__() == (2, 0)
    # A model reads host matrices only, and so does the validation of a fit:
    # a device matrix does not convert, and the message says where it is.
    model = tv.train([("booster.n_iters", "2")], *host)
    on_device = "must be in host memory (a numpy array); got an array on a CUDA device"
    with pytest.raises(TypeError, match=f"^X {re.escape(on_device)}$"):
        model.predict(fake)
    with pytest.raises(TypeError, match=f"^eval_set: Xv {re.escape(on_device)}$"):
        tv.train([], *host, eval_set=(fake, host[1]))
    # Device arrays of the wrong dimensions are told their shape, as host ones are.
    with pytest.raises(ValueError, match=r"^X must be 2-D \(rows x features\); got an array of shape \(3,\)$"):
        tv.train([], FakeCudaArray(X[0]), host[1])
    with pytest.raises(ValueError, match=r"^y must be 1-D \(one value per row\); got an array of shape \(64, 1\)$"):
        tv.train([], X, FakeCudaArray(X[:, :1]))


@pytest.mark.parametrize(
    "call, name",
    [
        (lambda X, y: tv.train([], FakeCudaArray(X[:0]), y), "X"),
        (lambda X, y: tv.train([], FakeCudaArray(X, null_data=True), y), "X"),
        (lambda X, y: tv.train([], X, FakeCudaArray(y[:0])), "y"),
        (lambda X, y: tv.Dataset(FakeCudaArray(X[:, :0]), y), "X"),
        (lambda X, y: tv.Dataset(X, y, weight=FakeCudaArray(y[:0])), "weight"),
    ],
    ids=["train-X-no-rows", "train-X-null", "train-y", "dataset-X-no-columns", "dataset-weight"],
)
def test_empty_device_arrays(host, call, name):
    # Refused before any device is looked for.
    with pytest.raises(ValueError) as err:
        call(*host)
    assert str(err.value) == f"{name} is an empty device array"


@pytest.mark.parametrize(
    "call, name",
    [
        (lambda X, y: tv.train([], FakeCudaArray(X), y), "X"),
        (lambda X, y: tv.train([], X, FakeCudaArray(y)), "y"),
        (lambda X, y: tv.train([], X, y, sample_weight=FakeCudaArray(np.ones_like(y))), "sample_weight"),
        (lambda X, y: tv.train([("parallel.device_id", "1")], FakeCudaArray(X, device_id=1), y), "X"),
        (lambda X, y: tv.Dataset(FakeCudaArray(X), y), "X"),
        (lambda X, y: tv.Dataset(FakeCudaArray(X), y, device="cpu"), "X"),
        (lambda X, y: tv.Dataset(X, FakeCudaArray(y)), "y"),
        (lambda X, y: tv.Dataset(X, y, weight=FakeCudaArray(np.ones_like(y))), "weight"),
    ],
    ids=["train-X", "train-y", "train-weight", "train-ordinal-1", "dataset-X", "dataset-X-cpu", "dataset-y",
         "dataset-weight"],
)
def test_device_arrays_need_a_device(no_device, host, call, name):
    with pytest.raises(ValueError) as err:
        call(*host)
    assert str(err.value) == f"{name} {NO_DEVICE}"


def test_x_is_refused_before_y(no_device, host):
    X, y = host
    with pytest.raises(ValueError, match="^X is device-resident"):
        tv.train([], FakeCudaArray(X), FakeCudaArray(y))
    with pytest.raises(ValueError, match="^X must be a numpy array, or a CUDA array supporting DLPack"):
        tv.train([], [1.0], FakeCudaArray(y))


def test_cuda_grower_on_host_rows_without_a_device(no_device, host):
    X, y = host
    cuda = [("dispatch.grower_name", "cuda_depthwise"), ("booster.n_iters", "2")]
    with pytest.raises(RuntimeError, match=r"^parallel.device_id 1 is out of range: 0 CUDA device\(s\) visible$"):
        tv.train(cuda + [("parallel.device_id", "1")], X, y)
    # Device 0 without a device: the rows are binned on the host without an
    # error; whether the grower can then train is the registry's affair.
    try:
        model = tv.train(cuda, X, y)
    except RuntimeError as err:
        assert str(err).startswith(("make_booster: no impl for", "cuda: "))
    else:
        assert model.n_iters == 2
