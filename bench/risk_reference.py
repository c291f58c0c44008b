"""The fixed f_L of every risk-suite problem: the data profiles measure each
solver's gain against CVaR(x0) - f_L, so f_L must not depend on who is in a
table (the best of a table makes whoever set it solve that problem at any
tolerance by construction).

f_L is the least true risk among REFERENCE's solvers and FIRST_CHOICES,
each run once at three times the suite's
largest budget from a seed of its own, and the true risk at the
risk-averse optimum where it is known in closed form. It is
stored in bench/risk_f_low.json with the solver that set it; the suite
reports only the problems the table holds.

Run: python bench/risk_reference.py [--rounds SEEDS] [--dims 2,6,10,20] [--jobs J]
         [--split tune|report|all] [--output runs.jsonl]

With --output, a rerun skips the runs the file already holds; the table
is rewritten from every run the file holds (entries for other problems are
kept).
"""
import argparse
import json
import multiprocessing
import os
import sys
import time

import numpy as np

import risk_tuning
from bench_risk_suite import UNITS, parse_options, stored_runs
from harness import cpus
from risk_problems import F_LOW_TABLE, problems
from risk_solvers import MAX_DIMENSION, run_solver

BUDGET_FACTOR = 3
# The reference runs draw from seeds no suite run uses: a run of the same
# seed repeats the suite's run up to its budget (the budget only ends it),
# so a solver that stopped on its own rule would set f_L at its own answer
# and be solved at every tolerance by construction.
SEED_OFFSET = 10**6
# The solvers that lead somewhere in the suite and run at every d in the
# main venv (BOBYQA costs hours a run at d >= 10 at this budget; ASTRO-DF
# and BoTorch need venvs of their own); kovalin's first is the population
# search's former defaults (n0 = 5, CMA-ES's population).
REFERENCE = (("kovalin n_samples=5,popsize=1,cap=default", {"n_samples": 5, "popsize": 1, "cap": "default"}),
             ("kovalin method=direct", {"method": "direct"}),
             ("cma saa n=10", {"n": 10, "mode": "saa"}), ("cma saa n=30", {"n": 30, "mode": "saa"}),
             ("nelder-mead saa n=30", {"n": 30, "mode": "saa"}), ("powell saa n=30", {"n": 30, "mode": "saa"}))


# And the settings a first tuning chose (with f_L from the six above), for
# the solvers that run in the main venv: the tuning, rerun against the
# table they lowered, is what bench/risk_tuned.json holds.
FIRST_CHOICES = tuple((risk_tuning.label(solver, text), parse_options(text)) for solver, text in (
    ("kovalin", "n_samples=3,popsize=2,cap=default"), ("cma", "mode=saa,n=5,popsize=2"),
    ("nelder-mead", "mode=saa,n=20,adaptive=1"), ("powell", "mode=saa,n=20,step=1"),
    ("bobyqa", "mode=saa,n=50,npt=linear")))


def analytic_optimum(problem):
    """The risk-averse optimum, where it is known, or None.

    Sphere, ellipsoid and bent cigar are convex and even about the box's
    centre, their minimum there; the noise laws are symmetric, so x and
    its mirror through the centre have one risk, and the risk (convex in
    x) is least at the centre. On the linear slope f(x + xi) = f(x) + a
    term of xi alone, so the risk is least where f is: at the vertex the
    rotated slope points to.
    """
    lower, upper = problem.box()
    centre = (lower + upper) / 2.0
    if problem.function in ("sphere", "ellipsoid", "bent_cigar"):
        return centre
    if problem.function == "linear_slope":
        f = problem.f()
        # f is affine: its gradient from the unit steps, exactly up to rounding.
        gradient = f(centre[None] + np.eye(problem.d)) - f(centre[None])[0]
        return np.where(gradient < 0.0, upper, lower)
    return None


def reference_run(job):
    problem, label, settings = job
    budget = BUDGET_FACTOR * UNITS[-1] * (problem.d + 1)
    start = time.perf_counter()
    if label == "analytic":
        x = analytic_optimum(problem)
    else:
        x = run_solver(label.split(" ")[0], problem, budget, [budget], SEED_OFFSET + problem.seed, settings)[0][-1]
    return {"problem": problem.name, "solver": label, "risk": problem.truth(x),
            "seconds": time.perf_counter() - start}


def table(runs):
    """{problem: [f_L, the solver that set it]}, the least risk over its runs."""
    out = {}
    for run in runs:
        best = out.get(run["problem"])
        if best is None or run["risk"] < best[0]:
            out[run["problem"]] = [run["risk"], run["solver"]]
    return out


def write_table(entries):
    """One problem a line, in name order, so that a change shows in a diff."""
    lines = [f"{json.dumps(name)}: {json.dumps(entry)}" for name, entry in sorted(entries.items())]
    F_LOW_TABLE.write_text("{\n" + ",\n".join(lines) + "\n}\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=4)
    parser.add_argument("--dims", default="2,6,10,20")
    parser.add_argument("--jobs", type=int, default=max(1, cpus() - 1))
    parser.add_argument("--split", default="all", help="tune, report or all (d = 50 is reported, never tuned)")
    parser.add_argument("--output", default="risk_reference_runs.jsonl")
    args = parser.parse_args()
    chosen = [p for p in problems(range(args.rounds), dimensions=tuple(int(v) for v in args.dims.split(",")))
              if args.split in ("all", p.split)]
    done = stored_runs(args.output)
    finished = {(r["problem"], r["solver"]) for r in done}
    jobs = [(p, label, settings) for p in chosen
            for label, settings in REFERENCE + FIRST_CHOICES + (("analytic", {}),)
            if (p.name, label) not in finished and (label != "analytic" or analytic_optimum(p) is not None)
            and p.d <= MAX_DIMENSION.get(label.split(" ")[0], p.d)]
    os.environ.update(KOVALIN_NUM_THREADS="1", OMP_NUM_THREADS="1")
    started = time.perf_counter()
    # The longest runs first, so that the last minutes are not one run's.
    jobs.sort(key=lambda job: -job[0].d)
    with open(args.output, "a") as out, multiprocessing.get_context("spawn").Pool(args.jobs) as pool:
        for count, run in enumerate(pool.imap_unordered(reference_run, jobs, chunksize=1), 1):
            out.write(json.dumps(run) + "\n")
            out.flush()
            done.append(run)
            if count % 100 == 0 or count == len(jobs):
                print(f"{count} of {len(jobs)} runs, {time.perf_counter() - started:.0f} s", file=sys.stderr,
                      flush=True)
    stored = json.loads(F_LOW_TABLE.read_text()) if F_LOW_TABLE.exists() else {}
    stored.update(table(done))
    write_table(stored)
    print(f"{len(stored)} problems in {F_LOW_TABLE}")


if __name__ == "__main__":
    main()
