"""The module of this folder's build runs over the fake device (a shared
library loaded once more here through ctypes, the same instance): CUDA arrays
are fake device memory handed out through DLPack."""

import ctypes
import gc
import os

import numpy as np
import pytest

import _tavrel as tv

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


KDL_CUDA = 2
KDL_FLOAT = 2


class _DLDevice(ctypes.Structure):
    _fields_ = [("device_type", ctypes.c_int32), ("device_id", ctypes.c_int32)]


class _DLDataType(ctypes.Structure):
    _fields_ = [("code", ctypes.c_uint8), ("bits", ctypes.c_uint8), ("lanes", ctypes.c_uint16)]


class _DLTensor(ctypes.Structure):
    _fields_ = [
        ("data", ctypes.c_void_p),
        ("device", _DLDevice),
        ("ndim", ctypes.c_int32),
        ("dtype", _DLDataType),
        ("shape", ctypes.POINTER(ctypes.c_int64)),
        ("strides", ctypes.POINTER(ctypes.c_int64)),
        ("byte_offset", ctypes.c_uint64),
    ]


class _DLManagedTensor(ctypes.Structure):
    _fields_ = [("dl_tensor", _DLTensor), ("manager_ctx", ctypes.c_void_p), ("deleter", ctypes.c_void_p)]


_capsule_new = ctypes.pythonapi.PyCapsule_New
_capsule_new.restype = ctypes.py_object
_capsule_new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]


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
        shape = (ctypes.c_int64 * len(self.shape))(*self.shape)
        managed = _DLManagedTensor()
        t = managed.dl_tensor
        t.data = self.ptr
        t.device = _DLDevice(KDL_CUDA, self.device_id)
        t.ndim = len(self.shape)
        t.dtype = _DLDataType(KDL_FLOAT, 32, 1)
        t.shape = shape
        t.strides = None
        t.byte_offset = 0
        managed.deleter = None
        self._keep.append((managed, shape))
        return _capsule_new(ctypes.addressof(managed), b"dltensor", None)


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
