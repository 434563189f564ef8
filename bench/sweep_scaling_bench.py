#!/usr/bin/env python3
"""Benchmark: vorsa.sweep of 10,000 simulations on 1 ... 14 threads.

The grid is Vorsa.dolvy draining from level 2 through 100 openings from 0.001
to 0.1 times 100 tank areas from 0.5 to 2, to empty. Per thread count, the
medians of the repetitions (thread counts interleaved, so that a change of
the machine's load weighs on all alike): the wall time, the process's CPU
time, the speedup by wall time over one thread against the target 0.8 x N,
the CPUs the run had (CPU time / wall time) and the context switches of the
process (voluntary and involuntary, all threads). Every run's table must be
the one-thread table bit for bit.

Beside it, the ceiling the machine sets: the same simulations on N plain C++
threads, each its equal share of the points in one call of the C++ rows, no
Python and no scheduling (Module._time_rows_on_threads), and its speedup.

    /usr/bin/python3 bench/sweep_scaling_bench.py [--build build/default] [--max-threads 14] [--repetitions 3]

Prints a Markdown table with the date, the machine and its load.
"""

import argparse
import os
import resource
import sys
import time

import numpy as np

parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
parser.add_argument("--build", default="build/default", help="the build tree holding the package")
parser.add_argument("--max-threads", type=int, default=14)
parser.add_argument("--repetitions", type=int, default=3)
args = parser.parse_args()

sys.path.insert(0, os.path.join(args.build, "python", "site"))
import vorsa  # noqa: E402
from machine import header, load  # noqa: E402

module = vorsa.load(os.path.join(args.build, "components", "dolvy_module.so"))
vary = {"Sodtok": np.geomspace(1e-3, 1e-1, 100), "Sdolvy": np.linspace(0.5, 2.0, 100)}
points = 100 * 100


def switches():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_nvcsw + r.ru_nivcsw


def plain(threads):
    grid = np.stack([m.ravel() for m in np.meshgrid(*vary.values(), indexing="ij")], axis=1)
    return module._core._time_rows_on_threads({"g": 9.81}, list(vary), grid, 2.0, 1e5, threads)


def run(threads):
    s0, wall0, cpu0 = switches(), time.perf_counter(), time.process_time()
    result = vorsa.sweep(module, {"g": 9.81}, vary, level0=2.0, stop_time=1e5, threads=threads,
                         progress=False)
    return time.perf_counter() - wall0, time.process_time() - cpu0, switches() - s0, result




print(header())
print()
counts = [1, 2, 4, 6, 8, 10, 12, 14]
counts = [n for n in counts if n <= args.max_threads]
reference = run(1)[3]
runs = {n: [] for n in counts}
for _ in range(args.repetitions):
    for n in counts:
        wall, cpu, cs, result = run(n)
        for c in reference.columns:
            if not np.array_equal(result[c], reference[c]):
                sys.exit(f"the sweep on {n} threads differs from one thread's in {c}")
        runs[n].append((wall, cpu, cs, plain(n)))
best = {n: tuple(np.median(np.array(r), axis=0)) for n, r in runs.items()}

print(f"vorsa.sweep of {points} simulations (medians of {args.repetitions} runs):")
print()
print("| threads | wall s | CPU s | speedup | target 0.8·N | CPUs used | context switches | plain C++ wall s | "
      "plain C++ speedup |")
print("|---:|---:|---:|---:|---|---:|---:|---:|---:|")
wall1, plain1 = best[1][0], best[1][3]
for n in counts:
    wall, cpu, cs, plain_wall = best[n]
    speedup = wall1 / wall
    print(f"| {n} | {wall:.3f} | {cpu:.3f} | {speedup:.2f} | {'met' if speedup >= 0.8 * n else 'missed'} | "
          f"{cpu / wall:.2f} | {cs:.0f} | {plain_wall:.3f} | {plain1 / plain_wall:.2f} |")
print()
print(f"load average after the run: {load()}")
