"""SearchResult.plot: a run drawn for a report, with matplotlib (optional).

Three panels on one axis of evaluations: the risk from fresh samples with
its bootstrap limits, and the final test's estimate and limits at the end;
the step size (or sigma); the samples per step. Each estimate is drawn
only with its band, never marked where a step was accepted: an estimate
from the step's own samples is noisy, and markers on it put accepted steps
on its upward spikes.
"""

from __future__ import annotations

import importlib
from typing import Any

import numpy as np

# The part of the run whose values set the risk axis: the start's risk, far
# above the rest, would flatten everything after it.
SETTLED = 0.25


def _pyplot() -> Any:
    try:
        return importlib.import_module("matplotlib.pyplot")
    except ImportError:
        raise ImportError("SearchResult.plot needs matplotlib: pip install matplotlib (or pip install "
                          "'kovalin[plot]')") from None


def plot(result: Any, file: Any = None, *, alpha: float | None = None) -> Any:
    """The figure (a ``matplotlib.figure.Figure``); saved to ``file`` too,
    if given."""
    plt = _pyplot()
    history = result["history"]
    evaluations = np.asarray(history["nfev"], dtype=np.float64)
    population = "sigma" in result
    risk = np.asarray(history["cvar"], dtype=np.float64)
    low = np.asarray(history["cvar_low"], dtype=np.float64)
    high = np.asarray(history["cvar_high"], dtype=np.float64)
    known = ~np.isnan(risk)
    fig, (risk_axis, step_axis, sample_axis) = plt.subplots(
        3, 1, figsize=(7, 7), sharex=True, gridspec_kw={"height_ratios": [2.2, 1, 1]})
    what = "the mean's" if population else "the incumbent's"
    level = "the final test's levels" if population else "the step's level"
    risk_axis.fill_between(evaluations[known], low[known], high[known], color="#4c72b0", alpha=0.25, lw=0,
                           label=f"bootstrap limits at {level}")
    risk_axis.plot(evaluations[known], risk[known], color="#4c72b0", lw=1.0, marker="o", ms=2.5,
                   label=f"{what} risk from fresh samples")
    end = float(result["nfev"])
    fun, (fun_low, fun_high) = result["fun"], result["fun_limits"]
    risk_axis.errorbar([end], [fun], yerr=[[fun - fun_low], [fun_high - fun]], fmt="o", color="black", ms=4,
                       capsize=3, label="final test: risk and limits")
    settled = np.flatnonzero(known & (evaluations >= SETTLED * end))
    if settled.size < 2:  # few fresh estimates: all but the start's
        settled = np.flatnonzero(known)[1:]
    if settled.size:
        top, bottom = float(np.max(high[settled])), float(np.min(low[settled]))
        top, bottom = max(top, fun_high), min(bottom, fun_low)
        margin = 0.1 * (top - bottom) if top > bottom else 1.0
        risk_axis.set_ylim(bottom - margin, top + margin)
    tail = "" if alpha is None else f" at alpha = {alpha}"
    risk_axis.set_ylabel(f"risk (CVaR{tail})")
    risk_axis.set_title(f"{result['nit']} {'generations' if population else 'steps'}, {result['nfev']} "
                        f"evaluations; improvement over x0: LCI {result['improvement_lci']:.3g}", fontsize=9)
    risk_axis.legend(fontsize=8, loc="best", framealpha=0.9)
    scale = np.asarray(history["sigma" if population else "step"], dtype=np.float64)
    step_axis.semilogy(evaluations, scale, color="black", lw=1.0)
    step_axis.set_ylabel("sigma" if population else "step size")
    samples = np.asarray(history["n_samples"], dtype=np.float64)
    sample_axis.step(evaluations, samples, where="post", color="#55a868", lw=1.0)
    if samples.size and samples.max() > 2 * max(1.0, samples.min()):
        sample_axis.set_yscale("log")
    sample_axis.set_ylabel("samples per step")
    sample_axis.set_xlabel("evaluations of f")
    for axis in (risk_axis, step_axis, sample_axis):
        axis.grid(True, lw=0.3, alpha=0.5)
    fig.tight_layout()
    if file is not None:
        fig.savefig(file, dpi=200)
    return fig


__all__ = ["plot"]
