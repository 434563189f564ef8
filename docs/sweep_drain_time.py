#!/usr/bin/env python3
# %% [markdown]
# # Draining a tank through openings of every size, with and without inflow
#
# A notebook in the percent format (each `# %%` a cell), as a user of the
# package `vorsa` writes one: sweep the opening area of `Vorsa.dolvy` against
# a constant inflow, put the table in pandas, plot the drain time and the
# level the tank settles at beside their closed forms. It runs headless as a
# script too, and writes docs/sweep_drain_time.png (or the path given):
#
#     PYTHONPATH=build/default/python/site /usr/bin/python3 docs/sweep_drain_time.py [OUT.png]
#
# Needs matplotlib and pandas (Debian: python3-matplotlib python3-pandas).

# %%
import os
import sys

import numpy as np

try:
    import vorsa
except ImportError:  # from the project root, the default build's package
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "build", "default",
                                    "python", "site"))
    import vorsa

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

module = vorsa.load(vorsa.modules()["dolvy_module"])
tank = module.declaration.tank
opening, area, gravity = tank.opening_area, tank.tank_area, tank.gravity  # "Sodtok", "Sdolvy", "g"
tank

# %% [markdown]
# One simulation per opening area and inflow, from the level h0 until the
# tank runs empty or the stop time.

# %%
H0, S, G = 2.0, 1.0, 9.81
areas = np.geomspace(3e-3, 5e-2, 25)
inflows = [0.0, 0.002, 0.005, 0.01]
result = vorsa.sweep(module, {area: S, gravity: G}, {opening: areas, "inflow": inflows}, level0=H0,
                     stop_time=3000.0, progress=True)
result

# %% [markdown]
# In pandas: a row per point, indexed by the opening and the inflow. Without
# inflow the tank runs empty, at Torricelli's T = (S/A)·sqrt(2·h0/g); with an
# inflow q it settles where the outflow through the opening equals it,
# h = q²/(2·g·A²), and never empties.

# %%
frame = result.to_pandas()
drain_time = frame["end_time"].where(frame["stop_reason"] == "empty").unstack("inflow")
settled = frame["final_level"].unstack("inflow")
torricelli = (S / areas) * np.sqrt(2 * H0 / G)
balance = {q: q**2 / (2 * G * areas**2) for q in inflows[1:]}
drain_time.head()

# %%
fig, (left, right) = plt.subplots(1, 2, figsize=(11, 4.5), constrained_layout=True)
left.loglog(areas, torricelli, "-", color="0.6", lw=3, label="Torricelli: (S/A)·sqrt(2·h0/g)")
left.loglog(areas, drain_time[0.0], "o", ms=4, color="C0", label="vorsa.sweep, no inflow")
left.set_xlabel(f"opening area {opening} [{result.units[opening]}]")
left.set_ylabel(f"drain time [{result.units['end_time']}]")
left.set_title(f"{tank.component}: empty from h0 = {H0} m")
for k, q in enumerate(inflows[1:], start=1):
    right.loglog(areas, balance[q], "-", color="0.6", lw=3, label="q²/(2·g·A²)" if k == 1 else None)
    right.loglog(areas, settled[q], "o", ms=4, color=f"C{k}", label=f"inflow {q} m³/s")
right.set_xlabel(f"opening area {opening} [{result.units[opening]}]")
right.set_ylabel(f"level after {3000.0:g} s [{result.units['final_level']}]")
right.set_title("the level the inflow holds")
for ax in (left, right):
    ax.legend()
    ax.grid(True, which="both", alpha=0.3)

# %%
drain_difference = np.abs(drain_time[0.0].to_numpy() / torricelli - 1).max()
balance_difference = max(np.abs(settled[q].to_numpy() / balance[q] - 1).max() for q in inflows[1:])
if not (drain_difference < 1e-3 and balance_difference < 1e-3):
    sys.exit(f"the simulations are off their closed forms by {drain_difference:.2g} and {balance_difference:.2g}")
output = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                            "sweep_drain_time.png")
temporary = output + ".tmp.png"
fig.savefig(temporary, dpi=100, metadata={"Software": None})
os.replace(temporary, output)
print(f"{result.points} simulations; drain time within {drain_difference:.1g} of Torricelli's, settled level "
      f"within {balance_difference:.1g} of the balance; wrote {output}")
