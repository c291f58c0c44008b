"""What each solver tries on the tuning split, and the rule that picks one
setting per solver for the report split.

The settings were listed here before any run, twelve for every solver, so
that no solver is tuned harder than another: for each peer its sample size
n on one grid and one setting of its own (its population, its initial
step, its model's size, its coefficients), for kovalin's default method
its first sample size, its population and its cap on samples. Every
peer minimises the fixed-sample (SAA) objective, the mode that led on
both areas for every peer in earlier tunings. One rule chooses for all: the largest sum of
the two profile areas (tau = 0.1 and 10^-3) over the tuning problems every
setting of that solver ran, f_L from the fixed table; ties go to the
setting listed first.
"""
import json
from pathlib import Path

import numpy as np

SAMPLES = (5, 10, 20, 30, 50, 100)
GRIDS = {
    "kovalin": [f"n_samples={n},popsize={k},cap={cap}" for n in (3, 5, 8) for k in (1, 2)
                for cap in ("default", "budget")],
    "cma": [f"mode=saa,n={n},popsize={k}" for n in SAMPLES for k in (1, 2)],
    "nelder-mead": [f"mode=saa,n={n},adaptive={a}" for n in SAMPLES for a in (0, 1)],
    "powell": [f"mode=saa,n={n},step={s}" for n in SAMPLES for s in (1, 0.3)],
    "bobyqa": [f"mode=saa,n={n},npt={m}" for n in SAMPLES for m in ("linear", "quadratic")],
    "astro-df": [f"n={n},step={s}" for n in (2, 3, 5, 10, 30, 100) for s in (1, 3)],
}
# kovalin.minimize's defaults in the grid's terms: reported beside the
# chosen setting when the rule picks another, since they are what users get.
KOVALIN_DEFAULTS = "n_samples=3,popsize=2,cap=default"
CHOSEN = Path(__file__).parent / "risk_tuned.json"


def label(solver, text):
    return f"{solver} {text}"


def solver_of(run_label):
    return run_label.split(" ", 1)[0]


def choose(curves_by_solver):
    """{solver: the chosen setting's text} from {solver: {label: {tau: area}}}."""
    chosen = {}
    for solver, areas in curves_by_solver.items():
        ordered = [text for text in GRIDS[solver] if label(solver, text) in areas]
        if len(ordered) < len(GRIDS[solver]):
            continue  # a grid not run in full chooses nothing
        sums = [sum(areas[label(solver, text)].values()) for text in ordered]
        chosen[solver] = ordered[int(np.argmax(sums))]
    return chosen


def chosen_settings(path=CHOSEN):
    """The settings the last tuning chose, {solver: text}."""
    return json.loads(Path(path).read_text())
