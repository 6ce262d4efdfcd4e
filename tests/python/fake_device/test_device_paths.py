"""The module's CUDA array paths on the fake device: a DLPack X is binned on
the device in place and trains the cuda growers (resident rounds) to the same
model as host rows; device labels and weights are read back; the array's
device ordinal is checked against parallel.device_id; a device Dataset."""

import os

import numpy as np
import pytest

import _tavrel as tv
from conftest import DeviceArray, launches


def params(grower="cuda_depthwise", objective="mse", device_id=0, n_iters=3):
    return [
        ("dispatch.grower_name", grower),
        ("dispatch.objective_name", objective),
        ("parallel.device_id", str(device_id)),
        ("booster.n_iters", str(n_iters)),
        ("tree.min_data_in_leaf", "5"),
    ]


def test_this_is_the_fake_device_build():
    assert os.path.dirname(tv.__file__) == os.path.dirname(os.environ["TAVREL_FAKE_DEVICE_LIB"])
    assert tv.cuda_available()


@pytest.mark.parametrize("grower", ["cuda_depthwise", "cuda_levelwise", "cuda_leafwise"])
def test_device_x_trains_like_host_x(table, grower):
    X, y = table
    on_host = tv.train(params(grower), X, y)
    dev = DeviceArray(X)
    before = launches("bin_rows_kernel")
    on_device = tv.train(params(grower), dev, y)
    assert launches("bin_rows_kernel") > before  # binned on the device, in place
    assert launches("gh_from_scores_kernel<1, false>") == 6  # both models' rounds were resident
    assert on_device.n_iters == 3
    assert np.array_equal(on_device.predict(X), on_host.predict(X))
    assert on_device.dump() == on_host.dump()


def test_device_labels_and_weights(table):
    X, y = table
    w = (1.0 + (np.arange(len(y)) % 3)).astype(np.float32)
    y01 = (y > 0).astype(np.float32)
    on_host = tv.train(params(objective="logloss"), X, y01, sample_weight=w)
    on_device = tv.train(params(objective="logloss"), DeviceArray(X), DeviceArray(y01), sample_weight=DeviceArray(w))
    assert launches("gh_from_scores_kernel<2, true>") == 6
    assert np.array_equal(on_device.predict(X), on_host.predict(X))


def test_device_ordinal(table, fake_device):
    X, y = table
    with pytest.raises(ValueError, match=r"^X is resident on CUDA device 1; parallel.device_id=0 would train"):
        tv.train(params(), DeviceArray(X, device_id=1), y)
    with pytest.raises(ValueError, match=r"^y is resident on CUDA device 0; parallel.device_id=1 would train"):
        tv.train(params(device_id=1), DeviceArray(X, device_id=1), DeviceArray(y))
    with pytest.raises(RuntimeError, match=r"^parallel.device_id 2 is out of range: 2 CUDA device\(s\) visible$"):
        tv.train(params(device_id=2), DeviceArray(X, device_id=2), y)
    model = tv.train(params(device_id=1), DeviceArray(X, device_id=1), y)
    assert fake_device.tavrel_fake_current_device() == 1
    assert model.n_iters == 3


def test_device_dataset(table):
    X, y = table
    ds = tv.Dataset(DeviceArray(X), y)
    assert ds.device == "cuda"
    on_device = tv.train(params("cuda_leafwise"), ds)
    host_rows = tv.Dataset(X, y, device="cuda")
    assert host_rows.device == "cuda"
    on_host = tv.train(params("cuda_leafwise"), X, y)
    assert np.array_equal(on_device.predict(X), on_host.predict(X))
    assert np.array_equal(tv.train(params("cuda_leafwise"), host_rows).predict(X), on_host.predict(X))
    # A CPU grower reads the device-binned rows through their host copy.
    cpu = tv.train(params("depthwise"), ds)
    assert np.array_equal(cpu.predict(X), tv.train(params("depthwise"), X, y).predict(X))


def test_softmax_on_the_device(table):
    X, y = table
    classes = np.digitize(y, [-1.0, 1.0]).astype(np.float32)
    p = params("cuda_levelwise", "softmax") + [("objective.n_classes", "3")]
    on_device = tv.train(p, DeviceArray(X), classes)
    on_host = tv.train(p, X, classes)
    assert np.array_equal(on_device.predict_proba(X), on_host.predict_proba(X))


@pytest.mark.parametrize("grower", ["cuda_depthwise", "cuda_leafwise"])
def test_held_root_advice_and_a_model_of_0_rounds_on_the_device(grower):
    # The notice's check grows a root on the device as the fit does: the
    # advice it gives lets the root split there. A model of 0 rounds
    # predicts the mean.
    import warnings

    x = np.r_[np.zeros(25), np.ones(5)].astype(np.float32).reshape(-1, 1)
    y = np.r_[np.zeros(25), [1, 1, 1, 0, 0]].astype(np.float32)
    p = [("dispatch.grower_name", grower), ("dispatch.objective_name", "logloss"), ("booster.n_iters", "1")]
    for more, said, splits in [([], ["together let a table this small split"], False),
                               ([("tree.min_data_in_leaf", "1"), ("tree.min_child_hess", "0")], [], True)]:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            model = tv.train(p + more, DeviceArray(x), y)
        assert [s for s in said if any(str(w.message).endswith(s) for w in caught)] == said
        assert len([w for w in caught if "cannot split" in str(w.message)]) == len(said)
        assert (model.feature_importance("split").sum() > 0) == splits
    zero = tv.train([("dispatch.grower_name", grower), ("booster.n_iters", "0")], DeviceArray(x), y)
    assert np.array_equal(zero.predict(x), np.full(30, np.float32(y.mean())))
