"""Shared fixtures of the module tests: small generated tables, a new
interpreter's command line, the `tavrel` command of the same build (the C++
results to compare with), and a stand-in DLPack producer whose arrays claim
to live on a CUDA device."""

import os
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import _tavrel as tv
from dlpack_capsule import KDL_CUDA, cuda_float32_capsule

# fake_device/ needs the module built over the emulated device: ctest runs it
# with that build on the path, and a plain run of this folder leaves it out.
collect_ignore = ["fake_device"]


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


# A new interpreter's terminating signals as at a terminal: a test run
# started by nohup, or as a script's background job, hands its children
# SIGHUP or SIGINT ignored (and Python then sets no KeyboardInterrupt), so
# a signal a test sends would do nothing.
SIGNALS_AS_AT_A_TERMINAL = (
    "import signal as _s\n"
    "_s.signal(_s.SIGINT, _s.default_int_handler)\n"
    "_s.signal(_s.SIGTERM, _s.SIG_DFL)\n"
    "_s.signal(_s.SIGHUP, _s.SIG_DFL)\n"
    "_s.pthread_sigmask(_s.SIG_UNBLOCK, {_s.SIGINT, _s.SIGTERM, _s.SIGHUP})\n"
    "del _s\n"
)


def python_command(code, *args):
    """A new interpreter running `code` with `args`, this folder's helpers
    importable and its terminating signals as at a terminal."""
    here = os.path.dirname(os.path.abspath(__file__))
    return [sys.executable, "-c", f"import sys; sys.path.insert(0, {here!r})\n{SIGNALS_AS_AT_A_TERMINAL}{code}",
            *map(str, args)]


def misaligned(values):
    """The float32 values of `values` in an array that starts one byte past
    an aligned address, as np.frombuffer(buf, np.float32, offset=1) makes."""
    values = np.ascontiguousarray(values, dtype=np.float32)
    out = np.frombuffer(bytearray(values.nbytes + 1), np.float32, count=values.size, offset=1).reshape(values.shape)
    out[...] = values
    assert out.ctypes.data % 4 != 0 and not out.flags.aligned
    return out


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
        data = None if self.null_data else self.host.ctypes.data
        return cuda_float32_capsule(self._keep, data, self.host.shape, self.device_id)


@pytest.fixture
def no_device():
    if tv.cuda_available():
        pytest.skip("a CUDA device is present: the no-device refusals do not apply")
