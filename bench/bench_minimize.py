"""kovalin.minimize: the search's own time against its primitives, and the
acceptance rule's error rate under the null.

Run: python bench/bench_minimize.py [--quick] [--rounds R]

The first table times steps at d = 20, n_samples = 500 and 2d + 1 = 41
directions on all threads (n_resamples = 8201, the least the rule allows at
eta = 0.05): "search" is a step's time less the time spent in fun, per
evaluation; "primitives" the same step's generate_batched_points_fast and
compare calls alone; "search / primitives" their ratio in the same round
(the search's bookkeeping: directions, reflection, checks, history).

The second table counts, for an f that is pure noise (no candidate is ever
better), the share of steps that accept a candidate, against step_eta, with
its Monte-Carlo error (the binomial standard deviation).

The third counts, for f pure noise of several laws, the share of whole runs
(a few steps, then the final test of x against x0 at alpha = 0.1) whose
final test claims an improvement (improvement_lci > 0), with the exact 95 %
binomial upper limit of that rate, against 1.3 eta.
"""
import math

from harness import cpus, footer, header, interleaved, ratio_text, ratios, start, table, time_text

D, N, STEPS = 20, 500, 6


def measure(spec):
    import time

    import numpy as np

    import kovalin

    rng = np.random.default_rng(1)
    if spec["who"] == "search":
        spent = [0.0]

        def fun(points):
            start_time = time.perf_counter()
            values = np.sum(points ** 2, axis=1)
            spent[0] += time.perf_counter() - start_time
            return values

        def stop(intermediate):
            if intermediate.nit == STEPS:
                raise StopIteration

        options = dict(method="direct", perturbation=0.1, n_samples=N, max_samples=N, directions=2 * D,
                       step_eta=0.05)
        kovalin.minimize(fun, np.zeros(D), **options, rng=2, callback=stop,
                         max_evaluations=10**8)  # warm-up: the pool, NumPy
        spent[0] = 0.0
        start_time = time.perf_counter()
        result = kovalin.minimize(fun, np.zeros(D), **options, rng=3, callback=stop, max_evaluations=10**8)
        total = time.perf_counter() - start_time - spent[0]
        return total / result.nfev
    from _kovalin import generate_batched_points_fast

    k = 2 * D + 1
    centres = rng.standard_normal((k + 1, D))
    xi = 0.1 * rng.standard_normal((N, D))
    values = rng.standard_normal((N, k + 1))

    def step():
        generate_batched_points_fast(np.zeros(D), centres, np.ones(N), xi)
        kovalin.compare(np.vstack([-values[:, 1:].T, np.zeros(N)]), -values[:, 0], alpha=0.1, eta=0.05 / k,
                        n_resamples=8201, rng=4)

    step()
    best = math.inf
    for _ in range(STEPS):
        start_time = time.perf_counter()
        step()
        best = min(best, time.perf_counter() - start_time)
    return best / (N * (k + 1))


def null_rate(seeds, steps, n, alpha, step_eta):
    import numpy as np

    import kovalin

    accepted = total = 0
    for seed in range(seeds):
        noise = np.random.default_rng(seed)

        def stop(intermediate):
            if intermediate.nit == steps:
                raise StopIteration

        result = kovalin.minimize(lambda points: noise.standard_normal(len(points)), np.zeros(2), method="direct",
                                  perturbation=0.1, alpha=alpha, step_eta=step_eta, n_samples=n, max_samples=n,
                                  sufficient_decrease=0.0, step_tolerance=1e-300, max_evaluations=10**9,
                                  callback=stop, rng=seed + 1)
        accepted += int((result.history["accepted"] >= 0).sum())
        total += result.nit
    rate = accepted / total
    return rate, math.sqrt(step_eta * (1 - step_eta) / total), total


LAWS = {
    "normal": lambda g, n: g.standard_normal(n),
    "lognormal(1.5)": lambda g, n: g.lognormal(0.0, 1.5, n),
    "Pareto(2.5)": lambda g, n: g.pareto(2.5, n),
    "Pareto(1.5)": lambda g, n: g.pareto(1.5, n),
}


def false_claims(law, eta, runs):
    """The share of pure-noise runs whose final test claims an improvement,
    and the exact (Clopper-Pearson) 95 % upper limit of that share."""
    import numpy as np
    from scipy.stats import beta

    import kovalin

    noise = np.random.default_rng(17)
    draw = LAWS[law]
    claims = 0
    for first in range(0, runs, 500):
        count = min(500, runs - first)
        result = kovalin.minimize(lambda points: draw(noise, len(points)), np.zeros((count, 2)), perturbation=0.1,
                                  method="direct", alpha=0.1, eta=eta, sufficient_decrease=0.0,
                                  max_evaluations=1300, rng=first)
        claims += sum(r.improvement_lci > 0 for r in result.restarts)
    upper = 1.0 if claims == runs else float(beta.ppf(0.95, claims + 1, runs - claims))
    return claims / runs, upper


def main():
    options = start(__doc__, measure)
    all_threads = cpus()
    header(options.rounds, f"d = {D}, n_samples = {N}, {2 * D + 1} directions, {STEPS} steps; times per evaluation.")
    times = interleaved({"search": ({"who": "search"}, all_threads),
                         "primitives": ({"who": "primitives"}, all_threads)}, options.rounds)
    table(["d", "search, per evaluation", "primitives, per evaluation", "search / primitives"],
          [[D, time_text(times["search"]), time_text(times["primitives"]),
            ratio_text(ratios(times["search"], times["primitives"]))]])
    seeds, steps = (2, 150) if options.quick else (8, 400)
    rows = []
    # The last two: the defaults, small samples and loose steps.
    for n, alpha, step_eta in [(500, 0.1, 0.05), (100, 0.1, 0.05), (10, 0.1, 0.8), (10, 0.25, 0.8)]:
        rate, error, total = null_rate(seeds, steps, n, alpha, step_eta)
        rows.append([n, alpha, math.ceil(alpha * n), step_eta, total, f"{rate:.2%}", f"{error:.2%}"])
    print("Under the null (f pure noise, d = 2, K = 4 or 5): the share of steps that accept a candidate.")
    print()
    table(["n_samples", "alpha", "tail", "step_eta", "steps", "accepted", "Monte-Carlo error"], rows)
    runs = 1000 if options.quick else 5000
    rows = []
    for law in LAWS:
        for eta in (0.05, 0.01):
            rate, upper = false_claims(law, eta, runs)
            rows.append([law, eta, runs, f"{rate:.2%}", f"{upper:.2%}", f"{1.3 * eta:.2%}"])
    print()
    print("Under the null (f pure noise, d = 2, alpha = 0.1, a tail of 50 in the final test): the share of runs "
          "whose final test claims an improvement.")
    print()
    table(["noise", "eta", "runs", "false claims", "95 % upper limit", "1.3 eta"], rows)
    footer()


if __name__ == "__main__":
    main()
