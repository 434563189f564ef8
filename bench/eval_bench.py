#!/usr/bin/env python3
"""Benchmark of Module.eval against ctypes calls of the same callbacks.

In one run, on each module, at one point (vorsa eval's first example):

- ctypes: every registered callback called through ctypes with a
  method_input laid out once and one output buffer, as a user would call a
  module's callbacks from Python without the package (prebuilt function
  objects, argtypes set);
- ``Module.eval(params, variables)`` (the parameters bound once and kept) and
  ``BoundModule.eval(variables)``, each returning the typed ``Evaluation``;
- ``BoundModule.eval`` on NumPy arrays of N points (the GIL released; up to
  8 threads share them out), per point; and on arrays of 16,384 points, which
  one thread evaluates.

Batches of each alternate so that a busy neighbour weighs on all alike; the
medians are printed as a Markdown table with the machine's load, against the
targets (one point: at most 2 x ctypes; vectorised: at most 1 µs per point for
all callbacks).

    /usr/bin/python3 bench/eval_bench.py [--build build/default] [--points 1000000] [--repetitions 15]
"""

import argparse
import ctypes
import json
import os
import sys
import time

import numpy as np

parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
parser.add_argument("--build", default="build/default", help="the build tree holding the package")
parser.add_argument("--points", type=int, default=1_000_000, help="points of the vectorised evaluation")
parser.add_argument("--repetitions", type=int, default=15)
args = parser.parse_args()

sys.path.insert(0, os.path.join(args.build, "python", "site"))
import vorsa  # noqa: E402
from machine import header, load  # noqa: E402

# The build's modules (vorsa-modules.txt: name, built file, installed file),
# each with its row of the table of what it must be, which says where its
# level and flow are.
with open(os.path.join(args.build, "generated", "module_table.json"), encoding="utf-8") as f:
    ROWS = {row["name"]: row for row in json.load(f)}
with open(os.path.join(args.build, "vorsa-modules.txt"), encoding="utf-8") as f:
    MODULES = [line.split("\t")[:2] for line in f if line.strip()]


def point_of(row):
    """vorsa eval's first example: level 1 and flow 3, every other variable 0."""
    x = [0.0] * row["variable_count"]
    x[row["level"]], x[row["flow"]] = 1.0, 3.0
    return x


class MethodInput(ctypes.Structure):
    _fields_ = [("variables", ctypes.c_void_p), ("integers", ctypes.c_void_p), ("slot2", ctypes.c_void_p),
                ("slot3", ctypes.c_void_p), ("parameters", ctypes.c_void_p)]


CALLBACK = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_void_p)


def ctypes_calls(bound, variables):
    """A function that calls every callback of `bound` once through ctypes."""
    block, addresses = bound._core._addresses()
    functions = [CALLBACK(a) for a in addresses if a]
    x = (ctypes.c_double * 512)(*variables)
    modes = (ctypes.c_int32 * 16)()
    out = (ctypes.c_ubyte * 4096)()
    arg = MethodInput(ctypes.addressof(x), ctypes.addressof(modes), None, None, block)
    pin, pout = ctypes.byref(arg), ctypes.byref(out)

    def call():
        for f in functions:
            f(pin, pout)
    return call, len(functions)


def per_call_us(f, calls):
    t0 = time.perf_counter()
    for _ in range(calls):
        f()
    return (time.perf_counter() - t0) / calls * 1e6



print(header())
print()
print(f"One point (medians of {args.repetitions} alternating batches of 2000 calls); vectorised over "
      f"{args.points} points:")
print()
print("| module | callbacks | ctypes µs | Module.eval µs | ratio | BoundModule.eval µs | ratio | target ≤ 2 | "
      "vectorised µs/point | target ≤ 1 | one thread µs/point |")
print("|---|---:|---:|---:|---:|---:|---:|---|---:|---|---:|")
rng = np.random.default_rng(1)
h, q = rng.uniform(0, 2, args.points), rng.uniform(-1, 1, args.points)
for name, path in MODULES:
    row = ROWS[name]
    m = vorsa.load(path)
    params = {n: 1.5 + 0.25 * i for i, n in enumerate(m.parameter_names)}
    bound = m.bind(params)
    point = point_of(row)
    raw, callbacks = ctypes_calls(bound, point)
    grid = {row["level"]: h, row["flow"]: q}
    samples = {"ctypes": [], "eval": [], "bound": [], "vector": [], "one": []}
    small = {k: g[:16384] for k, g in grid.items()}
    for _ in range(args.repetitions):
        samples["ctypes"].append(per_call_us(raw, 2000))
        samples["eval"].append(per_call_us(lambda: m.eval(params, point), 2000))
        samples["bound"].append(per_call_us(lambda: bound.eval(point), 2000))
        t0 = time.perf_counter()
        bound.eval(grid)
        samples["vector"].append((time.perf_counter() - t0) / args.points * 1e6)
        t0 = time.perf_counter()
        bound.eval(small)
        samples["one"].append((time.perf_counter() - t0) / 16384 * 1e6)
    med = {k: float(np.median(v)) for k, v in samples.items()}
    worst = max(med["eval"], med["bound"]) / med["ctypes"]
    print(f"| {name} | {callbacks} | {med['ctypes']:.2f} | {med['eval']:.2f} | {med['eval'] / med['ctypes']:.2f} | "
          f"{med['bound']:.2f} | {med['bound'] / med['ctypes']:.2f} | {'met' if worst <= 2 else 'missed'} | "
          f"{med['vector']:.3f} | {'met' if med['vector'] <= 1 else 'missed'} | {med['one']:.3f} |")
print()
print(f"load average after the run: {load()}")
