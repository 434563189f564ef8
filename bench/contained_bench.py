#!/usr/bin/env python3
"""Benchmarks of the contained runs of the Python package against the in-process ones.

1. ``vorsa.sweep`` of N simulations (default 2000: Vorsa.dolvy draining from
   level 2 through openings from 0.001 to 0.1, to empty) on ``--threads``
   threads (default 14), contained (one child process running the grid on
   its threads) and in this process (``contained=False``), interleaved; the
   medians of the throughputs and their ratio, against the target 0.9.
2. ``vorsa.simulate`` of 100 rows, contained and in this process: the
   median wall time of each and the difference, against the target 2 ms.
3. The first ``vorsa.load`` of a module in a fresh interpreter (NumPy and
   the package imported first), the median of ``--loads`` interpreters,
   against the target 15 ms.
4. ``vorsa inspect`` of the module, the median wall time and CPU time (of
   the tool and its children) of ``--inspects`` runs and the ratio of their
   sums, against the target 1.3.

    /usr/bin/python3 bench/contained_bench.py [--build build/bench] [--simulations 2000] [--threads 14]

Prints Markdown tables with the date, the machine and its load.
"""

import argparse
import os
import resource
import subprocess
import sys
import time

import numpy as np

from machine import header, load


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build/bench", help="the build tree holding the package")
    parser.add_argument("--simulations", type=int, default=2000)
    parser.add_argument("--threads", type=int, default=14)
    parser.add_argument("--repetitions", type=int, default=9, help="sweeps of each kind (medians are printed)")
    parser.add_argument("--calls", type=int, default=200, help="simulate calls of each kind")
    parser.add_argument("--loads", type=int, default=15, help="fresh interpreters timing their first vorsa.load")
    parser.add_argument("--inspects", type=int, default=40, help="runs of vorsa inspect")
    args = parser.parse_args()

    sys.path.insert(0, os.path.join(args.build, "python", "site"))
    import vorsa  # noqa: E402

    module_path = os.path.join(args.build, "components", "dolvy_module.so")
    module = vorsa.load(module_path)
    params = {"Sdolvy": 1.0, "g": 9.81}
    vary = {"Sodtok": np.geomspace(1e-3, 1e-1, args.simulations)}

    def sweep(contained):
        t0 = time.perf_counter()
        result = vorsa.sweep(module, params, vary, level0=2.0, stop_time=1e5, threads=args.threads,
                             contained=contained, progress=False)
        return time.perf_counter() - t0, result

    reference = sweep(False)[1]
    walls = {True: [], False: []}
    for _ in range(args.repetitions):
        for contained in (True, False):
            wall, result = sweep(contained)
            if result != reference:
                sys.exit(f"the sweep (contained={contained}) differs from the in-process one")
            walls[contained].append(wall)
    rate = {k: args.simulations / float(np.median(v)) for k, v in walls.items()}

    one = {**params, "Sodtok": 0.001}
    times = {True: [], False: []}
    reference_run = vorsa.simulate(module, one, 2.0, 100.0, contained=False)
    assert len(reference_run.t) == 101
    for _ in range(args.calls):
        for contained in (True, False):
            t0 = time.perf_counter()
            r = vorsa.simulate(module, one, 2.0, 100.0, contained=contained)
            times[contained].append(time.perf_counter() - t0)
            if r != reference_run:
                sys.exit(f"the simulation (contained={contained}) differs from the in-process one")
    ms = {k: float(np.median(v)) * 1e3 for k, v in times.items()}

    print(header())
    print()
    print(f"vorsa.sweep of {args.simulations} simulations on {args.threads} threads (medians of {args.repetitions}):")
    print()
    print("| run | wall s | simulations/s |")
    print("|---|---:|---:|")
    for k, name in ((False, "in this process"), (True, "contained")):
        print(f"| {name} | {float(np.median(walls[k])):.3f} | {rate[k]:.0f} |")
    ratio = rate[True] / rate[False]
    print()
    print(f"contained / in-process throughput: {ratio:.3f} (target at least 0.9: {'met' if ratio >= 0.9 else 'missed'})")
    print()
    print(f"vorsa.simulate of 101 rows (medians of {args.calls} calls):")
    print()
    print("| run | wall ms |")
    print("|---|---:|")
    for k, name in ((False, "in this process"), (True, "contained")):
        print(f"| {name} | {ms[k]:.3f} |")
    extra = ms[True] - ms[False]
    print()
    print(f"the child costs {extra:.3f} ms more (target at most 2 ms: {'met' if extra <= 2.0 else 'missed'})")

    site = os.path.join(args.build, "python", "site")
    first_load = ("import sys, time\nsys.path.insert(0, sys.argv[1])\nimport numpy, vorsa\nt = time.perf_counter()\n"
                  "vorsa.load(sys.argv[2])\nprint(time.perf_counter() - t)\n")
    loads = [float(subprocess.run([sys.executable, "-c", first_load, site, module_path], check=True,
                                  capture_output=True, text=True).stdout) for _ in range(args.loads)]
    load_ms = float(np.median(loads)) * 1e3
    print()
    print(f"first vorsa.load in a fresh interpreter (median of {args.loads}): {load_ms:.2f} ms "
          f"(target at most 15 ms: {'met' if load_ms <= 15.0 else 'missed'})")

    tool = os.path.join(args.build, "cli", "vorsa")
    walls_inspect, cpus_inspect = [], []
    for _ in range(args.inspects):
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        t0 = time.perf_counter()
        subprocess.run([tool, "inspect", module_path], check=True, stdout=subprocess.DEVNULL)
        walls_inspect.append(time.perf_counter() - t0)
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        cpus_inspect.append(after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime)
    inspect_ratio = sum(walls_inspect) / sum(cpus_inspect)
    print(f"vorsa inspect (median of {args.inspects}): {float(np.median(walls_inspect)) * 1e3:.2f} ms wall, "
          f"{float(np.median(cpus_inspect)) * 1e3:.2f} ms CPU, wall / CPU {inspect_ratio:.2f} "
          f"(target at most 1.3: {'met' if inspect_ratio <= 1.3 else 'missed'})")
    print(f"load average after the run: {load()}")


if __name__ == "__main__":
    main()
