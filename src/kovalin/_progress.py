"""The progress bar of a search: tqdm's where it is installed, else one
line per step on standard error."""

from __future__ import annotations

import importlib
import sys
from typing import Any


def text(report: dict[str, Any]) -> str:
    """A step's line from what the callback is told: the latest risk, the
    population's best score, its sigma or the step, and the samples."""
    parts = [f"CVaR {report['fun']:.6g}"]
    if "best" in report:
        parts.append(f"best {report['best']:.6g} (selection-biased)")
    parts.append(f"sigma {report['sigma']:.3g}" if "sigma" in report else f"step {report['step']:.3g}")
    return ", ".join(parts + [f"n {report['n_samples']}"])


def bar(enabled: bool, budget: int) -> Any:
    if not enabled:
        return None
    try:  # optional: `pip install tqdm`
        tqdm = importlib.import_module("tqdm.auto").tqdm
    except ImportError:
        return PlainProgress(budget)
    return tqdm(total=budget, unit="eval", dynamic_ncols=True)


class PlainProgress:
    """One line per step on standard error, where tqdm is not installed."""

    def __init__(self, budget: int) -> None:
        self.budget, self.n = budget, 0

    def update(self, n: int) -> None:
        self.n += n

    def set_postfix_str(self, text: str) -> None:
        print(f"{self.n}/{self.budget} evaluations, {text}", file=sys.stderr, flush=True)

    def close(self) -> None:
        pass
