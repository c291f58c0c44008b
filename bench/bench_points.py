"""Batched points: kovalin's generate_batched_points_fast on one and on all
threads, against the NumPy broadcast expression that gives the same values,
and against np.empty(shape).fill(1.0), one thread writing an output of the
same size (the floor set by memory).

Run: python bench/bench_points.py [--quick] [--rounds R]

Columns: "NumPy / 1 thread" and "NumPy / all" are the NumPy expression's time
over kovalin's on one and on all threads; "fill / all" is the fill's time
over kovalin's on all threads (above 1: the threads write the points faster
than one thread writes a constant); "GB/s, all" is the output's size over
kovalin's time on all threads.

A second table times three shapes of the same output on all threads: long
rows (100 samples x 10 directions x 10^5 coordinates), short rows (10^6 x 10
x 10) and one sample (1 x 10 x 10^7), 10^8 values each (10^7 with --quick).
With --against PYTHON it also times them with the kovalin installed for that
interpreter (another build, such as an earlier release), interleaved with
this one; "other / this" is its time over this build's.
"""
from harness import best, cpus, footer, header, interleaved, ratio_text, ratios, start, table, time_text

DIMS = [10, 1000]


def inputs(elements, d):
    import numpy as np

    rows = elements // d
    n_dirs = min(20, rows)
    n_samples = rows // n_dirs
    rng = np.random.default_rng(elements + d)
    return (rng.standard_normal(d), rng.standard_normal((n_dirs, d)),
            rng.standard_normal(n_samples), rng.standard_normal((n_samples, d)))


def repeats(elements):
    return 3 if elements >= 10**8 else 20


def numpy_points(x0, directions, noise, env):
    return (((directions[None] * noise[:, None, None]) + x0) + env[:, None, :]).reshape(-1, x0.size)


def measure(spec):
    import numpy as np

    if "shape" in spec:
        return measure_shape(spec)
    elements, d = spec["elements"], spec["d"]
    args = inputs(elements, d)
    shape = (args[3].shape[0] * args[1].shape[0], d)
    if spec["who"] == "kovalin":
        import _kovalin

        call = lambda: _kovalin.generate_batched_points_fast(*args)  # noqa: E731
    else:
        call = {"NumPy": lambda: numpy_points(*args), "fill": lambda: np.empty(shape).fill(1.0)}[spec["who"]]
    call()
    return best(call, repeats(elements))


SHAPES = {"long rows": (100, 10, 10**5), "short rows": (10**6, 10, 10), "one sample": (1, 10, 10**7)}


def shape_inputs(n_samples, n_dirs, d):
    import numpy as np

    rng = np.random.default_rng(n_samples + d)
    return (rng.standard_normal(d), rng.standard_normal((n_dirs, d)), rng.standard_normal(n_samples),
            rng.standard_normal((n_samples, d)))


def measure_shape(spec):
    import _kovalin

    args = shape_inputs(*spec["shape"])
    call = lambda: _kovalin.generate_batched_points_fast(*args)  # noqa: E731
    call()
    return best(call, 5)


def shapes_table(options, all_threads):
    rows = []
    for name, (n_samples, n_dirs, d) in SHAPES.items():
        if options.quick:  # a tenth of the values: fewer samples, or a shorter row
            n_samples, d = (n_samples // 10, d) if n_samples >= 10 else (n_samples, d // 10)
        spec = {"shape": [n_samples, n_dirs, d]}
        contenders = {"this": (spec, all_threads)}
        if options.against:
            contenders["other"] = (spec, all_threads, options.against)
        times = interleaved(contenders, options.rounds)
        row = [name, f"{n_samples} x {n_dirs} x {d}", time_text(times["this"])]
        if options.against:
            row += [time_text(times["other"]), ratio_text(ratios(times["other"], times["this"]))]
        rows.append(row)
    columns = ["shape", "samples x directions x d", f"this build, {all_threads} threads"]
    if options.against:
        columns += [f"other build, {all_threads} threads", "other / this"]
    table(columns, rows)


def main():
    options = start(__doc__, measure, extra=[("--against", "PYTHON", "an interpreter whose kovalin is timed "
                                                                    "beside this one in the shapes table")])
    all_threads = cpus()
    header(options.rounds, "20 directions (fewer when the output has fewer rows); a time is the best of several "
           "calls in its process.")
    rows = []
    for elements in [10**4, 10**6] if options.quick else [10**4, 10**6, 10**8]:
        for d in DIMS:
            case = {"elements": elements, "d": d}
            times = interleaved({"1": (dict(case, who="kovalin"), 1),
                                 "all": (dict(case, who="kovalin"), all_threads),
                                 "NumPy": (dict(case, who="NumPy"), 1),
                                 "fill": (dict(case, who="fill"), 1)}, options.rounds)
            rows.append([f"10^{len(str(elements)) - 1}", d, time_text(times["1"]), time_text(times["all"]),
                         ratio_text(ratios(times["NumPy"], times["1"])),
                         ratio_text(ratios(times["NumPy"], times["all"])),
                         ratio_text(ratios(times["fill"], times["all"])),
                         f"{8 * elements / min(times['all']) / 1e9:.1f}"])
    table(["values", "d", "kovalin, 1 thread", f"kovalin, {all_threads} threads", "NumPy / 1 thread", "NumPy / all",
           "fill / all", "GB/s, all"], rows)
    shapes_table(options, all_threads)
    footer()


if __name__ == "__main__":
    main()
