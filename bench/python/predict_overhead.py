"""Overhead of Model.predict from Python against the C++ call it makes.

Trains a model (100 trees of depth 6 on 28 features), saves it, and times,
side by side in one run, `Model.predict` on 1, 1,000 and 1,000,000 rows and the
same booster call made in-process by tavrel-predict-call (output allocation,
predict_at and the inverse link), on one thread and on the automatic count. Rounds alternate between the two so that
load from other processes hits both alike; the figures are medians. A prediction
uses the process's default thread count, so each count runs in a process of its
own, with OMP_NUM_THREADS=1 for one thread.

usage: python bench/python/predict_overhead.py [BUILD_DIR]
(BUILD_DIR defaults to build/; the module is taken from BUILD_DIR/src/python)
"""

import os
import subprocess
import sys
import tempfile
import time

import numpy as np

root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build"))
sys.path.insert(0, os.path.join(build, "src", "python"))
import _tavrel as tv  # noqa: E402

N_FEATURES = 28
ROUNDS = 5
CASES = [(1, 2000), (1_000, 400), (1_000_000, 5)]  # rows, calls per round (1 row: the fixed cost)
THREADS = [1, 0]  # parallel.n_threads: one, then automatic
ONE_COUNT = "TAVREL_PREDICT_OVERHEAD_THREADS"  # set in the process that measures one count


def python_median(model, X, calls):
    times = []
    for _ in range(calls):
        start = time.perf_counter()
        model.predict(X)
        times.append(time.perf_counter() - start)
    return float(np.median(times))


def main():
    if ONE_COUNT not in os.environ:
        for threads in THREADS:
            env = dict(os.environ, **{ONE_COUNT: str(threads)})
            env.pop("OMP_NUM_THREADS", None)
            if threads:
                env["OMP_NUM_THREADS"] = str(threads)
            subprocess.run([sys.executable, os.path.abspath(__file__), build], env=env, check=True)
        return
    threads = int(os.environ[ONE_COUNT])
    tool = os.path.join(build, "bench", "python", "tavrel-predict-call")
    rng = np.random.default_rng(0)
    X_train = rng.normal(size=(50_000, N_FEATURES)).astype(np.float32)
    y_train = (X_train[:, :4].sum(axis=1) + rng.normal(size=len(X_train)) > 0).astype(np.float32)
    model = tv.train(
        [("dispatch.objective_name", "logloss"), ("booster.n_iters", "100"), ("tree.max_depth", "6")],
        X_train, y_train,
    )
    X = rng.normal(size=(CASES[-1][0], N_FEATURES)).astype(np.float32)
    print(f"model: {model.n_iters} trees, depth 6, {N_FEATURES} features")
    with tempfile.TemporaryDirectory() as folder:
        model_path = os.path.join(folder, "model.tvl")
        x_path = os.path.join(folder, "x.f32")
        model.save(model_path)
        X.tofile(x_path)
        print(f"{'threads':>7} {'rows':>10} {'python (s)':>12} {'C++ (s)':>12} {'overhead (s)':>13} {'ratio':>7}")
        for rows, calls in CASES:
            part = X[:rows]
            py, cpp = [], []
            for _ in range(ROUNDS):
                out = subprocess.run([tool, model_path, x_path, str(N_FEATURES), str(rows), str(calls), str(threads)],
                                     capture_output=True, text=True, check=True).stdout.split()
                cpp.append(float(out[0]))
                py.append(python_median(model, part, calls))
            # Both compute the same predictions.
            expected = float(out[2])
            got = float(np.sum(model.predict(part).astype(np.float64)))
            assert abs(got - expected) <= 1e-9 * max(1.0, abs(expected)), (got, expected)
            p, c = float(np.median(py)), float(np.median(cpp))
            print(f"{tv._n_threads():>7} {rows:>10} {p:>12.6f} {c:>12.6f} {p - c:>13.6f} {p / c:>7.3f}")


if __name__ == "__main__":
    main()
