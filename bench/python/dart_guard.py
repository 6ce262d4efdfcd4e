"""A DART training whose prediction guard follows the training rows.

The guard settles most rounds from the trees' leaf ranges; where that bound
cannot rule out a prediction past the float range (or past poisson's
ceiling), it follows every training row's sum of leaf values, through DART's
re-weighting of the dropped trees too. An mae DART training of 100,000 x 10
(drop rate 0.1, learning rate 0.1) on labels near 8e36 takes that path from
round 47 on (the sums of the trees' leaf magnitudes pass the float range
while every prediction stays far below it); the same training on the labels
near 1, which the bound settles, shows the rest of the cost.
Builds given together alternate (the order flips every repetition); the
figures are medians, each line with the load average, since timings on a
shared machine are noisy.

usage: python bench/python/dart_guard.py [BUILD_DIR [BASE_BUILD_DIR]]
       (BUILD_DIR defaults to build/; ROWS, ROUNDS, REPS, THREADS from the
       environment: 100000, 250, 3, 3)
"""

import os
import subprocess
import sys
import time

import numpy as np

root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ROWS = int(os.environ.get("ROWS", "100000"))
ROUNDS = os.environ.get("ROUNDS", "250")
REPS = int(os.environ.get("REPS", "3"))
THREADS = os.environ.get("THREADS", "3")

CHILD = r"""
import sys, time
import numpy as np
sys.path.insert(0, sys.argv[1])
import _tavrel as tv
data = np.load(sys.argv[2])
params = [tuple(p.split("=", 1)) for p in sys.argv[3:]]
start = time.perf_counter()
try:
    model = tv.train(params, data["X"], data["y"])
    outcome = f"{model.n_iters} rounds"
except RuntimeError as e:
    outcome = str(e).split(";")[0]
print(time.perf_counter() - start, outcome)
"""


def tables(folder):
    rng = np.random.default_rng(0)
    X = rng.normal(size=(ROWS, 10)).astype(np.float32)
    signal = (X[:, 0] + 0.5 * X[:, 1] * X[:, 2] + rng.normal(size=ROWS)).astype(np.float32)
    base = [f"booster.n_iters={ROUNDS}", "booster.learning_rate=0.1", "booster.dart_drop_rate=0.1",
            f"parallel.n_threads={THREADS}"]
    cases = [
        ("mae labels near 8e36", signal * np.float32(8e36), base + ["dispatch.objective_name=mae"]),
        ("mae labels near 1", signal, base + ["dispatch.objective_name=mae"]),
    ]
    out = []
    for i, (name, y, params) in enumerate(cases):
        path = os.path.join(folder, f"case{i}.npz")
        np.savez(path, X=X, y=y)
        out.append((name, path, params))
    return out


def run(build, path, params):
    module = os.path.join(os.path.abspath(build), "src", "python")
    line = subprocess.run([sys.executable, "-c", CHILD, module, path, *params], check=True, capture_output=True,
                          text=True).stdout.split(maxsplit=1)
    return float(line[0]), line[1].strip()


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def main():
    builds = sys.argv[1:3] if len(sys.argv) > 1 else [os.path.join(root, "build")]
    import tempfile
    with tempfile.TemporaryDirectory(prefix=f"tavrel-dart-guard-{os.getpid()}-") as folder:
        for name, path, params in tables(folder):
            times = {b: [] for b in builds}
            outcome = {}
            for rep in range(REPS):
                order = builds if rep % 2 == 0 else builds[::-1]
                for b in order:
                    seconds, outcome[b] = run(b, path, params)
                    times[b].append(seconds)
            medians = [float(np.median(times[b])) for b in builds]
            figures = "  ".join(f"{m:7.2f} s ({outcome[b]})" for m, b in zip(medians, builds))
            ratio = f"  new/base {medians[0] / medians[1]:.3f}" if len(builds) == 2 else ""
            print(f"{name:24s} {figures}{ratio}  load {load()}", flush=True)


if __name__ == "__main__":
    main()
