"""What a search asks to have evaluated, drawn but not yet evaluated or
committed: a step (a direct search's step, a population's generation), the
final test, or a choice among answers. A plan holds its perturbations, its
sample seeds (if ``fun`` takes them), its compare seed, the generator's
position after its draws, and its points; a plan changes nothing until
the engine that asked for it commits its outcome."""

from __future__ import annotations

import dataclasses
from typing import Any

import numpy as np
import numpy.typing as npt

from kovalin import _scenarios
from kovalin._box import BOUNDARIES

Float64Array = npt.NDArray[np.float64]
# Plans with the same key share one batched compare call: the candidates,
# the samples, the replicates and the level.
TestKey = tuple[int, int, int, float]


@dataclasses.dataclass
class Plan:
    """``points`` are the (n * len(centres), d) points to evaluate,
    sample-major: row i * len(centres) + j is centre j plus perturbation i."""

    n: int
    xi: Float64Array
    seeds: npt.NDArray[np.uint64] | None
    compare_seed: int
    generator_state: dict[str, Any]
    what: str
    centres: Float64Array = dataclasses.field(default_factory=lambda: np.empty((0, 0)))
    points: Float64Array = dataclasses.field(default_factory=lambda: np.empty((0, 0)))
    # Values of fun that were not finite, counted as failure_value.
    failures: int = 0
    # The scenarios, one row per perturbation (then per point, once placed).
    scenarios: Float64Array | None = None

    @property
    def test(self) -> TestKey | None:
        """The key of the plan's batched test, or None for a plan whose
        outcome follows from its values alone."""
        return None

    def place(self, centres: Float64Array, settings: Any) -> None:
        """The points: each centre plus each perturbation, as drawn (or
        clipped or reflected into the box, if the settings say so)."""
        s = settings
        self.centres = centres
        if s.relative:
            # centre + centre * xi, elementwise (two roundings, the same on
            # every machine), sample-major like the absolute points.
            raw = centres[None, :, :] + centres[None, :, :] * self.xi[:, None, :]
        else:
            # (centre + 0) + xi: the centre plus the perturbation, as
            # generate_batched_points_fast lays it out (a -0.0 coordinate of
            # a centre is +0.0 there), sample-major.
            raw = (centres + 0.0)[None, :, :] + self.xi[:, None, :]
        self.points = BOUNDARIES[s.boundary](np.ascontiguousarray(raw.reshape(-1, s.d)), s.lower, s.upper)
        if self.seeds is not None:
            self.seeds = np.repeat(self.seeds, len(centres))
        if self.scenarios is not None:
            self.scenarios = np.repeat(self.scenarios, len(centres), axis=0)


@dataclasses.dataclass
class StepPlan(Plan):
    """A step: its test's key, for a method whose steps carry one; the
    method's own draws (a generation's normals and candidates, a step's
    directions)."""

    key: TestKey | None = None
    detail: Any = None

    @property
    def test(self) -> TestKey | None:
        return self.key


@dataclasses.dataclass
class FinalPlan(Plan):
    """The final test of the answer (first centre) against x0 (second), and
    the end the search then reports."""

    end: int = 0
    key: TestKey = (0, 0, 0, 0.0)

    @property
    def test(self) -> TestKey:
        return self.key


@dataclasses.dataclass
class ChoicePlan(Plan):
    """Answers evaluated on common perturbations, the least risk chosen; a
    population's choice among its runs, made as it ends by ``end``."""

    end: int | None = None


def drawn(kind: type[Plan], generator: np.random.Generator, draw: Any, n: int, sample_seeds: bool, what: str,
          scenarios: _scenarios.Source = None, **fields: Any) -> Any:
    """A plan of n perturbations (and scenarios, and sample seeds) and its
    compare seed, drawn from ``generator`` in that order."""
    xi = draw(generator, n)
    rows = _scenarios.drawn(scenarios, generator, n)
    seeds = generator.integers(0, 2**64, size=n, dtype=np.uint64) if sample_seeds else None
    compare_seed = int(generator.integers(0, 2**64, dtype=np.uint64))
    return kind(n, xi, seeds, compare_seed, dict(generator.bit_generator.state), what, scenarios=rows, **fields)
