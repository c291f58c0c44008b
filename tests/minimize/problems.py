"""What the search's tests share: objectives (a wavy one that can be made to
fail at its n-th call, pure noise of a known law), a search interrupted to
leave its checkpoint, the editing of a checkpoint's entries as an editor of
the file could, and a result's bits."""
import hashlib
import io
import json
import zipfile

import numpy as np
import pytest

import kovalin
from kovalin._checkpoint import file as checkpoint_file

# The restarts' and workers' searches.
SMALL = dict(n_samples=100, alpha=0.5, perturbation=0.1)
# Small searches of each method, for the options both take.
METHODS = {
    "population": dict(method="population"),
    "direct": dict(method="direct", n_samples=20, alpha=0.5),
}
BUDGET = 4000


def sphere(points):
    return np.sum((points - 0.5) ** 2, axis=1)


def run(method, fun=sphere, **options):
    return kovalin.minimize(fun, np.zeros(2), **{"perturbation": 0.2, "rng": 3, "max_evaluations": BUDGET,
                                                 **METHODS[method], **options})


CHECKPOINTED = dict(method="direct", n_samples=100, alpha=0.5, perturbation=0.1, rng=1, max_evaluations=6000)
CALLS = {"fail_at": None, "made": 0}


def wavy(points):
    CALLS["made"] += 1
    if CALLS["made"] == CALLS["fail_at"]:
        raise KeyboardInterrupt
    return np.sum(points ** 4 - 3 * points ** 2 + 0.5 * points, axis=1)


def interrupted(path, at=4, x0=np.zeros(2), **options):
    CALLS.update(fail_at=at, made=0)
    try:
        with pytest.raises(KeyboardInterrupt):
            kovalin.minimize(wavy, x0, checkpoint=path, **dict(CHECKPOINTED, **options))
    finally:
        CALLS.update(fail_at=None, made=0)


def entries(path):
    with zipfile.ZipFile(path) as archive:
        return {name[:-4]: np.lib.format.read_array(io.BytesIO(archive.read(name))) for name in archive.namelist()}


def forge(path, state=None, arrays=None, header=None):
    """Rewrites the checkpoint with changed entries and a recomputed hash:
    what an editor of the file can do."""
    found = entries(path)
    numbers = json.loads(found["state"].tobytes())
    if state is not None:
        numbers = state(numbers)
    found["state"] = np.frombuffer(json.dumps(numbers).encode(), dtype=np.uint8)
    if arrays is not None:
        arrays(found)
    edit, header = header, json.loads(found["header"].tobytes())
    header["sha256"] = checkpoint_file.digest({k: v for k, v in found.items() if k != "header"})
    if edit is not None:
        edit(header)
    found["header"] = np.frombuffer(json.dumps(header).encode(), dtype=np.uint8)
    with open(path, "wb") as f:
        np.savez(f, **found)


def field(name, value):
    def change(numbers):
        numbers[0][name] = value
        return numbers
    return lambda p: forge(p, state=change)


def part(entry, index, value):
    def change(found):
        found[entry] = found[entry].copy()
        found[entry][index] = value
    return lambda p: forge(p, arrays=change)


class Noise:
    """f = independent noise wherever it is probed: no candidate is ever
    better than the incumbent, the null of every step's tests."""

    def __init__(self, seed):
        self.generator = np.random.default_rng(seed)

    def __call__(self, points):
        return self.generator.standard_normal(len(points))


class SkewedNoise(Noise):
    """Independent values of a skewed law wherever f is probed."""

    def __init__(self, seed, law):
        super().__init__(seed)
        self.law = law

    def __call__(self, points):
        if self.law == "lognormal(1.5)":
            return self.generator.lognormal(0.0, 1.5, len(points))
        return self.generator.pareto(2.5, len(points))


def fingerprint_of(result):
    """Every bit of a result but its seed (which differs between a restart
    and the single run that replays it only by how it is written)."""
    digest = hashlib.sha256()
    for key in ("x", "fun", "fun_limits", "improvement", "improvement_lci", "nit", "nfev", "status", "step",
                "sigma", "n_samples"):
        if key in result:
            digest.update(np.asarray(result[key]).tobytes())
    for name in sorted(result.history):
        digest.update(np.asarray(result.history[name]).tobytes())
    return digest.hexdigest()


def hashed_noise(points):
    """Values that look independent wherever f is probed, yet are a
    function of the point: the ranking is noise alone."""
    return np.sin(1e4 * points @ np.arange(1.0, points.shape[1] + 1.0)) * 1e3 % 1.0
