#!/usr/bin/env python3
"""Benchmarks of the Python package: vorsa.sweep over threads, and its per-task overhead on pools and Dask.

1. ``vorsa.sweep`` of N simulations (default 1000: Vorsa.dolvy draining from
   level 2 through openings from 0.001 to 0.1, to empty) on 1, 2, 4 ...
   threads up to the CPUs this process may use. Per thread count (medians
   of the repetitions): the wall time, the process's CPU time, the
   throughput (simulations per wall second), the speedup over one thread,
   the CPUs the run actually had (CPU time / wall time) and the speedup by
   CPU time (the speedup if each thread had had a CPU of its own: N x the
   one-thread CPU time / this run's CPU time), against the target 0.8 x N.
2. The per-task overhead of ``vorsa.sweep`` on a process pool and on a local
   Dask cluster (``--overhead-workers`` worker processes, loopback): the same
   2,000 short simulations (draining for 1 ms) in one-point slices and in one
   slice per worker; the difference in wall time over the difference in
   tasks is what a task costs the sweep. Beside it, the median time the
   caller spends submitting one task, and Dask's own floor: the wall time
   per call of 2,000 calls of a function that returns its argument, mapped
   at once.

    /usr/bin/python3 bench/sweep_bench.py [--build build/bench] [--simulations 1000] [--repetitions 9]

Prints Markdown tables with the date, the machine and its load.
"""

import argparse
import os
import sys
import time

import numpy as np

from machine import header, load


def _same(x):
    return x


def main():
    # Everything runs here: the pools' spawned workers import this file as a module.
    global args, module, params, vary
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build/bench", help="the build tree holding the package")
    parser.add_argument("--simulations", type=int, default=1000)
    parser.add_argument("--repetitions", type=int, default=9, help="runs per thread count (medians are printed)")
    parser.add_argument("--max-threads", type=int, default=len(os.sched_getaffinity(0)))
    parser.add_argument("--overhead-workers", type=int, default=4)
    parser.add_argument("--only-overhead", action="store_true", help="run only the per-task overhead (2. above)")
    args = parser.parse_args()

    sys.path.insert(0, os.path.join(args.build, "python", "site"))
    import vorsa  # noqa: E402

    module = vorsa.load(os.path.join(args.build, "components", "dolvy_module.so"))
    params = {"Sdolvy": 1.0, "g": 9.81}
    vary = {"Sodtok": np.geomspace(1e-3, 1e-1, args.simulations)}


    def run(threads):
        wall0, cpu0 = time.perf_counter(), time.process_time()
        result = vorsa.sweep(module, params, vary, level0=2.0, stop_time=1e5, threads=threads, progress=False)
        wall, cpu = time.perf_counter() - wall0, time.process_time() - cpu0
        return wall, cpu, result



    def per_task_overhead():
        import concurrent.futures
        import multiprocessing

        from vorsa import _sweep

        short = {"Sodtok": np.geomspace(1e-3, 1e-1, 2000)}
        submits = []
        submit = _sweep._submit

        def timed_submit(tasks, calls):
            t0 = time.perf_counter()
            futures = submit(tasks, calls)
            submits.append((time.perf_counter() - t0) / len(calls))
            return futures

        def wall(executor, chunk):
            t0 = time.perf_counter()
            vorsa.sweep(module, params, short, level0=2.0, stop_time=1e-3, executor=executor, chunk_size=chunk,
                        progress=False)
            return time.perf_counter() - t0

        def measure(executor):
            wall(executor, 100)  # every worker has loaded the module
            big = -(-len(short["Sodtok"]) // args.overhead_workers)
            small_walls, big_walls, medians = [], [], []
            _sweep._submit = timed_submit
            try:
                for _ in range(3):
                    submits.clear()
                    small_walls.append(wall(executor, 1))
                    medians.append(float(np.median(submits)))
                    big_walls.append(wall(executor, big))
            finally:
                _sweep._submit = submit
            tasks = len(short["Sodtok"]) - args.overhead_workers
            return (float(np.median(small_walls)) - float(np.median(big_walls))) / tasks, float(np.median(medians))

        rows = []
        context = multiprocessing.get_context("spawn")
        with concurrent.futures.ProcessPoolExecutor(args.overhead_workers, mp_context=context) as pool:
            rows.append(("process pool (spawn)", *measure(pool)))
        try:
            import distributed
        except ImportError:
            distributed = None
        if distributed is not None:
            with distributed.LocalCluster(n_workers=args.overhead_workers, threads_per_worker=1, processes=True,
                                          host="127.0.0.1", dashboard_address=None,
                                          worker_dashboard_address=None) as cluster, distributed.Client(cluster) as client:
                rows.append(("Dask LocalCluster", *measure(client.get_executor())))
                # Dask's own floor on this machine: 2,000 calls of a function that
                # returns its argument, mapped at once, per call.
                floors = []
                for _ in range(3):
                    t0 = time.perf_counter()
                    client.gather(client.map(_same, range(2000), pure=False))
                    floors.append((time.perf_counter() - t0) / 2000)
                rows.append(("Dask LocalCluster: `client.map` of a function returning its argument", float(np.median(floors)),
                             float("nan")))
        print(f"vorsa.sweep's per-task overhead, {args.overhead_workers} worker processes (medians of 3 runs):")
        print()
        print("| executor | overhead per task ms | submitting a task ms |")
        print("|---|---:|---:|")
        for name, overhead, submitting in rows:
            print(f"| {name} | {overhead * 1e3:.2f} | {'' if submitting != submitting else f'{submitting * 1e3:.2f}'} |")
        print()


    print(header())
    print()
    if args.only_overhead:
        per_task_overhead()
        print(f"load average after the run: {load()}")
        sys.exit(0)

    counts = [1]
    while counts[-1] * 2 <= args.max_threads:
        counts.append(counts[-1] * 2)
    reference = run(1)[2]  # warm-up, and the table every other run must reproduce
    runs = {n: [] for n in counts}
    for _ in range(args.repetitions):
        for n in counts:  # interleaved, so that a change of load weighs on every count alike
            wall, cpu, result = run(n)
            for c in reference.columns:
                if not np.array_equal(result[c], reference[c]):
                    sys.exit(f"the sweep on {n} threads differs from one thread's in {c}")
            runs[n].append((wall, cpu))
    best = {n: tuple(np.median(np.array(r), axis=0)) for n, r in runs.items()}

    print(f"vorsa.sweep of {args.simulations} simulations (medians of {args.repetitions} runs):")
    print()
    print("| threads | wall s | CPU s | simulations/s | speedup | CPUs used | speedup by CPU time | target 0.8·N |")
    print("|---:|---:|---:|---:|---:|---:|---:|---|")
    wall1, cpu1 = best[1]
    for n in counts:
        wall, cpu = best[n]
        by_cpu = n * cpu1 / cpu
        print(f"| {n} | {wall:.3f} | {cpu:.3f} | {args.simulations / wall:.0f} | {wall1 / wall:.2f} | {cpu / wall:.2f} | "
              f"{by_cpu:.2f} | {'met' if by_cpu >= 0.8 * n else 'missed'} |")
    print()

    per_task_overhead()
    print(f"load average after the run: {load()}")


if __name__ == "__main__":
    main()
