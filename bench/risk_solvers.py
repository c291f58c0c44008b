"""The solvers of the risk suite, under one protocol.

Every solver gets the same problem, starting point, box, budget of
evaluations of f (n perturbations at a point count as n) and initial step,
INITIAL_STEP times the box's smallest width. The peers minimise the sample
CVaR of f over n perturbations per point, drawn afresh at every call
("fresh") or once per run ("saa", sample average approximation), through a
Counter that counts every evaluation, refuses a call that would exceed the
budget, and records the solver's own recommendation whenever the next call
would pass a checkpoint of the budget: what the solver would have returned
had the budget ended there. kovalin.minimize runs with the same budget; its
recommendation at a checkpoint is its incumbent after the last step that
ended within it. With IPOP restarts (ipop=K) the answer is a choice among
the runs made when the search ends, so each checkpoint is a run of its own
with that budget, and its x the recommendation.

run() returns the recommendations at the checkpoints, the evaluations
used, the solver's own time per evaluation (the wall time less the time in
f), and a note (the optimiser NGOpt picked).
"""
import time

import numpy as np

import kovalin

INITIAL_STEP = 0.1  # of the box's smallest width
PEERS = ("nelder-mead", "powell", "cma", "ngopt", "bobyqa", "astro-df", "botorch")
# The peers that sample in their own way, whatever --modes says: ASTRO-DF's
# replications are common random numbers across points, BoTorch models f.
OWN_MODES = {"astro-df": "crn", "botorch": "gp"}
# The peers whose runners live in a venv of their own (see the guide).
OWN_VENV = ("astro-df", "botorch")
# A GP's cost grows with the cube of its data and its data with d; BOBYQA's
# own work at d = 20 is about 2 ms an evaluation, a minute a run.
MAX_DIMENSION = {"botorch": 6, "bobyqa": 10}


def peer_stream(seed):
    """The generator of a run's own perturbations: the SAA peers' fixed set
    is its first draw, and every solver that fixes a set draws the same."""
    return np.random.default_rng([seed, 4242])


def answers_at(checkpoints, used, answers, x0):
    """At each checkpoint, the last answer given within it (x0 before the first):
    answers[i] was given after used[i] evaluations."""
    picks = []
    for b in sorted(checkpoints):
        within = [i for i, u in enumerate(used) if u <= b]
        picks.append(answers[within[-1]] if within else x0)
    return picks


class BudgetSpent(Exception):
    pass


class Counter:
    """The peers' objective: the sample CVaR of f at a point, counted and cut at the budget."""

    def __init__(self, problem, n, mode, budget, checkpoints, seed):
        self.problem, self.n, self.budget = problem, n, budget
        self.f = problem.f()
        self.generator = peer_stream(seed)
        self.fixed = problem.draw_noise(self.generator, n) if mode == "saa" else None
        self.checkpoints = sorted(checkpoints)
        self.recorded = {}
        self.recommend = None
        self.evaluations = 0
        self.in_f = 0.0
        self.best = (np.inf, None)

    def record_up_to(self, limit):
        """Snapshots the recommendation for every checkpoint below `limit`
        not yet recorded."""
        for b in self.checkpoints:
            if b < limit and b not in self.recorded and b >= self.evaluations:
                self.recorded[b] = None if self.recommend is None else np.array(self.recommend(), dtype=float)

    def __call__(self, x):
        x = np.asarray(x, dtype=np.float64)
        self.record_up_to(self.evaluations + self.n)
        if self.evaluations + self.n > self.budget:
            raise BudgetSpent
        xi = self.fixed if self.fixed is not None else self.problem.draw_noise(self.generator, self.n)
        start = time.perf_counter()
        values = self.f(x[None, :] + xi)
        self.in_f += time.perf_counter() - start
        self.evaluations += self.n
        risk = -kovalin.cvar(-values, self.problem.alpha)
        if risk < self.best[0]:
            self.best = (risk, x.copy())
        return float(risk)

    def finish(self, final):
        """Every checkpoint not reached gets the solver's final recommendation."""
        for b in self.checkpoints:
            if b not in self.recorded:
                self.recorded[b] = np.array(final, dtype=float)
        return [self.recorded[b] for b in self.checkpoints]


def initial_step(problem):
    lower, upper = problem.box()
    return INITIAL_STEP * float(np.min(upper - lower))


def run_kovalin(problem, budget, checkpoints, seed, options):
    lower, upper = problem.box()
    spent = [0.0]
    f = problem.f()

    def fun(points):
        start = time.perf_counter()
        values = f(points)
        spent[0] += time.perf_counter() - start
        return values

    settings = dict(alpha=problem.alpha, bounds=list(zip(lower, upper)), step=initial_step(problem),
                    max_evaluations=budget, rng=seed)
    settings.update(options)
    # pool=M (the benchmark's own setting, not minimize's): every step takes
    # the first rows of one fixed set of M perturbations, as the SAA peers
    # do. It measures what reusing perturbations across steps would buy; the
    # final test's limits then rest on the samples the search chose by.
    pool_size = settings.pop("pool", None)
    # popsize=K (the benchmark's own setting): K times the default
    # population, as the CMA-ES peer's popsize=K.
    popsize = settings.pop("popsize", 1)
    if popsize != 1:
        settings["population"] = popsize * kovalin._api.cma_default_lambda(problem.d)
    # cap=budget (the benchmark's own setting): the population's cap on
    # samples from the budget, lambda * n <= budget / 50, as the first
    # prototype had it, against the default ceil(50 / alpha).
    if settings.pop("cap", "default") == "budget":
        lam = settings.get("population") or kovalin._api.cma_default_lambda(problem.d)
        settings["max_samples"] = max(settings.get("n_samples", 5), budget // (50 * lam))
    pool = None if pool_size is None else problem.draw_noise(peer_stream(seed), pool_size)

    def perturbation(generator, n):
        if pool is None:
            return problem.draw_noise(generator, n)
        if n > len(pool):
            return np.vstack([pool, problem.draw_noise(generator, n - len(pool))])
        return pool[:n]

    x0 = problem.x0()
    start = time.perf_counter()
    if settings.get("ipop"):
        picks, spent_in_runs, used = [], 0, 0
        for b in sorted(checkpoints):
            try:
                run = kovalin.minimize(fun, x0, perturbation=perturbation, **dict(settings, max_evaluations=b))
            except ValueError as error:  # a budget below one generation and the final test: x0 stands
                if "max_evaluations" not in str(error):
                    raise
                picks.append(x0)
                continue
            picks.append(run.x)
            spent_in_runs, used = spent_in_runs + run.nfev, run.nfev
        wall = time.perf_counter() - start
        return picks, used, (wall - spent[0]) / max(spent_in_runs, 1), ""
    result = kovalin.minimize(fun, x0, perturbation=perturbation, **settings)
    wall = time.perf_counter() - start
    # The incumbent after each step (history["x"] holds it at each step's start).
    incumbents = list(result.history["x"][1:]) + [result.x]
    picks = answers_at(checkpoints, list(result.history["nfev"]), incumbents, x0)
    return picks, result.nfev, (wall - spent[0]) / max(result.nfev, 1), ""


MODULES = {"nelder-mead": "scipy.optimize", "powell": "scipy.optimize", "cma": "cma", "ngopt": "nevergrad",
           "bobyqa": "pybobyqa", "astro-df": "simopt", "botorch": "botorch"}


def run_peer(name, problem, budget, checkpoints, seed, n, mode, options=None):
    """`options`, besides n and mode: popsize (CMA-ES: that many times its
    default population), adaptive (Nelder-Mead: SciPy's dimension-adapted
    coefficients), step (Powell, ASTRO-DF: that many times the initial
    step) and npt (BOBYQA: its model's interpolation points, "linear" 2d + 1
    or "quadratic" (d + 1)(d + 2) / 2)."""
    import importlib

    options = options or {}

    importlib.import_module(MODULES[name])  # before the clock starts: an import is no solver's work
    if name == "astro-df":
        import risk_astrodf

        return risk_astrodf.run(problem, budget, checkpoints, seed, n,
                                options.get("step", 1.0) * initial_step(problem))
    if name == "botorch":
        import risk_botorch

        # n is BoTorch's cap on evaluations, in units of d + 1.
        return risk_botorch.run(problem, budget, checkpoints, seed, n * (problem.d + 1))

    counter = Counter(problem, n, mode, budget, checkpoints, seed)
    lower, upper = problem.box()
    x0, step, d = problem.x0(), initial_step(problem), problem.d
    calls = budget // n
    note = ""
    start = time.perf_counter()
    if name in ("nelder-mead", "powell"):
        from scipy.optimize import Bounds, minimize

        # Their own answer is the best point they evaluated.
        counter.recommend = lambda: counter.best[1] if counter.best[1] is not None else x0
        given = {"maxfev": calls}
        if name == "nelder-mead":
            given["initial_simplex"] = np.vstack([x0, x0 + step * np.eye(d)]).clip(lower, upper)
            given["adaptive"] = bool(options.get("adaptive", 0))
        else:
            given["direc"] = options.get("step", 1.0) * step * np.eye(d)
        try:
            final = minimize(counter, x0, method="Nelder-Mead" if name == "nelder-mead" else "Powell",
                             bounds=Bounds(lower, upper), options=given).x
        except BudgetSpent:
            final = counter.recommend()
    elif name == "cma":
        import cma

        given = {"bounds": [list(lower), list(upper)], "maxfevals": calls, "verbose": -9, "seed": seed + 1}
        if options.get("popsize", 1) != 1:
            given["popsize"] = options["popsize"] * (4 + int(3 * np.log(d)))
        es = cma.CMAEvolutionStrategy(x0, step, given)
        # The documented noise handling for a noisy objective (fresh
        # samples); a fixed-sample objective is deterministic, and
        # re-evaluating it would only spend the budget.
        handler = None if mode == "saa" else cma.NoiseHandler(es.N)
        counter.recommend = lambda: es.result.xfavorite
        try:
            while not es.stop():
                if handler is None:
                    X = es.ask()
                    fit = [counter(x) for x in X]
                else:
                    X, fit = es.ask_and_eval(counter, evaluations=handler.evaluations)
                es.tell(X, fit)
                if handler is not None:
                    es.sigma *= handler(X, fit, counter, es.ask)
        except BudgetSpent:
            pass
        final = es.result.xfavorite
    elif name == "ngopt":
        import nevergrad as ng

        parametrization = ng.p.Array(init=x0).set_bounds(lower, upper).set_mutation(sigma=step)
        parametrization.function.deterministic = mode == "saa"
        parametrization.random_state = np.random.RandomState(seed)
        optimizer = ng.optimizers.NGOpt(parametrization=parametrization, budget=calls)
        note = getattr(optimizer.optim, "name", type(optimizer.optim).__name__)
        counter.recommend = lambda: optimizer.recommend().value
        try:
            for _ in range(calls):
                candidate = optimizer.ask()
                optimizer.tell(candidate, counter(candidate.value))
        except BudgetSpent:
            pass
        final = optimizer.recommend().value
    elif name == "bobyqa":
        import pybobyqa

        counter.recommend = lambda: counter.best[1] if counter.best[1] is not None else x0
        # Its noisy mode (restarts, a slower radius decrease, a larger model)
        # for fresh samples only; its restarts draw from NumPy's global
        # generator, seeded here so that a run replays.
        np.random.seed(seed % 2**32)
        try:
            final = pybobyqa.solve(counter, x0, bounds=(lower, upper), rhobeg=min(step, 0.49 * float(
                np.min(upper - lower))), maxfun=calls, objfun_has_noise=mode != "saa", do_logging=False,
                npt=(d + 1) * (d + 2) // 2 if options.get("npt") == "quadratic" else 2 * d + 1).x
        except BudgetSpent:
            final = counter.recommend()
    else:
        raise ValueError(name)
    wall = time.perf_counter() - start
    picks = counter.finish(final)
    return picks, counter.evaluations, (wall - counter.in_f) / max(counter.evaluations, 1), note


def run_solver(solver, problem, budget, checkpoints, seed, settings):
    """kovalin or a peer with the suite's settings of one entry (a peer's n
    and mode beside its own options)."""
    if solver == "kovalin":
        return run_kovalin(problem, budget, checkpoints, seed, settings)
    extra = {k: v for k, v in settings.items() if k not in ("n", "mode")}
    return run_peer(solver, problem, budget, checkpoints, seed, settings["n"],
                    settings.get("mode", OWN_MODES.get(solver)), extra)


def installed(name):
    import importlib.util

    return importlib.util.find_spec(MODULES[name].split(".")[0]) is not None
