"""The module of this folder's build runs over the fake device (a shared
library loaded once more here through ctypes, the same instance): CUDA arrays
are fake device memory handed out through DLPack."""

import ctypes
import gc
import os
import sys

import numpy as np
import pytest

import _tavrel as tv

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from dlpack_capsule import KDL_CUDA, cuda_float32_capsule  # noqa: E402

_path = os.environ.get("TAVREL_FAKE_DEVICE_LIB")
if not _path:
    pytest.skip("not the fake-device build of the module (run through ctest)", allow_module_level=True)
LIB = ctypes.CDLL(_path)
LIB.tavrel_fake_reset.argtypes = [ctypes.c_int]
LIB.tavrel_fake_device_copy.restype = ctypes.c_void_p
LIB.tavrel_fake_device_copy.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
LIB.tavrel_fake_device_free.argtypes = [ctypes.c_void_p]
LIB.tavrel_fake_launches.argtypes = [ctypes.c_char_p]
LIB.tavrel_fake_live_blocks.restype = ctypes.c_size_t


def launches(prefix):
    return LIB.tavrel_fake_launches(prefix.encode())




class DeviceArray:
    """Float32 values copied into fake device memory, offered through DLPack
    as a CUDA array on `device_id`; the memory is freed with the object."""

    def __init__(self, values, device_id=0):
        host = np.ascontiguousarray(values, dtype=np.float32)
        self.shape = host.shape
        self.device_id = device_id
        self.ptr = LIB.tavrel_fake_device_copy(host.ctypes.data, host.nbytes)
        assert self.ptr, "fake device allocation failed"
        self._keep = []

    def __del__(self):
        LIB.tavrel_fake_device_free(self.ptr)

    def __dlpack_device__(self):
        return (KDL_CUDA, self.device_id)

    def __dlpack__(self, stream=None, max_version=None, **kwargs):
        return cuda_float32_capsule(self._keep, self.ptr, self.shape, self.device_id)


@pytest.fixture(autouse=True)
def fake_device():
    """A machine of two devices per test; afterwards no violation and no
    device memory left behind."""
    LIB.tavrel_fake_reset(2)
    yield LIB
    gc.collect()
    assert LIB.tavrel_fake_violations() == 0
    assert LIB.tavrel_fake_live_blocks() == 0


@pytest.fixture
def table():
    rng = np.random.default_rng(5)
    X = rng.normal(size=(300, 4)).astype(np.float32)
    X[::17, 1] = np.nan
    y = (2.0 * X[:, 0] - np.nan_to_num(X[:, 1]) + 0.1 * rng.normal(size=300)).astype(np.float32)
    return X, y
