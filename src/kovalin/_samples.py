"""How many samples and replicates the claims of a search take: the final
test, the choice among answers, and the bootstrap's replicates."""

from __future__ import annotations

import math
from typing import Any

from kovalin._scenarios import bank_rows

# The tail size from which the percentile bootstrap's limits held their
# level in the null simulations (bench/bench_minimize.py): the final test,
# whose limits are the run's claim, never takes fewer.
FINAL_TAIL = 50


def least_resamples(k: int, eta: float) -> int:
    # (B - 1) * eta / K >= 10: the limit is not one of the last few replicates.
    return math.ceil(10 * k / eta) + 1


def final_level(eta: float) -> float:
    """The level of the final test's one-sided limits: eta / 2. Percentile
    limits of a tail mean from a tail of 50 are too narrow for skewed
    values (at eta itself, a false claim of improvement in 7.1 % of
    pure-noise runs for Pareto(2.5) values at eta = 0.05); at eta / 2 the
    rate stays below eta for normal, lognormal and Pareto values
    (bench/bench_minimize.py)."""
    return eta / 2.0


def final_sample_count(n_samples: int, alpha: float) -> int:
    """The final test's samples: as many as the search has, and a tail of
    FINAL_TAIL at least."""
    return max(n_samples, math.ceil(FINAL_TAIL / alpha))


def final_size(settings: Any, n_samples: int) -> int:
    """The final test's samples of a search with ``settings`` at
    ``n_samples``: the caller's ``final_samples``, or the rule above, no
    more than a bank of scenarios has rows."""
    chosen: int | None = settings.final_samples
    if chosen is not None:
        return chosen
    rule = final_sample_count(n_samples, settings.alpha)
    bank = bank_rows(settings.scenarios)
    return rule if bank is None else min(rule, bank)


def final_resamples(eta: float) -> int:
    return max(1000, least_resamples(1, final_level(eta)))


def choice_samples(max_samples: int, alpha: float) -> int:
    """The perturbations of a choice among answers (and of the report on the
    chosen one): as many as a final test after the most samples a step can
    take."""
    return final_sample_count(max_samples, alpha)
