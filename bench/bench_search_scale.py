"""kovalin.minimize at scale: fun on worker threads, many restarts in one
call, the cost of a checkpoint, and resumes after kills at random moments.

Run: python bench/bench_search_scale.py [--quick] [--rounds R] [--kills K]

1. workers: a search whose fun costs about 50 us per point and releases
   the interpreter lock, as a wait or as computation (see objective()),
   d = 10, n_samples = 500, 20 or 21 directions, 3 steps; the wall time
   with workers=1 over the time with workers=k, and that speed-up over k.
   Every k gives the same bits (checked).
2. restarts: 16 searches from 16 starting points in one call, against the
   same 16 run one after another, all on every thread, 8 steps each, fun a
   cheap quadratic; the ratio is the one after another's time over the one
   call's. n_resamples is the least the search allows (10 K / eta + 1),
   or the given B with 2 directions.
3. checkpoint: a step at d = 20, n_samples = 500 (41 directions), and
   the same search's checkpoint written to the working directory's disk,
   in the same process; the checkpoint's time as a share of the step.
4. kills: a search with a checkpoint is killed with SIGKILL at a moment
   drawn uniformly over an uninterrupted search's time (counted from its
   first checkpoint), then resumed in a new process; each resumed result is
   compared bit for bit with the uninterrupted one.
"""
import hashlib
import json
import os
import random
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from harness import cpus, footer, header, interleaved, ratio_text, ratios, spread, start, table, time_text

KILL_OPTIONS = dict(n_samples=200, alpha=0.25, perturbation=0.1, directions=16, step_eta=0.05, rng=5,
                    max_evaluations=150_000, method="direct")


def result_hash(result):
    import numpy as np

    digest = hashlib.sha256()
    for key in ("x", "fun", "fun_limits", "improvement_lci", "nit", "nfev", "status"):
        digest.update(np.asarray(result[key]).tobytes())
    for name in sorted(result.history):
        digest.update(np.asarray(result.history[name]).tobytes())
    return digest.hexdigest()[:16]


def stop_after(steps):
    def stop(intermediate):
        if intermediate.nit == steps:
            raise StopIteration
    return stop


def hash_rounds(per_point=50e-6):
    """PBKDF2 rounds that take `per_point` seconds on one thread here (the
    least of five timings, taken once, in the parent)."""
    import hashlib

    times = []
    for _ in range(5):
        start_time = time.perf_counter()
        hashlib.pbkdf2_hmac("sha256", b"kovalin", b"salt", 20_000)
        times.append(time.perf_counter() - start_time)
    return max(1, round(20_000 * per_point / min(times)))


def objective(kind, rounds_per_point):
    """f(x) = |x|^2, at a cost of about 50 us a point that releases the
    interpreter lock: a wait ("wait", as for a simulation in another
    process) or hashing ("compute": `rounds_per_point` PBKDF2 rounds a
    point, which run without the lock, in one call per part of the batch)."""
    import hashlib

    import numpy as np

    def f(points):
        if kind == "wait":
            time.sleep(50e-6 * len(points))
        else:
            hashlib.pbkdf2_hmac("sha256", b"kovalin", b"salt", rounds_per_point * len(points))
        return np.sum(points ** 2, axis=1)
    return f


def timed_evaluations():
    """Counts the time the search spends evaluating batches (every part of
    every batch, on whatever workers): spent[0], in seconds."""
    from kovalin import _workers

    spent = [0.0]
    call = _workers.Evaluator.__call__

    def timed(self, *batch):
        start_time = time.perf_counter()
        try:
            return call(self, *batch)
        finally:
            spent[0] += time.perf_counter() - start_time

    _workers.Evaluator.__call__ = timed
    return spent


def measure(spec):
    import numpy as np

    import kovalin

    who = spec["who"]
    if who == "workers":
        fun = objective(spec["fun"], spec["rounds"])
        options = dict(perturbation=0.1, n_samples=500, max_samples=500, directions=20, step_eta=0.05, rng=1,
                       step_tolerance=1e-300, max_evaluations=10**8, callback=stop_after(3), method="direct")
        kovalin.minimize(fun, np.zeros(10), workers=spec["k"], **dict(options, callback=stop_after(1)))
        spent = timed_evaluations()
        start_time = time.perf_counter()
        result = kovalin.minimize(fun, np.zeros(10), workers=spec["k"], **options)
        return [time.perf_counter() - start_time, spent[0], result_hash(result), result.nfev]
    if who in ("together", "one after another"):
        d, n = spec["d"], spec["n"]
        starts = np.random.default_rng(2).uniform(-1.0, 1.0, (16, d))
        options = dict(perturbation=0.1, n_samples=n, max_samples=n, alpha=0.5 if n < 500 else 0.1, rng=3,
                       directions=2 * d, step_eta=0.05, step_tolerance=1e-300, max_evaluations=10**8,
                       callback=stop_after(8), method="direct")
        if spec["b"] is not None:
            options.update(directions=2, reuse_success=False, n_resamples=spec["b"])

        def fun(points):
            return np.sum(points ** 2, axis=1)

        kovalin.minimize(fun, starts[:2], **dict(options, callback=stop_after(1)))
        start_time = time.perf_counter()
        if who == "together":
            kovalin.minimize(fun, starts, **options)
        else:
            for x0 in starts:
                kovalin.minimize(fun, x0, **options)
        return time.perf_counter() - start_time
    if who == "checkpoint":
        from kovalin._checkpoint import direct, file

        steps = 12
        options = dict(perturbation=0.1, n_samples=500, max_samples=500, directions=40, step_eta=0.05, rng=4,
                       step_tolerance=1e-300, max_evaluations=10**8, callback=stop_after(steps), method="direct")
        fun = lambda points: np.sum(points ** 2, axis=1)  # noqa: E731
        kovalin.minimize(fun, np.zeros(20), **dict(options, callback=stop_after(1)))
        start_time = time.perf_counter()
        kovalin.minimize(fun, np.zeros(20), **options)
        step = (time.perf_counter() - start_time) / steps
        # The same search's checkpoint after its last step, written as often.
        written = []
        save = file.Writer.save

        def recorded(writer, *arguments):
            written[:] = arguments
            save(writer, *arguments)

        with tempfile.TemporaryDirectory(dir=os.getcwd()) as directory:
            path = os.path.join(directory, "search.npz")
            file.Writer.save = recorded
            try:
                kovalin.minimize(fun, np.zeros(20), checkpoint=path, **options)
            finally:
                file.Writer.save = save
            writer = file.Writer(Path(path), direct)
            try:
                start_time = time.perf_counter()
                for _ in range(steps):
                    writer.save(*written)
                elapsed = time.perf_counter() - start_time
            finally:
                writer.close()
            return [step, elapsed / steps]
    if who == "kill run":
        start_time = time.perf_counter()
        result = kovalin.minimize(lambda p: np.sum(p ** 4 - 3 * p ** 2, axis=1), np.zeros(8),
                                  checkpoint=spec["path"], **KILL_OPTIONS)
        return [result_hash(result), time.perf_counter() - start_time]
    raise ValueError(who)


def child_command(spec):
    return [sys.executable, sys.argv[0], "--child", json.dumps(spec)]


def kills(count):
    """`count` runs killed at moments drawn uniformly over an uninterrupted
    search's time (from its first checkpoint on), each then resumed: the
    resumes with the uninterrupted run's bits, the moments, and the steps on
    disk at each kill."""
    import numpy as np

    generator = random.Random(7)
    moments, identical, steps_on_disk = [], 0, []
    with tempfile.TemporaryDirectory(dir=os.getcwd()) as directory:
        path = os.path.join(directory, "search.npz")
        whole, duration = json.loads(subprocess.run(child_command({"who": "kill run", "path": None}), check=True,
                                                    capture_output=True, text=True).stdout)
        for _ in range(count):
            if os.path.exists(path):
                os.remove(path)
            moment = generator.uniform(0.0, duration)
            process = subprocess.Popen(child_command({"who": "kill run", "path": path}), stdout=subprocess.DEVNULL)
            while not os.path.exists(path) and process.poll() is None:
                time.sleep(0.001)
            time.sleep(moment)
            process.kill()
            process.wait()
            with np.load(path) as archive:
                steps_on_disk.append(json.loads(archive["state"].tobytes())[0]["nit"])
            resumed, _ = json.loads(subprocess.run(child_command({"who": "kill run", "path": path}), check=True,
                                                   capture_output=True, text=True).stdout)
            identical += resumed == whole
            moments.append(moment / duration)
    return identical, moments, steps_on_disk, duration


def main():
    options = start(__doc__, measure, extra=[("--kills", "K", "runs killed at random moments (default 20, 3 "
                                                               "with --quick)")])
    rounds, every = options.rounds, cpus()
    header(rounds, "Ratios above 1: the first-named way is faster.")

    ks = sorted({k for k in (2, 4, 8, every) if k <= every}) if not options.quick else [2, every]
    per_point = hash_rounds()
    for kind in ("wait", "compute"):
        runs = interleaved({k: ({"who": "workers", "k": k, "fun": kind, "rounds": per_point}, every)
                            for k in [1] + ks}, rounds)
        hashes = {h for values in runs.values() for *_, h, _ in values}
        one, one_eval = [r[0] for r in runs[1]], [r[1] for r in runs[1]]
        rows = []
        for k in ks:
            speedups = ratios(one, [r[0] for r in runs[k]])
            evaluation = ratios(one_eval, [r[1] for r in runs[k]])
            rows.append([k, time_text([r[0] for r in runs[k]]), ratio_text(speedups),
                         ratio_text([x / k for x in speedups]), ratio_text([x / k for x in evaluation])])
        print(f"workers=k threads, fun a {kind} of 50 us a point: workers=1 took {time_text(one)}, of which "
              f"{time_text(one_eval)} evaluating ({time_text([r[1] / r[3] for r in runs[1]])} per evaluation); "
              f"the same bits for every k: {'yes' if len(hashes) == 1 else 'NO'}.")
        print()
        table(["k", "time", "speed-up over workers=1", "speed-up / k", "evaluation's speed-up / k"], rows)

    cases = [(10, 100, None), (10, 100, 500), (20, 500, None), (20, 500, 1000)]
    if options.quick:
        cases = cases[:2]
    rows = []
    for d, n, b in cases:
        times = interleaved({"together": ({"who": "together", "d": d, "n": n, "b": b}, every),
                             "apart": ({"who": "one after another", "d": d, "n": n, "b": b}, every)}, rounds)
        k = "2" if b is not None else f"{2 * d} or {2 * d + 1}"
        shown = b if b is not None else "the least, 10 K / eta + 1"
        rows.append([d, n, k, shown, time_text(times["together"]), time_text(times["apart"]),
                     ratio_text(ratios(times["apart"], times["together"]))])
    print("16 restarts in one call against 16 calls one after another (8 steps each).")
    print()
    table(["d", "n_samples", "K", "n_resamples", "one call", "16 calls", "16 calls / one call"], rows)

    times = interleaved({"checkpoint": ({"who": "checkpoint"}, every)}, rounds)["checkpoint"]
    low, mid, high = spread([save / step for step, save in times])
    print("A step at d = 20, n_samples = 500 (41 directions), and writing its checkpoint (12 steps of history) "
          "to the working directory's disk, in the same process.")
    print()
    table(["step", "checkpoint", "the checkpoint's share of a step"],
          [[time_text([t[0] for t in times]), time_text([t[1] for t in times]),
            f"{low:.1%}, median {mid:.1%} ({low:.1%}-{high:.1%})"]])

    count = int(options.kills) if options.kills is not None else (3 if options.quick else 20)
    identical, moments, steps, duration = kills(count)
    print(f"Kills: {count} searches (d = 8, n_samples = 200, alpha = 0.25, {KILL_OPTIONS['max_evaluations']} "
          f"evaluations, {duration:.1f} s uninterrupted) killed with SIGKILL at uniform random moments of the "
          "search, each resumed in a new process.")
    print()
    table(["killed", "moments (share of the run)", "steps on disk when killed", "resumed to the same bits"],
          [[count, ", ".join(f"{m:.2f}" for m in sorted(moments)), ", ".join(str(s) for s in sorted(steps)),
            f"{identical} of {count}"]])
    footer()


if __name__ == "__main__":
    main()
