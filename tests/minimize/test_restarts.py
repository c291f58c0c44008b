"""kovalin.minimize at scale, for both methods: the same bits for every
place fun runs, restarts that replay as single searches, and checkpoints
that resume a killed or failed search to the bits of an uninterrupted
one."""
import concurrent.futures
import multiprocessing
import os
import signal
import sys
import weakref
import zipfile

import numpy as np
import pytest

import kovalin
from problems import SMALL, fingerprint_of, wavy
from support import run_python


def run(x0, **options):
    settings = dict(SMALL, rng=11, max_evaluations=6000)
    settings.update(options)
    return kovalin.minimize(wavy, x0, **settings)


@pytest.fixture(scope="module")
def plain(method):
    return fingerprint_of(run(np.zeros(3), method=method))


class FuturesMap:
    """A map that hands back futures, as Dask's Client.map does."""

    def __init__(self, executor):
        self.executor = executor

    def __call__(self, func, parts):
        return [self.executor.submit(func, part) for part in parts]


@pytest.mark.parametrize("how", ["one thread", "threads 3", "all CPUs", "threads 2, batches of 37",
                                 "batches of 1000", "threads 3, pool capped at 1", "executor map",
                                 "futures", "process pool map"])
def test_every_place_fun_runs_gives_the_same_bits(how, plain, method):
    with concurrent.futures.ThreadPoolExecutor(4) as executor:
        options = {"one thread": dict(workers=1), "threads 3": dict(workers=3), "all CPUs": dict(workers=-1),
                   "threads 2, batches of 37": dict(workers=2, batch_size=37),
                   "batches of 1000": dict(batch_size=1000), "threads 3, pool capped at 1": dict(workers=3),
                   "executor map": dict(workers=executor.map), "futures": dict(workers=FuturesMap(executor)),
                   }.get(how)
        if how == "process pool map":
            with multiprocessing.get_context("spawn").Pool(2) as pool:
                result = run(np.zeros(3), workers=pool.map, batch_size=500, method=method)
        elif how == "threads 3, pool capped at 1":
            threads = kovalin.get_num_threads()
            kovalin.set_num_threads(1)
            try:
                result = run(np.zeros(3), method=method, **options)
            finally:
                kovalin.set_num_threads(threads)
        else:
            result = run(np.zeros(3), method=method, **options)
    assert fingerprint_of(result) == plain


def test_threads_call_fun_at_once_on_parts_of_the_batch():
    seen, lock = [], __import__("threading").Lock()

    def recording(points):
        with lock:
            seen.append((len(points), __import__("threading").get_ident()))
        return wavy(points)

    kovalin.minimize(recording, np.zeros(3), workers=3, rng=1, max_evaluations=3000, method="direct", **SMALL)
    # A step's 7 or 8 centres x 100 samples, in three parts.
    assert len({ident for _, ident in seen}) > 1 and max(n for n, _ in seen) <= 800 // 3 + 1


@pytest.mark.parametrize("workers, error, message", [
    (0, ValueError, "workers must be -1"), (-2, ValueError, "workers must be -1"), (True, TypeError, "workers"),
    (2.0, TypeError, "workers must be an int or a map-like"), (lambda f, parts: [], ValueError, "0 results"),
    # Parts of unequal lengths handed back out of order: the map, not fun, is named.
    (lambda f, parts: [f(part) for part in reversed(list(parts))], ValueError,
     "workers returned .* values for part 0 .* in the order of the parts"),
])
def test_bad_workers(workers, error, message):
    with pytest.raises(error, match=message):
        run(np.zeros(2), workers=workers)


def test_a_failing_fun_on_a_worker_thread_propagates():
    def failing(points):
        raise ArithmeticError("the model diverged")

    with pytest.raises(ArithmeticError, match="diverged"):
        kovalin.minimize(failing, np.zeros(2), workers=2, rng=1, **SMALL)


def test_restarts_replay_as_single_searches(method):
    calls = []

    def counting(points):
        calls.append(len(points))
        return wavy(points)

    x0 = np.array([[0.0, 0.0, 0.0], [1.5, -1.0, 0.5], [-1.2, 0.3, 1.1], [0.4, 0.4, -1.6]])
    # The tolerance ends some restarts rounds before others.
    options = dict(SMALL, rng=21, max_evaluations=16_000, step_tolerance=0.2, method=method)
    together = kovalin.minimize(counting, x0, **options)
    batches = len(calls)
    assert len(together.restarts) == 4
    singles = []
    for i, restart in enumerate(together.restarts):
        stream = np.random.SeedSequence(restart.seed, spawn_key=restart.spawn_key)
        assert restart.spawn_key == (i,) and restart.seed == 21
        single = kovalin.minimize(wavy, x0[i], **dict(options, rng=stream))
        assert fingerprint_of(single) == fingerprint_of(restart)
        singles.append(single)
    assert len({r.nit for r in together.restarts}) > 1
    # Their points went to fun together: a batch per round, not per search,
    # and one for the choice among them and one for its report.
    assert batches == max(r.nit for r in singles) + 1 + 2
    assert together.best == int(np.argmin(together.choice_risks))
    assert together.nfev_total == sum(r.nfev for r in together.restarts) + together.nfev_choice == sum(calls)
    assert np.array_equal(together.x, together.restarts[together.best].x)


def test_a_callback_stops_one_restart_alone(method):
    def stop_the_second(intermediate):
        if intermediate.restart == 1 and intermediate.nit == 2:
            raise StopIteration

    result = run(np.zeros((3, 2)), callback=stop_the_second, method=method)
    assert [r.status for r in result.restarts][1] == 99 and result.restarts[1].nit == 2
    assert all(r.status == 1 and r.nit > 2 for i, r in enumerate(result.restarts) if i != 1)


def test_restarts_need_starting_points_of_one_dimension():
    for x0, message in [(np.zeros((2, 2, 2)), r"\(d,\) or \(r, d\)"), (np.zeros((0, 2)), "non-empty")]:
        with pytest.raises(ValueError, match=message):
            run(x0)
    with pytest.raises(ValueError, match="x0 must lie inside bounds"):
        run(np.array([[0.0, 0.0], [2.0, 0.0]]), bounds=[(-1, 1)] * 2)


def leftovers(path):
    """What a run left beside its checkpoint: temporary files, its lock."""
    return sorted(p.name for p in path.parent.iterdir() if p.name.startswith((f".{path.name}.", f"{path.name}.")))


class Flaky:
    """wavy, failing at its `fail_at`-th call: the same problem for the
    checkpoint's fingerprint whether it fails or not (the failure is kept
    off the instance, whose attributes the fingerprint reads)."""

    failing = weakref.WeakKeyDictionary()

    def __init__(self, fail_at=None):
        self.calls = 0
        Flaky.failing[self] = fail_at

    def __call__(self, points):
        self.calls += 1
        if self.calls == Flaky.failing[self]:
            raise KeyboardInterrupt
        return wavy(points)


@pytest.mark.parametrize("x0, bounds", [(np.zeros(3), None), (np.zeros((3, 3)), None), (np.zeros(3), [(-1, 1)] * 3)],
                         ids=["one search", "restarts", "in a box"])
def test_a_search_interrupted_at_any_step_resumes_to_the_same_bits(tmp_path, x0, bounds, method):
    options = dict(SMALL, rng=31, max_evaluations=6000, method=method, bounds=bounds)
    whole = kovalin.minimize(Flaky(), x0, **options)
    expected = [fingerprint_of(r) for r in [whole] + whole.get("restarts", [])]
    steps = max(r.nit for r in whole.get("restarts", [whole]))
    # Restarts end with two more rounds: the choice among them and its report.
    rounds = steps + 1 + (2 if x0.ndim == 2 else 0)
    for fail_at in sorted({1, 2, steps // 2, steps + 1, rounds}):
        path = tmp_path / f"search-{fail_at}.npz"
        with pytest.raises(KeyboardInterrupt):
            kovalin.minimize(Flaky(fail_at), x0, checkpoint=path, **options)
        assert path.exists() and leftovers(path) == []
        resumed = Flaky()
        result = kovalin.minimize(resumed, x0, checkpoint=path, **options)
        assert [fingerprint_of(r) for r in [result] + result.get("restarts", [])] == expected
        # No round done twice; the choice and its report are one unit.
        assert resumed.calls == (rounds + 1 - fail_at if fail_at <= steps + 1 else 2)
    # A finished search's checkpoint gives its result without calling fun.
    again = Flaky()
    finished = kovalin.minimize(again, x0, checkpoint=path, **options)
    assert again.calls == 0 and [fingerprint_of(r) for r in [finished] + finished.get("restarts", [])] == expected


def test_a_fresh_seed_is_kept_in_the_checkpoint(tmp_path):
    path = tmp_path / "fresh.npz"
    with pytest.raises(KeyboardInterrupt):
        kovalin.minimize(Flaky(3), np.zeros(2), checkpoint=path, rng=None, **dict(SMALL, max_evaluations=5000))
    resumed = kovalin.minimize(Flaky(), np.zeros(2), checkpoint=path, rng=None, max_evaluations=5000, **SMALL)
    replay = kovalin.minimize(Flaky(), np.zeros(2), rng=resumed.seed, max_evaluations=5000, **SMALL)
    assert fingerprint_of(resumed) == fingerprint_of(replay)


KILLED = """
import os, signal, sys
import numpy as np, kovalin
sys.path.insert(0, {tests!r})
from problems import wavy, SMALL
real_replace, calls = os.replace, [0]

def replace(source, target):
    calls[0] += 1
    if calls[0] == {at} and {before}:
        os.kill(os.getpid(), signal.SIGKILL)
    real_replace(source, target)
    if calls[0] == {at}:
        os.kill(os.getpid(), signal.SIGKILL)

os.replace = replace
kovalin.minimize(wavy, np.zeros(3), checkpoint={path!r}, rng=41, max_evaluations=6000, method={method!r},
                 checkpoint_interval=0.0, **SMALL)
"""


@pytest.mark.parametrize("before", [True, False], ids=["before the rename", "after the rename"])
@pytest.mark.parametrize("at", [1, 2, 5])
def test_a_search_killed_while_writing_resumes_to_the_same_bits(tmp_path, before, at, method):
    path = tmp_path / "killed.npz"
    code = KILLED.format(tests=os.path.dirname(__file__), at=at, before=before, path=str(path), method=method)
    died = run_python(code, check=False)
    assert died.returncode == -signal.SIGKILL, died.stderr
    assert path.exists() == (at > 1 or not before)
    resumed = kovalin.minimize(wavy, np.zeros(3), checkpoint=path, rng=41, max_evaluations=6000, method=method,
                               **SMALL)
    assert fingerprint_of(resumed) == fingerprint_of(run(np.zeros(3), rng=41, method=method))
    assert leftovers(path) == []


@pytest.fixture
def written(tmp_path):
    path = tmp_path / "search.npz"
    with pytest.raises(KeyboardInterrupt):
        kovalin.minimize(Flaky(3), np.zeros(2), checkpoint=path, rng=1, **SMALL)
    return path


def rewrite_entry(path, name, change):
    with np.load(path) as archive:
        entries = {key: archive[key] for key in archive.files}
    entries[name] = change(entries[name])
    with open(path, "wb") as f:
        np.savez(f, **entries)


@pytest.mark.parametrize("damage, message", [
    (lambda p: p.write_bytes(p.read_bytes()[: len(p.read_bytes()) // 2]), "damaged or not a checkpoint"),
    (lambda p: p.write_bytes(b""), "damaged or not a checkpoint"),
    (lambda p: p.write_text("x = 1\n"), "damaged or not a checkpoint"),
    (lambda p: np.savez(str(p), values=np.ones(3)), "not a checkpoint of kovalin.minimize"),
    (lambda p: rewrite_entry(p, "floats", lambda x: x + 1.0), "do not match their hash"),
    (lambda p: rewrite_entry(p, "header", lambda h: np.frombuffer(
        h.tobytes().replace(b'"version": 3', b'"version": 9'), dtype=np.uint8)), "format version 9"),
])
def test_a_damaged_or_foreign_checkpoint_is_refused(written, damage, message):
    damage(written)
    with pytest.raises(ValueError, match=message):
        kovalin.minimize(Flaky(), np.zeros(2), checkpoint=written, rng=1, **SMALL)


def test_what_leaves_the_fingerprint_alone(written):
    kovalin.minimize(Flaky(), np.zeros(2), checkpoint=written, rng=1, workers=2, batch_size=99, max_time=1e6,
                     callback=lambda r: None, progress=False, **SMALL)


def test_the_checkpoint_runs_no_code_when_read(written):
    with zipfile.ZipFile(written) as archive:
        assert all(name.endswith(".npy") for name in archive.namelist())
    with np.load(written, allow_pickle=False) as archive:
        assert all(archive[name].dtype != object for name in archive.files)


if __name__ == "__main__":
    sys.exit(pytest.main([__file__]))
