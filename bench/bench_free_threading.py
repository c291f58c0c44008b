"""kovalin.minimize's workers=k with an objective written in pure Python,
against a bare ThreadPoolExecutor(k).map of the same objective over the same
parts. Where the interpreter has its lock, neither gains much; on a
free-threaded interpreter (python3.13t) both should, and workers=k should
keep most of the bare map's gain.

Run: python bench/bench_free_threading.py [--quick] [--rounds R] [--workers K]

fun is f(x) = |x|^2 computed point by point in a Python loop that costs about
60 us a point on one thread (calibrated once, in the parent). The search:
the default method, d = 10, n_samples = max_samples = 200 (lambda = 10, so
batches of 2000 points and parts of 250 with k = 8), 4 generations (2 with
--quick), then its final test. The bare map evaluates the batches that the
search evaluated, each split into the same k contiguous parts, with one
ThreadPoolExecutor(k).map a batch (as a hand-written loop would map each
generation's points); its one-thread time calls fun on the same parts in
turn. A speed-up is the one-thread time over the k-thread time, in the
same round; the last column is the search's speed-up over the bare map's.
workers=k and workers=None give the same bits (checked).
"""
import hashlib
import time

from harness import footer, header, interleaved, ratio_text, ratios, spread, start, table, time_text

D, N = 10, 200


def point_cost_loops(per_point=60e-6):
    """Loop rounds that make one point cost `per_point` seconds on one
    thread here (the least of five timings)."""
    import numpy as np

    point = np.linspace(-1.0, 1.0, D)
    times = []
    for _ in range(5):
        start_time = time.perf_counter()
        objective(1000)(point[None, :])
        times.append(time.perf_counter() - start_time)
    return max(1, round(1000 * per_point / min(times)))


def objective(loops):
    import numpy as np

    def f(points):
        values = np.empty(len(points))
        for i, point in enumerate(points.tolist()):
            total = 0.0
            for _ in range(loops):
                total = 0.0
                for value in point:
                    total += value * value
            values[i] = total
        return values
    return f


def search(fun, workers, generations):
    import numpy as np

    import kovalin

    def stop(intermediate):
        if intermediate.nit == generations:
            raise StopIteration
    return kovalin.minimize(fun, np.full(D, 0.5), perturbation=0.1, n_samples=N, max_samples=N, rng=1,
                            workers=workers, callback=stop)


def result_hash(result):
    import numpy as np

    digest = hashlib.sha256()
    for key in ("x", "fun", "fun_limits", "nfev"):
        digest.update(np.asarray(result[key]).tobytes())
    return digest.hexdigest()[:16]


def measure(spec):
    import concurrent.futures

    fun, k = objective(spec["loops"]), spec["k"]
    split = spec["split"]
    if spec["who"] == "search":
        search(fun, k if k > 1 else None, 1)  # the first call's imports and set-up, not timed
        start_time = time.perf_counter()
        result = search(fun, k if k > 1 else None, spec["generations"])
        return [time.perf_counter() - start_time, result_hash(result)]
    # The batches that the search evaluates (recorded in one serial run, not timed).
    batches = []
    search(lambda points: (batches.append(points.copy()), fun(points))[1], None, spec["generations"])
    parts = [[batch[len(batch) * i // split:len(batch) * (i + 1) // split] for i in range(split)]
             for batch in batches]
    if k == 1:
        start_time = time.perf_counter()
        for batch in parts:
            for part in batch:
                fun(part)
        return [time.perf_counter() - start_time]
    with concurrent.futures.ThreadPoolExecutor(k) as executor:
        start_time = time.perf_counter()
        for batch in parts:  # a batch at a time, as a generation must wait for the last
            list(executor.map(fun, batch))
        return [time.perf_counter() - start_time]


def main():
    import sys

    options = start(__doc__, measure, extra=[("--workers", "K", "threads for fun (default 8)")])
    k = int(options.workers or 8)
    gil = getattr(sys, "_is_gil_enabled", lambda: True)()
    generations = 2 if options.quick else 4
    loops = point_cost_loops()
    header(options.rounds, f"The interpreter's lock is {'on' if gil else 'off (a free-threaded build)'}; "
                           f"k = {k}; fun: {loops} loop rounds a point.")
    common = dict(loops=loops, generations=generations)
    values = interleaved({
        "search 1": (dict(common, who="search", k=1, split=1), None),
        "search k": (dict(common, who="search", k=k, split=k), None),
        "map 1": (dict(common, who="map", k=1, split=k), None),
        "map k": (dict(common, who="map", k=k, split=k), None),
    }, options.rounds)
    times = {name: [v[0] for v in runs] for name, runs in values.items()}
    same_bits = len({v[1] for v in values["search 1"] + values["search k"]}) == 1
    search_gain = ratios(times["search 1"], times["search k"])
    map_gain = ratios(times["map 1"], times["map k"])
    share = [s / m for s, m in zip(search_gain, map_gain)]
    table(["", "one thread", f"{k} threads", "speed-up", "share of the bare map's speed-up"], [
        [f"minimize, workers={k}", time_text(times["search 1"]), time_text(times["search k"]),
         ratio_text(search_gain), f"{spread(share)[1]:.2f} (median; {min(share):.2f}-{max(share):.2f})"],
        [f"ThreadPoolExecutor({k}).map", time_text(times["map 1"]), time_text(times["map k"]),
         ratio_text(map_gain), ""],
    ])
    print(f"workers={k} and workers=None gave {'the same bits' if same_bits else 'DIFFERENT BITS'}.")
    print()
    footer()
    if not same_bits:
        sys.exit(1)


if __name__ == "__main__":
    main()
