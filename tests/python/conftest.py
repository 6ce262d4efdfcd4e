"""Shared fixtures of the module tests: small generated tables, the `tavrel`
command of the same build (the C++ results to compare with), and a stand-in
DLPack producer whose arrays claim to live on a CUDA device."""

import ctypes
import os
import subprocess
import threading
import time

import numpy as np
import pytest

import _tavrel as tv


def make_table(seed, n_rows=400, n_features=5, task="regression", grid=False):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n_rows, n_features)).astype(np.float32)
    if grid:
        # Values on a 0.01 grid: cut points print exactly in a dump.
        X = np.round(X, 2).astype(np.float32)
    signal = 2.0 * X[:, 0] - X[:, 1] + 0.5 * X[:, 2] * X[:, 3]
    if task == "binary":
        y = (signal + rng.normal(scale=0.3, size=n_rows) > 0).astype(np.float32)
    elif task == "count":
        y = rng.poisson(np.exp(0.3 * signal.clip(-3, 3))).astype(np.float32)
    else:
        y = (signal + rng.normal(scale=0.1, size=n_rows)).astype(np.float32)
    return X, y


def ticks_during(work):
    """How many times another Python thread ran while `work()` ran: none when
    `work` keeps the interpreter lock throughout."""
    ticks = []
    stop = threading.Event()

    def spin():
        while not stop.is_set():
            ticks.append(time.perf_counter())
            time.sleep(0.0005)

    spinner = threading.Thread(target=spin)
    spinner.start()
    time.sleep(0.01)
    try:
        start = time.perf_counter()
        work()
        end = time.perf_counter()
    finally:
        stop.set()
        spinner.join()
    return sum(start < t < end for t in ticks)


@pytest.fixture
def table():
    return make_table(0)


@pytest.fixture
def binary_table():
    return make_table(1, task="binary")


class Cli:
    """The `tavrel` command of this build, run on files in a temporary folder."""

    def __init__(self, exe, folder):
        self.exe = exe
        self.folder = folder

    def path(self, name):
        return str(self.folder / name)

    def run(self, *args):
        done = subprocess.run([self.exe, *args], capture_output=True, text=True, check=False)
        assert done.returncode == 0, done.stderr
        return done.stdout

    def write_csv(self, name, X, y):
        """A CSV table the command reads back to the same float32 values."""
        header = ",".join(["label"] + [f"f{j}" for j in range(X.shape[1])])
        path = self.path(name)
        np.savetxt(path, np.column_stack([y, X]), fmt="%.9g", delimiter=",", header=header, comments="")
        return path

    def predict(self, model_path, csv_path, *extra):
        out = self.run("predict", "--model", model_path, "--data", csv_path, *extra)
        lines = out.split("\n")
        assert lines[0] == "prediction"
        return np.array([float(v) for v in lines[1:] if v], dtype=np.float32)


@pytest.fixture
def cli(tmp_path):
    build = os.environ.get("TAVREL_BUILD_DIR")
    exe = os.path.join(build, "apps", "tavrel") if build else None
    if not exe or not os.path.exists(exe):
        pytest.skip("the tavrel command of this build is not known (set TAVREL_BUILD_DIR)")
    return Cli(exe, tmp_path)


# ---- a DLPack producer on a pretend CUDA device ----------------------------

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
_DLTENSOR = b"dltensor"


class FakeCudaArray:
    """Float32 values that report a CUDA device through `__dlpack_device__`
    and hand out DLPack capsules saying so. The memory is host memory that
    this object keeps; nothing may read it as device memory, and without a
    device nothing does."""

    def __init__(self, values, device_id=0, null_data=False):
        self.host = np.ascontiguousarray(values, dtype=np.float32)
        self.device_id = device_id
        self.null_data = null_data
        self._keep = []

    def __dlpack_device__(self):
        return (KDL_CUDA, self.device_id)

    def __dlpack__(self, stream=None, max_version=None, **kwargs):
        shape = (ctypes.c_int64 * self.host.ndim)(*self.host.shape)
        managed = _DLManagedTensor()
        t = managed.dl_tensor
        t.data = None if self.null_data else self.host.ctypes.data
        t.device = _DLDevice(KDL_CUDA, self.device_id)
        t.ndim = self.host.ndim
        t.dtype = _DLDataType(KDL_FLOAT, 32, 1)
        t.shape = shape
        t.strides = None
        t.byte_offset = 0
        managed.deleter = None
        self._keep.append((managed, shape))
        return _capsule_new(ctypes.addressof(managed), _DLTENSOR, None)


@pytest.fixture
def no_device():
    if tv.cuda_available():
        pytest.skip("a CUDA device is present: the no-device refusals do not apply")
