#!/usr/bin/env python3
"""Drain time of Vorsa.dolvy against its opening area, next to Torricelli's closed form.

Sweeps the opening area Sodtok of dolvy_module.so over two decades, simulates
the tank draining from level h0 until it runs empty, and plots the empty time
against the area with T = (S/A)·sqrt(2·h0/g) beside it, and their relative
difference below. Writes docs/sweep_drain_time.png (or the path given).

    PYTHONPATH=build/default/python/site /usr/bin/python3 docs/sweep_drain_time.py [OUT.png] [--module M.so]

Needs matplotlib (Debian: python3-matplotlib). From the project root, the
package and the module of the default build are found without PYTHONPATH.
"""

import argparse
import os
import sys

import numpy as np

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
try:
    import vorsa
except ImportError:
    sys.path.insert(0, os.path.join(root, "build", "default", "python", "site"))
    import vorsa

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

H0, S, G = 2.0, 1.0, 9.81

parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
parser.add_argument("output", nargs="?", default=os.path.join(root, "docs", "sweep_drain_time.png"))
parser.add_argument("--module", default=os.path.join(root, "build", "default", "components", "dolvy_module.so"))
args = parser.parse_args()

module = vorsa.load(args.module)
areas = np.geomspace(1e-3, 1e-1, 41)
result = vorsa.sweep(module, {"Sdolvy": S, "g": G}, {"Sodtok": areas}, level0=H0, stop_time=1e5)
if not (result["stop_reason"] == "empty").all():
    sys.exit("some tanks did not run empty before the stop time")
simulated = result["end_time"]
torricelli = (S / areas) * np.sqrt(2 * H0 / G)
difference = simulated / torricelli - 1

fig, (top, bottom) = plt.subplots(2, 1, sharex=True, figsize=(7, 6), height_ratios=[3, 1], constrained_layout=True)
top.loglog(areas, torricelli, "-", color="0.6", lw=3, label="Torricelli: (S/A)·sqrt(2·h0/g)")
top.loglog(areas, simulated, "o", ms=4, color="C0", label="vorsa.sweep: empty time")
top.set_ylabel("drain time [s]")
top.set_title(f"{module.declaration.qualified_name}: draining from h0 = {H0} (S = {S}, g = {G})")
top.legend()
top.grid(True, which="both", alpha=0.3)
bottom.semilogx(areas, difference, "o-", ms=3, color="C0")
bottom.set_xlabel("opening area Sodtok")
bottom.set_ylabel("relative difference")
bottom.ticklabel_format(axis="y", style="sci", scilimits=(0, 0), useOffset=False)
bottom.set_ylim(min(0.0, difference.min()) * 1.2, max(0.0, difference.max()) * 1.2)
bottom.grid(True, which="both", alpha=0.3)
tmp = args.output + ".tmp.png"
fig.savefig(tmp, dpi=100, metadata={"Software": None})
os.replace(tmp, args.output)
print(f"{len(result)} simulations, largest relative difference {np.abs(difference).max():.2g}; wrote {args.output}")
