"""kovalin.minimize's checkpoints as untrusted input: crafted, damaged and
special files are refused with a ValueError that says why, quickly and in
bounded memory; the fingerprint tells searches apart exactly; one writer
at a time, through a temporary file of its own."""
import io
import os
import time
import tracemalloc
import zipfile
from fractions import Fraction
from decimal import Decimal
import functools

import numpy as np
import pytest

import kovalin
from problems import CALLS, CHECKPOINTED, entries, field, forge, interrupted, part, wavy
from support import run_python

@pytest.fixture
def written(tmp_path):
    path = tmp_path / "search.npz"
    interrupted(path)
    return path


def deflated(path, bomb=False):
    """The same entries, deflated; with ``bomb``, beside them an entry of
    320 MiB of zeros that deflates to a few hundred KiB."""
    original = entries(path)
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, array in original.items():
            buffer = io.BytesIO()
            np.lib.format.write_array(buffer, array)
            archive.writestr(f"{name}.npy", buffer.getvalue())
        if bomb:
            with archive.open("floats.npy.big", "w") as big:
                chunk = bytes(1 << 24)
                for _ in range(20):
                    big.write(chunk)


def encrypted_bit(path):
    data = bytearray(path.read_bytes())
    local, central = data.find(b"PK\x03\x04"), data.find(b"PK\x01\x02")
    data[local + 6] |= 1
    data[central + 8] |= 1
    path.write_bytes(bytes(data))


def fifo(path):
    path.unlink()
    os.mkfifo(path)


def symlink(path):
    target = path.with_name("elsewhere.npz")
    path.rename(target)
    path.symlink_to(target)


def floats_at(offset, values):
    def change(found):
        found["floats"] = found["floats"].copy()
        found["floats"][offset:offset + len(values)] = values
    return lambda p: forge(p, arrays=change)


def gen_state(value):
    def change(numbers):
        numbers[0]["generator_state"]["state"]["state"] = value
        return numbers
    return lambda p: forge(p, state=change)


# A direct search's file (the default of `interrupted`).
CRAFTED = {
    "nfev negative": (field("nfev", -100_000), "nfev"),
    "nfev not an int": (field("nfev", 12.5), "nfev"),
    "nfev leaving no room": (field("nfev", 5999), "nfev"),
    "step negative": (field("step", (-1.0).hex()), "step"),
    "step not a float": (field("step", 3), "step"),
    "step infinite": (field("step", "inf"), "step"),
    "nit negative": (field("nit", -1), "nit"),
    "nit beyond the arrays": (field("nit", 40), "nit|shorter"),
    "status unknown": (field("status", 7), "status"),
    "stopping unknown": (field("stopping", 7), "stopping"),
    "n_samples huge": (field("n_samples", 10**9), "n_samples"),
    "d wrong": (field("d", 3), "d ="),
    "generator state huge": (gen_state(2**200), "generator_state"),
    "generator state text": (gen_state("0"), "generator_state"),
    "seed changed": (field("seed", 2), "seed"),
    "spawn key changed": (field("spawn_key", [3]), "spawn_key"),
    "final while running": (field("final", ["0x1p0"] * 5), "final test"),
    "failures without failure_value": (field("nfail", 3), "nfail"),
    "a final test's failures while running": (field("final_failures", 1), "final_failures"),
    "a field missing": (lambda p: forge(p, state=lambda n: [{k: v for k, v in n[0].items() if k != "nfev"}]),
                        "fields"),
    "no states": (lambda p: forge(p, state=lambda n: []), "searches"),
    "not a list": (lambda p: forge(p, state=lambda n: {"a": 1}), "searches"),
    "x edited out of the box": (part("floats", 0, np.nan), "not finite"),
    "x0 edited": (part("floats", 2, 0.5), "starting point"),
    "accepted out of range": (part("integers", -4, 77), "accepted"),
    "arrays too long": (lambda p: forge(p, arrays=lambda f: f.update(floats=np.append(f["floats"], 1.0))),
                        "longer"),
    "floats as int": (lambda p: forge(p, arrays=lambda f: f.update(floats=np.arange(f["floats"].size))),
                      "float64"),
    "truncated": (lambda p: p.write_bytes(p.read_bytes()[:300]), "damaged"),
    "junk": (lambda p: p.write_bytes(b"\x00junk"), "damaged"),
    "an extra entry": (lambda p: forge(p, arrays=lambda f: f.update(extra=np.zeros(3))), "not a checkpoint"),
    "a deflated bomb": (lambda p: deflated(p, bomb=True), "not a checkpoint|larger|compressed"),
    "deflated entries": (deflated, "compressed"),
    "the encryption bit": (encrypted_bit, "damaged|encrypted"),
    "a FIFO": (fifo, "not a regular file"),
    "a symlink": (symlink, "symbolic link"),
    "a directory": (lambda p: (p.unlink(), p.mkdir()), "regular file|cannot be read"),
    # Sparse: refused by their size before a byte is read.
    "a file of 1 GB": (lambda p: (p.unlink(), os.truncate(os.open(p, os.O_CREAT | os.O_WRONLY), 1 << 30)),
                       "larger than any checkpoint of this search can be"),
    "the file grown to 1 GB": (lambda p: os.truncate(p, 1 << 30), "larger than any checkpoint"),
}


# A population's file after 5 generations; offsets into the floats entry at
# d = 2: x, x0, mean, then C (4), B (4), D, p_sigma, p_c, and the history's
# x (5 x 2) and sigma (5).
CRAFTED_POPULATION = {
    "sigma negative": (field("sigma", (-1.0).hex()), "sigma"),
    "correlation above 1": (field("correlation", (1.5).hex()), "correlation"),
    "status unknown": (field("status", 7), "status"),
    "n_samples below the start": (field("n_samples", 1), "n_samples"),
    "x not the mean's projection": (part("floats", 0, 0.125), "projected"),
    "C not symmetric": (part("floats", 7, 3.0), "symmetric"),
    "B not orthonormal": (part("floats", 10, 2.0), "orthonormal"),
    "D negative": (part("floats", 14, -1.0), "D is not positive"),
    "restarts above ipop": (field("restarts", 1), "restarts"),
    "population not the call's": (field("population", 99), "population"),
    "a choice without restarts": (field("chosen", 0), "never restarted"),
    "a stop before the choice": (field("stopping", 1), "before the choice"),
    "mean not finite": (part("floats", 4, np.inf), "not finite"),
    # The covariance, its factors, the paths and the step size, each as no update leaves them.
    "C indefinite": (floats_at(6, [1.0, 2.0, 2.0, 1.0]), "C is not B diag"),
    "C zero": (floats_at(6, [0.0] * 4), "C is not B diag"),
    "C minus the identity": (floats_at(6, [-1.0, 0.0, 0.0, -1.0]), "C is not B diag"),
    "C huge": (floats_at(6, [1e300, 0.0, 0.0, 1e300]), "C is not B diag"),
    "D huge": (floats_at(14, [1e300, 1e300]), "not finite"),
    "D's axes far apart": (floats_at(14, [1e-5, 1e5]), "D's axes"),
    "p_sigma huge": (floats_at(16, [1e300, 0.0]), "p_sigma"),
    "p_c huge": (floats_at(18, [1e300, 0.0]), "p_c"),
    "sigma huge": (field("sigma", (1e300).hex()), "sigma is not what"),
    "sigma the least float": (field("sigma", (5e-324).hex()), "sigma is not what"),
    "the first step size not the call's": (floats_at(30, [2.0]), "step sizes"),
    "a step size that fell faster than the update can": (floats_at(32, [1e-10]), "step sizes"),
    "a direct search's file": (lambda p: (p.unlink(), interrupted(p, at=3, n_samples=10)), "different search"),
}
# Each method's file as `interrupted` leaves it, and the call that reads it.
WRITTEN = {"direct": ({}, CHECKPOINTED),
           "population": (dict(at=6, method="population", n_samples=10),
                          dict(CHECKPOINTED, method="population", n_samples=10))}


@pytest.mark.parametrize("method, craft, message", [
    *(pytest.param("direct", *case, id=f"direct: {name}") for name, case in CRAFTED.items()),
    *(pytest.param("population", *case, id=f"population: {name}") for name, case in CRAFTED_POPULATION.items())])
def test_a_crafted_file_is_a_clear_value_error_quickly_and_in_bounded_memory(tmp_path, method, craft, message):
    written, (writing, reading) = tmp_path / f"{method}.npz", WRITTEN[method]
    interrupted(written, **writing)
    craft(written)
    tracemalloc.start()
    started = time.monotonic()
    try:
        with pytest.raises(ValueError, match=message):
            kovalin.minimize(wavy, np.zeros(2), checkpoint=written, **reading)
        elapsed = time.monotonic() - started
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert CALLS["made"] == 0 and elapsed < 1.0 and peak < 100e6, (elapsed, peak)


@pytest.mark.parametrize("method, options", [
    # The longest histories and the most restarts the tests' searches reach.
    ("direct", dict(n_samples=10, alpha=0.5, max_evaluations=60_000)),
    ("population", dict(ipop=3, step_tolerance=0.2, max_evaluations=200_000)),
])
def test_the_largest_checkpoints_of_the_tests_load(tmp_path, method, options):
    path, x0 = tmp_path / "large.npz", np.zeros((2, 100))
    whole = kovalin.minimize(wavy, x0, method=method, perturbation=0.1, rng=2, checkpoint=path, **options)
    stored = kovalin.minimize(wavy, x0, method=method, perturbation=0.1, rng=2, checkpoint=path, **options)
    assert stored.resumed and stored.x.tobytes() == whole.x.tobytes()
    assert max(r.nit for r in whole.restarts) > 100


# The choice among 3 restarts and its report cost 5 * 1600 evaluations.
@pytest.mark.parametrize("change, message", [
    (lambda h: h["choice"].update(best=4), "the choice's best"),
    (lambda h: h["choice"].update(risks=h["choice"]["risks"][:2]), "one per restart"),
    (lambda h: h["choice"].update(fun="nan"), "the choice's fun"),
    (lambda h: h["choice"].update(nfev=3), "the choice's nfev"),
    (lambda h: h["choice"].pop("nfail"), "has not its fields"),
    (lambda h: h.update(taken_back=[8000]), "not two counts"),
    (lambda h: h.update(taken_back=[8001, 0]), "not whole choices of 8000"),
    (lambda h: h.update(taken_back=[8000 * 10**6, 0]), "the choices taken back = 8000000000"),
    (lambda h: h.update(taken_back=[8000, 1]), "failures taken back"),  # no failure_value: no failures
    (lambda h: h.update(taken_back=[8000.0, 0]), "the choices taken back = 8000.0"),
])
def test_a_crafted_choice_among_restarts_is_refused(tmp_path, change, message):
    path, starts = tmp_path / "restarts.npz", np.zeros((3, 2))
    kovalin.minimize(wavy, starts, checkpoint=path, **CHECKPOINTED)
    forge(path, header=change)
    with pytest.raises(ValueError, match=f"choice among the restarts .*{message}"):
        kovalin.minimize(wavy, starts, checkpoint=path, **CHECKPOINTED)


def test_a_forged_file_that_is_consistent_resumes_within_its_budget(written):
    # Past the checks, a forged state can only be a state a run could have had.
    forge(written)
    result = kovalin.minimize(wavy, np.zeros(2), checkpoint=written, **CHECKPOINTED)
    assert result.nfev <= CHECKPOINTED["max_evaluations"]


class Shift:
    def __init__(self, size):
        self.size = size

    def __call__(self, generator, n):
        return self.size * generator.standard_normal((n, 2))


def scaled(points, scale=1.0, *, power=2):
    return scale * np.sum(np.abs(points) ** power, axis=1)


def closure(target):
    return lambda points: np.sum((points - target) ** 2, axis=1)


@pytest.mark.parametrize("first, second", [
    (dict(args=({"target": 1.0},)), dict(args=({"target": 3.0},))),
    (dict(args=(1 + 2j,)), dict(args=(1 + 3j,))),
    (dict(args=(Fraction(1, 3),)), dict(args=(Fraction(1, 4),))),
    (dict(args=(Decimal("0.1"),)), dict(args=(Decimal("0.2"),))),
    (dict(args=(b"ab",)), dict(args=(b"ac",))),
    (dict(args=({1, 2},)), dict(args=({1, 3},))),
    (dict(args=(1,)), dict(args=(1.0,))),
    (dict(args=(np.arange(3),)), dict(args=(np.arange(3.0),))),
    (dict(fun=functools.partial(scaled, scale=2.0)), dict(fun=functools.partial(scaled, scale=3.0))),
    (dict(fun=functools.partial(scaled, power=2)), dict(fun=functools.partial(scaled, power=4))),
    (dict(fun=closure(1.0)), dict(fun=closure(2.0))),
    (dict(perturbation=Shift(0.05)), dict(perturbation=Shift(0.5))),
])
def test_the_fingerprint_tells_apart_what_shapes_the_search(tmp_path, first, second):
    def call(options, **more):
        options = dict(CHECKPOINTED, **options, **more)
        fun = options.pop("fun", lambda points, *args: np.sum(points ** 2, axis=1))
        return kovalin.minimize(fun, np.zeros(2), **options)

    path = tmp_path / "search.npz"
    call(first, checkpoint=path, max_evaluations=2000)
    with pytest.raises(ValueError, match="written by a different search"):
        call(second, checkpoint=path, max_evaluations=2000)
    call(first, checkpoint=path, max_evaluations=2000)  # the same search resumes


def test_what_cannot_be_encoded_needs_a_key(tmp_path):
    import threading
    lock = threading.Lock()
    path = tmp_path / "search.npz"

    def fun(points):
        with lock:
            return np.sum(points ** 2, axis=1)

    with pytest.raises(ValueError, match="checkpoint_key"):
        kovalin.minimize(fun, np.zeros(2), checkpoint=path, **CHECKPOINTED)
    assert not path.exists()
    first = kovalin.minimize(fun, np.zeros(2), checkpoint=path, checkpoint_key="sphere v1", **CHECKPOINTED)
    again = kovalin.minimize(fun, np.zeros(2), checkpoint=path, checkpoint_key="sphere v1", **CHECKPOINTED)
    assert np.array_equal(first.x, again.x)
    with pytest.raises(ValueError, match="different search"):
        kovalin.minimize(fun, np.zeros(2), checkpoint=path, checkpoint_key="sphere v2", **CHECKPOINTED)


def test_the_temporary_file_is_never_a_link_already_there(tmp_path):
    path = tmp_path / "search.npz"
    victim = tmp_path / "victim.txt"
    victim.write_text("keep me")
    (tmp_path / "search.npz.tmp").symlink_to(victim)
    kovalin.minimize(wavy, np.zeros(2), checkpoint=path, **CHECKPOINTED)
    assert victim.read_text() == "keep me"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["search.npz", "search.npz.tmp", "victim.txt"]


def test_a_second_writer_is_refused_while_the_first_runs(tmp_path):
    path = tmp_path / "search.npz"
    code = f"""
    import time, numpy as np, kovalin
    def slow(points):
        time.sleep(0.05)
        return np.sum(points ** 2, axis=1)
    print("ready", flush=True)
    kovalin.minimize(slow, np.zeros(2), checkpoint={str(path)!r}, perturbation=0.1, rng=1, max_evaluations=10**6,
                     checkpoint_key="slow")
    """
    import subprocess
    import sys
    import textwrap
    first = subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)], stdout=subprocess.PIPE, text=True)
    try:
        assert first.stdout.readline().strip() == "ready"
        deadline = time.monotonic() + 30
        while not path.exists() and time.monotonic() < deadline:
            time.sleep(0.05)
        with pytest.raises(ValueError, match="in use by another running search"):
            kovalin.minimize(wavy, np.zeros(2), checkpoint=path, **CHECKPOINTED)
    finally:
        first.kill()
        first.wait()
    # The lock dies with its holder: the next run may take the path.
    with pytest.raises(ValueError, match="different search"):
        kovalin.minimize(wavy, np.zeros(2), checkpoint=path, **CHECKPOINTED)


def test_two_processes_on_one_path_never_corrupt_it(tmp_path):
    path = tmp_path / "search.npz"
    code = f"""
    import numpy as np, kovalin
    try:
        r = kovalin.minimize(lambda p: np.sum(p ** 2, axis=1), np.zeros(2), checkpoint={str(path)!r},
                             perturbation=0.1, rng=1, max_evaluations=20_000, checkpoint_key="sphere")
        print(r.x.tobytes().hex())
    except ValueError as error:
        print("refused" if "in use" in str(error) else error)
    """
    import subprocess
    import sys
    import textwrap
    runs = [subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True) for _ in range(2)]
    outs = [run.communicate(timeout=120) for run in runs]
    assert all(run.returncode == 0 for run in runs), outs
    lines = [out.strip() for out, _ in outs]
    results = {line for line in lines if line != "refused"}
    assert len(results) == 1, lines
    final = run_python(code).stdout.strip()
    assert final in results
