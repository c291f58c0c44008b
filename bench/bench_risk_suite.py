"""kovalin.minimize against the optimisers users would pick instead, on
risk-averse problems at equal budgets of evaluations: data profiles, the
median true risk at three budgets, and each solver's own time per
evaluation.

Run: python bench/bench_risk_suite.py [--quick] [--rounds SEEDS] [--split tune|report|all]
         [--functions a,b] [--dims 2,6] [--jobs J] [--plot profiles.png] [--output runs.jsonl]
         [--kovalin KEY=VALUE,...;...] [--peers NAMES] [--peer-samples N,...] [--modes fresh,saa]
         [--input PATH,...] [--report-only yes]

With --output, a rerun skips the runs the file already holds: an
interrupted suite continues where it stopped.

The problems (bench/risk_problems.py): classical functions in their boxes
at d = 2, 6, 10, 20 (and 50 with --dims) where defined, rotated and started at random per
seed, under Gaussian or t(10) implementation noise on x (t(3) on the bounded
Ackley and Hartmann-6), alpha = 0.1 and 0.25. The protocol
(bench/risk_solvers.py): the same budget of evaluations of f for every
solver (n perturbations at a point count as n), checkpoints at 300, 1000,
3000 and 10000 times d + 1, one initial step (a tenth of the box's smallest
width), each solver's own recommendation at each checkpoint; the peers
minimise the sample CVaR over n perturbations per point, fresh per call or
fixed (SAA). The truth of a point: its CVaR over 10^6 perturbations of a
stream no solver sees. A problem is solved to tau at a budget when
CVaR(x0) - CVaR(x) >= (1 - tau) (CVaR(x0) - f_L), f_L the best any solver
reached on it (Moré and Wild's data profiles). --split tune takes the even
seeds of the tuning functions, report the rest (odd seeds, and every seed
of the held-out functions).
"""
import itertools
import json
import math
import multiprocessing
import os
import sys
import time

import numpy as np

import risk_tuning
from harness import cpus, footer, header, start, table
from risk_problems import FUNCTIONS, HELD_OUT, NEW_HELD_OUT, f_lows, problems
from risk_solvers import MAX_DIMENSION, OWN_MODES, OWN_VENV, PEERS, installed, run_solver

UNITS = (300, 1000, 3000, 10000)  # checkpoints, in evaluations per d + 1
# d = 50 only when asked for: BOBYQA alone would take about 4 CPU-hours a
# problem there, while d <= 20 at 4 seeds fits in about two days of CPU.
DEFAULT_DIMENSIONS = (2, 6, 10, 20)
TAUS = (1e-1, 1e-3)


def parse_options(text):
    options = {}
    for item in filter(None, (text or "").split(",")):
        key, value = item.split("=")
        if value.lstrip("-").isdigit():
            options[key] = int(value)
        elif value == "None":
            options[key] = None
        else:
            try:
                options[key] = float(value)
            except ValueError:  # method=population
                options[key] = value
    return options


def task(job):
    """One solver on one problem: the true risk at x0 and at each checkpoint's recommendation."""
    problem, label, solver, settings = job
    checkpoints = [u * (problem.d + 1) for u in UNITS]
    budget = checkpoints[-1]
    start_time = time.perf_counter()
    picks, used, per_evaluation, note = run_solver(solver, problem, budget, checkpoints, problem.seed, settings)
    return {"problem": problem.name, "family": problem.family, "d": problem.d, "function": problem.function,
            "seed": problem.seed, "solver": label, "risks": [problem.truth(x) for x in picks], "evaluations": used, "per_evaluation": per_evaluation,
            "note": note, "seconds": time.perf_counter() - start_time}


def start_risk(problem):
    """The true risk at a problem's starting point: once per problem, not per solver."""
    return problem.name, problem.truth(problem.x0())


def contenders(args):
    if args.grid or args.tuned:
        return graded(args)
    out = []
    for variant in [] if args.kovalin == "none" else (args.kovalin or "").split(";"):
        settings = parse_options(variant)
        out.append(("kovalin" + (" " + variant if settings else ""), "kovalin", settings))
    skipped = []
    wanted = PEERS if args.peers is None else tuple(filter(None, args.peers.split(",")))
    for peer in wanted:
        if peer == "none":
            continue
        if not installed(peer):
            skipped.append(peer)
            continue
        modes = [OWN_MODES[peer]] if peer in OWN_MODES else args.modes.split(",")
        for n in [int(v) for v in args.peer_samples.split(",")]:
            for mode in modes:
                out.append((f"{peer} {mode} n={n}", peer, {"n": n, "mode": mode}))
    return out, skipped


def graded(args):
    """The solvers' tuning grids (--grid), or each solver's chosen setting
    (--tuned), for the solvers named (all by default) that are installed."""
    given = args.grid or args.tuned
    names = tuple(risk_tuning.GRIDS) if given == "all" else tuple(filter(None, given.split(",")))
    chosen = risk_tuning.chosen_settings() if args.tuned else {}
    out, skipped = [], []
    for solver in names:
        if solver != "kovalin" and not installed(solver):
            skipped.append(solver)
            continue
        texts = risk_tuning.GRIDS[solver] if args.grid else [chosen[solver]] if solver in chosen else []
        out += [(risk_tuning.label(solver, text), solver, parse_options(text)) for text in texts]
        if args.tuned and solver == "kovalin":
            # The defaults, if the rule chose another setting, and the direct
            # search at its own defaults.
            if chosen.get(solver) != risk_tuning.KOVALIN_DEFAULTS:
                out.append(("kovalin", "kovalin", {}))
            out.append(("kovalin method=direct", "kovalin", {"method": "direct"}))
    return out, skipped


def selected_problems(args):
    seeds = range(args.rounds)
    if args.quick:
        return problems([0], functions=["sphere"], dimensions=(2,), alphas=(0.25,))[:1]
    functions = args.functions.split(",") if args.functions else list(FUNCTIONS)
    dims = tuple(int(v) for v in args.dims.split(",")) if args.dims else DEFAULT_DIMENSIONS
    chosen = problems(seeds, functions=functions, dimensions=dims)
    return [p for p in chosen if args.split in ("all", p.split)]


def stored_runs(path):
    """The runs of a JSON-lines file; a line cut short by a kill is left out."""
    if not os.path.exists(path):
        return []
    runs = []
    with open(path) as stored:
        for line in stored:
            try:
                runs.append(json.loads(line))
            except json.JSONDecodeError:
                continue
    return runs


def ends_a_line(path):
    with open(path, "rb") as stored:
        stored.seek(-1, os.SEEK_END)
        return stored.read(1) == b"\n"


def solved(run, f_low, tau, i):
    gain, best = run["x0"] - run["risks"][i], run["x0"] - f_low
    return best > 0 and gain >= (1.0 - tau) * best


def profiles(runs, labels, f_low):
    """{tau: {label: [fraction solved at each checkpoint]}} over the
    problems every label ran and `f_low` (problem: f_L) holds."""
    by_problem = {}
    for run in runs:
        by_problem.setdefault(run["problem"], {})[run["solver"]] = run
    complete = {p: r for p, r in by_problem.items() if p in f_low and all(label in r for label in labels)}
    out = {}
    for tau in TAUS:
        out[tau] = {}
        for label in labels:
            fractions = []
            for i in range(len(UNITS)):
                hits = [solved(r[label], f_low[p], tau, i) for p, r in complete.items()]
                fractions.append(float(np.mean(hits)) if hits else math.nan)
            out[tau][label] = fractions
    return out, complete


def cluster_of(problem, by):
    """The cluster a problem belongs to: its function and seed (the draws
    they share: the rotation and the start), or its function alone."""
    function, _, _, _, seed = problem.rsplit("-", 4)
    return function if by == "function" else f"{function}-{seed}"


def area_difference(complete, f_low, first, others, tau, by="seed", resamples=2000):
    """The profile area (mean fraction solved over the checkpoints) of
    `first` less that of the best of `others`, and a bootstrap of that
    difference over clusters of problems (function x seed, or function),
    the best peer chosen again inside every resample: (the best peer on
    all problems, difference, 5 % and 95 % percentiles, cluster count)."""
    names = sorted(complete)

    def scores(label):
        return np.array([np.mean([solved(complete[p][label], f_low[p], tau, i) for i in range(len(UNITS))])
                         for p in names])

    mine = scores(first)
    theirs = np.array([scores(label) for label in others])
    clusters = sorted({cluster_of(p, by) for p in names})
    members = np.array([clusters.index(cluster_of(p, by)) for p in names])
    # Sums and counts per cluster: a resample of clusters weighs their problems.
    counts = np.bincount(members, minlength=len(clusters)).astype(float)
    mine_sums = np.bincount(members, weights=mine, minlength=len(clusters))
    their_sums = np.array([np.bincount(members, weights=t, minlength=len(clusters)) for t in theirs])
    best = int(np.argmax(theirs.mean(axis=1)))
    difference = float(mine.mean() - theirs[best].mean())
    generator = np.random.default_rng(1)
    draws = generator.integers(0, len(clusters), size=(resamples, len(clusters)))
    weights = np.stack([np.bincount(row, minlength=len(clusters)) for row in draws]).astype(float)
    total = weights @ counts
    mine_means = (weights @ mine_sums) / total
    their_means = (weights @ their_sums.T) / total[:, None]
    resampled = mine_means - their_means.max(axis=1)  # the best peer of each resample
    return (others[best], difference, float(np.percentile(resampled, 5)), float(np.percentile(resampled, 95)),
            len(clusters))


def plot(path, curves, labels):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    figure, axes = plt.subplots(1, len(TAUS), figsize=(6 * len(TAUS), 4.2), sharey=True)
    for axis, tau in zip(np.atleast_1d(axes), TAUS):
        for i, label in enumerate(labels):
            # Ten colours a line style, so that no two curves look alike; kovalin's stand out.
            mine = label.startswith("kovalin")
            axis.step(UNITS, curves[tau][label], where="post", label=label, linewidth=2.5 if mine else 1.2,
                      linestyle=("-", "--", ":", "-.")[i // 10 % 4], color=f"C{i % 10}")
        axis.set_xscale("log")
        axis.set_xlabel("evaluations of f / (d + 1)")
        axis.set_title(f"tau = {tau:g}")
    np.atleast_1d(axes)[0].set_ylabel("share of problems solved")
    figure.legend(*np.atleast_1d(axes)[0].get_legend_handles_labels(), loc="center right", fontsize=7)
    figure.tight_layout(rect=(0, 0, 0.78, 1))
    figure.savefig(path, dpi=200)


def tuning_report(runs, labels, f_low, write):
    """Each solver's settings from its grid: both areas over the problems
    all its settings ran, and the one the rule chooses (written to the
    chosen-settings file with --choose)."""
    areas, problems_run = {}, {}
    for solver in dict.fromkeys(risk_tuning.solver_of(label) for label in labels):
        # In the grid's order, which the table follows.
        listed = [risk_tuning.label(solver, text) for text in risk_tuning.GRIDS.get(solver, [])]
        own = sorted((label for label in labels if risk_tuning.solver_of(label) == solver),
                     key=lambda label: listed.index(label) if label in listed else len(listed))
        curves, complete = profiles(runs, own, f_low)
        areas[solver] = {label: {tau: float(np.mean(curves[tau][label])) for tau in TAUS} for label in own}
        problems_run[solver] = len(complete)
    chosen = risk_tuning.choose(areas)
    rows = [[label, str(problems_run[solver])] + [f"{area[tau]:.3f}" for tau in TAUS]
            + [f"{sum(area.values()):.3f}", "chosen" if risk_tuning.label(solver, chosen.get(solver)) == label else ""]
            for solver, own in areas.items() for label, area in own.items()]
    print("Tuning: each setting's areas over the problems all of its solver's settings ran.")
    print()
    table(["setting", "problems"] + [f"area, tau = {tau:g}" for tau in TAUS] + ["sum", ""], rows)
    if write:
        stored = risk_tuning.chosen_settings() if risk_tuning.CHOSEN.exists() else {}
        stored.update(chosen)
        risk_tuning.CHOSEN.write_text(json.dumps(stored, indent=1, sort_keys=True) + "\n")
        print(f"Chosen settings written to {risk_tuning.CHOSEN}.")
        print()


def below_f_low(runs, f_low):
    """The problems where a run reached a risk below their fixed f_L."""
    return sorted({r["problem"] for r in runs if r["problem"] in f_low and min(r["risks"]) < f_low[r["problem"]]})


def report(runs, labels, grid=False, write=False):
    f_low = f_lows()
    missing = sorted({r["problem"] for r in runs} - set(f_low))
    if missing:
        print(f"{len(missing)} problems have no f_L in the fixed table (bench/risk_reference.py), "
              f"left out: {', '.join(missing[:5])}{' ...' if len(missing) > 5 else ''}")
    if grid:
        tuning_report(runs, labels, f_low, write)
    curves, complete = profiles(runs, labels, f_low)
    print(f"Data profiles over {len(complete)} problems: the share solved at each budget "
          "(evaluations of f in units of d + 1), and the area (the mean share).")
    print()
    for tau in TAUS:
        table([f"tau = {tau:g}"] + [str(u) for u in UNITS] + ["area"],
              [[label] + [f"{v:.2f}" for v in curves[tau][label]] + [f"{np.mean(curves[tau][label]):.3f}"]
               for label in labels])
    beyond = below_f_low([r for p in complete.values() for r in p.values()], f_low)
    print(f"Problems where some run went below the fixed f_L: {len(beyond)} of {len(complete)}.")
    print()
    peers = [label for label in labels if not label.startswith("kovalin")]
    mine = [label for label in labels if label.startswith("kovalin")]
    held_out = HELD_OUT + NEW_HELD_OUT
    subsets = {"all": complete,
               "held-out functions": {p: r for p, r in complete.items() if cluster_of(p, "function") in held_out},
               "new seeds": {p: r for p, r in complete.items() if cluster_of(p, "function") not in held_out}}
    if complete and peers and mine and not grid:
        rows = []
        for name, subset in subsets.items():
            if not subset:
                continue
            for label in mine:
                for tau in TAUS:
                    best, difference, low, high, seeds = area_difference(subset, f_low, label, peers, tau)
                    _, _, low_f, high_f, functions = area_difference(subset, f_low, label, peers, tau, by="function")
                    rows.append([name, str(len(subset)), f"{seeds}, {functions}", label, f"{tau:g}", best,
                                 f"{difference:+.3f}", f"{low:+.3f} to {high:+.3f}", f"{low_f:+.3f} to {high_f:+.3f}"])
        print("kovalin's profile area less the best peer's: 90 % intervals of a bootstrap over clusters "
              "(function x seed, or function), the best peer chosen again in every resample.")
        print()
        table(["problems", "count", "clusters (function x seed, functions)", "kovalin", "tau", "best peer",
               "difference", "by function x seed", "by function"], rows)
    families = sorted({r["family"] for r in runs})
    shown = UNITS[1:]
    rows = []
    for family in families:
        for label in labels:
            risks = [r["risks"] for r in runs if r["family"] == family and r["solver"] == label]
            if risks:
                medians = np.median(np.array(risks), axis=0)[1:]
                rows.append([family, label] + [f"{v:.5g}" for v in medians])
    print("The median true CVaR per problem (over its seeds) at three budgets (units of d + 1).")
    print()
    table(["problem", "solver"] + [str(u) for u in shown], rows)
    rows = []
    for label in labels:
        mine = [r for r in runs if r["solver"] == label]
        notes = sorted({r["note"] for r in mine if r["note"]})
        rows.append([label, f"{np.median([r['per_evaluation'] for r in mine]) * 1e6:.3g} us",
                     "; ".join(notes) or "-"])
    print("Each solver's own time per evaluation of f (median over runs; the time in f left out).")
    print()
    table(["solver", "own time per evaluation", "picked (NGOpt)"], rows)
    return curves


def main():
    options = start(__doc__, lambda spec: None, default_rounds=4, quick="one problem (sphere, d = 2), n = 10", extra=[
        ("--split", "SPLIT", "tune, report or all (default all)"),
        ("--functions", "NAMES", "comma-separated functions (default all)"),
        ("--dims", "DIMS", "comma-separated dimensions (default 2,6,10,20; 50 too on request)"),
        ("--jobs", "J", "processes (default: the usable CPUs less one)"),
        ("--plot", "PATH", "write the data profiles as a PNG"),
        ("--output", "PATH", "append every run as a JSON line"),
        ("--input", "PATH,...", "JSON lines of earlier runs to report with this one's (no solver reruns)"),
        ("--report-only", "yes", "report the --input runs alone (with the --split's problems), run nothing"),
        ("--kovalin", "KEY=VALUE,...;...", "kovalin.minimize settings to try (variants separated by ;; none for the peers alone)"),
        ("--peers", "NAMES", f"peers to run (default all installed: {', '.join(PEERS)}; none for kovalin alone)"),
        ("--peer-samples", "N,...", "perturbations per point for the peers (default 100, 10 with --quick; "
                                     "for BoTorch its cap on evaluations, in units of d + 1)"),
        ("--modes", "MODES", "the peers' sampling: fresh, saa or both (default fresh,saa)"),
        ("--grid", "SOLVERS", "run each solver's tuning grid (bench/risk_tuning.py; all or a list) and report "
                              "which setting the rule chooses"),
        ("--choose", "yes", "with --grid: write the chosen settings to bench/risk_tuned.json"),
        ("--tuned", "SOLVERS", "run each solver's chosen setting (all or a list; kovalin's with method=direct)"),
    ])
    options.split = options.split or "all"
    # A quick run stays quick for BoTorch too, whose n is its cap.
    options.peer_samples = options.peer_samples or ("10" if options.quick else "100")
    options.modes = options.modes or "fresh,saa"
    entries, skipped = contenders(options)
    chosen = selected_problems(options)
    header(1, f"{len(chosen)} problems x {len(entries)} solvers; split {options.split}; seeds "
              f"{options.rounds if not options.quick else 1}.", timings=False)
    for peer in skipped:
        where = "in a venv of its own: see the guide" if peer in OWN_VENV else "pip install '.[bench]'"
        print(f"{peer}: not installed, skipped ({where})")
    print()
    done = stored_runs(options.output) if options.output and not options.report_only else []
    finished = {(r["problem"], r["solver"]) for r in done}
    # A rerun with the same --output takes up where an interrupted one stopped.
    jobs = [] if options.report_only else [(problem, label, solver, settings) for problem, (label, solver, settings)
                                             in itertools.product(chosen, entries)
                                             if (problem.name, label) not in finished
                                             and problem.d <= MAX_DIMENSION.get(solver, problem.d)]
    processes = int(options.jobs) if options.jobs else max(1, cpus() - 1)
    environment = dict(os.environ, KOVALIN_NUM_THREADS="1", OMP_NUM_THREADS="1")
    os.environ.update(environment)  # one thread per run: the runs themselves fill the CPUs
    started = time.perf_counter()
    wanted = {p.name for p in chosen}
    entered = [label for label, _, _ in entries]
    runs = [r for r in done if r["problem"] in wanted and r["solver"] in entered]
    if done:
        print(f"{len(runs)} runs taken from {options.output}, {len(jobs)} to run", file=sys.stderr)
    if jobs:
        out = open(options.output, "a") if options.output else None
        if out is not None and out.tell() > 0 and not ends_a_line(options.output):
            out.write("\n")  # a line a kill cut short stays apart from the next
        with multiprocessing.get_context("spawn").Pool(processes) as pool:
            # Only the problems with runs still to do: a resumed run's stored lines carry theirs.
            pending = {problem.name for problem, _, _, _ in jobs}
            starts = dict(pool.map(start_risk, [p for p in chosen if p.name in pending], chunksize=1))
            # Each run written as it ends: a long suite's finished runs survive an interruption.
            for count, run in enumerate(pool.imap_unordered(task, jobs, chunksize=1), 1):
                run["x0"] = starts[run["problem"]]
                runs.append(run)
                if out is not None:
                    out.write(json.dumps(run) + "\n")
                    out.flush()
                if count % 100 == 0 or count == len(jobs):
                    print(f"{count} of {len(jobs)} runs, {time.perf_counter() - started:.0f} s", file=sys.stderr,
                          flush=True)
        if out is not None:
            out.close()
    labels = entered if not options.report_only else []
    for path in filter(None, (options.input or "").split(",")):
        runs += [r for r in stored_runs(path) if r["problem"] in wanted]
    labels += [label for label in dict.fromkeys(r["solver"] for r in runs) if label not in labels]
    curves = report(runs, labels, grid=bool(options.grid), write=options.choose == "yes")
    cpu = sum(r["seconds"] for r in runs)
    print(f"{len(runs)} runs in {time.perf_counter() - started:.0f} s on {processes} processes "
          f"({cpu / 3600:.2f} CPU-hours)")
    print()
    if options.plot:
        plot(options.plot, curves, labels)
    footer()


if __name__ == "__main__":
    main()
