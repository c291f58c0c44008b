"""Risk-aware choice of a search direction with kovalin.

A point x0 of a noisy objective is probed along a few candidate directions.
Every probe uses the same noisy step lengths and the same environmental noise
for all directions (common random numbers), so the improvements of two
directions are paired sample by sample. Each direction is summarised by the
lower-tail CVaR of its improvements (the mean of the worst alpha-fraction,
the figure a risk-averse search maximises), and a candidate replaces the
incumbent only when the paired bootstrap's lower confidence limit (LCI) of
CVaR(candidate) - CVaR(incumbent) is above zero. kovalin.compare weighs all
candidates in one call, sharing each replicate's resampling indices.

    python examples/compare_directions.py [--plot differences.png]
"""

from __future__ import annotations

import argparse
import os
from collections.abc import Callable

import numpy as np
import numpy.typing as npt

import kovalin
from _cli import positive

FloatArray = npt.NDArray[np.float64]

D = 6
X_STAR = np.array([1.0, 0.4, -0.5, 0.2, 0.0, 0.3])
WEIGHTS = np.array([1.0, 3.0, 0.5, 2.0, 1.0, 0.8])


def objective(points: FloatArray) -> FloatArray:
    """A weighted quadratic with a cliff: beyond x[1] = 0.45 the loss jumps."""
    quadratic = ((points - X_STAR) ** 2 * WEIGHTS).sum(axis=-1)
    cliff = 25.0 * np.maximum(points[..., 1] - 0.45, 0.0)
    return np.asarray(quadratic + cliff, dtype=np.float64)


def unit(v: FloatArray) -> FloatArray:
    return np.asarray(v / np.linalg.norm(v), dtype=np.float64)


def candidate_directions(x0: FloatArray, rng: np.random.Generator) -> dict[str, FloatArray]:
    gradient = 2.0 * WEIGHTS * (x0 - X_STAR)
    return {
        "incumbent: +e0": np.eye(D)[0],
        "steepest descent": unit(-gradient),
        "descent, away from cliff": unit(-gradient * np.array([1, 0.2, 1, 1, 1, 1])),
        "random": unit(rng.standard_normal(D)),
    }


def improvements(x0: FloatArray, directions: FloatArray, n_samples: int,
                 rng: np.random.Generator) -> FloatArray:
    """f(x0) - f(point) for every probe: shape (n_samples, n_dirs)."""
    steps = rng.lognormal(mean=np.log(0.35), sigma=0.6, size=n_samples)  # noisy step lengths
    env = rng.normal(0.0, 0.05, size=(n_samples, D))                      # environmental noise
    points = kovalin.generate_batched_points_fast(x0, directions, steps, env)
    values = objective(points).reshape(n_samples, len(directions))
    return np.asarray(objective(x0) - values, dtype=np.float64)


def verdict(lci: float) -> str:
    return "accept (LCI > 0)" if lci > 0 else "keep the incumbent"


def plot(path: str, names: list[str], result: kovalin.Comparison, n_samples: int) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    assert result.distribution is not None
    settings = (f"alpha = {result.alpha}, eta = {result.eta}, B = {result.n_resamples} replicates, "
                f"n = {n_samples} paired probes")
    # On top, every candidate at a glance: its estimate and its interval
    # from the LCI to the UCI (a 1 - 2 eta two-sided interval). Below, one
    # panel per candidate on its own x-range (a far-off candidate would
    # squeeze the others to a line), always showing zero and the LCI.
    fig, axes = plt.subplots(len(names) + 1, 1, figsize=(7, 1.2 + 2.4 * (len(names) + 1)), squeeze=False)
    forest = axes[0, 0]
    rows = np.arange(len(names))[::-1]
    forest.hlines(rows, result.lci, result.uci, color="#4c72b0", lw=3)
    forest.plot(result.estimate, rows, "o", color="black", label="estimate")
    forest.plot(result.lci, rows, "|", color="#c44e52", ms=14, mew=2, label="LCI")
    forest.axvline(0.0, color="black", lw=1, ls=":")
    forest.set_yticks(rows, names, fontsize=8)
    forest.set_xlabel(f"CVaR(candidate) - CVaR(incumbent): estimate, LCI to UCI ({1 - 2 * result.eta:.0%})",
                      fontsize=8)
    forest.set_title(settings, fontsize=9)
    forest.legend(loc="upper left", bbox_to_anchor=(1.0, 1.0), fontsize=8, frameon=False)
    for ax, name, d, lci in zip(axes[1:, 0], names, result.distribution, result.lci):
        low, high = min(d[0], 0.0, lci), max(d[-1], 0.0, lci)
        pad = 0.05 * (high - low or 1.0)
        ax.hist(d, bins=np.linspace(low - pad, high + pad, 80), color="#4c72b0", alpha=0.8,
                label="bootstrap differences")
        ax.axvline(lci, color="#c44e52", lw=2, label=f"LCI = {lci:.3f}")
        ax.axvline(0.0, color="black", lw=1, ls=":", label="zero: no improvement")
        ax.set_xlim(low - pad, high + pad)
        ax.set_title(f"{name} vs incumbent: {verdict(float(lci))}", fontsize=10)
        ax.set_ylabel("replicates")
        ax.set_xlabel("bootstrap CVaR(candidate) - CVaR(incumbent)", fontsize=8)
        # Beside the panel, where it covers no bar.
        ax.legend(loc="upper left", bbox_to_anchor=(1.0, 1.0), fontsize=8, frameon=False)
    fig.tight_layout()
    fig.savefig(path, dpi=300)
    plt.close(fig)


def level(low_open: bool) -> Callable[[str], float]:
    """An argparse type for a level in (0, 1] (low_open) or [0, 1]."""

    def parse(text: str) -> float:
        value = float(text)
        if not (0.0 < value <= 1.0 if low_open else 0.0 <= value <= 1.0):
            raise argparse.ArgumentTypeError(f"{text} is not in {'(0, 1]' if low_open else '[0, 1]'}")
        return value

    return parse


def check_plot_target(parser: argparse.ArgumentParser, path: str) -> None:
    """Says what is missing before any work is done."""
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        parser.error("--plot needs matplotlib: pip install matplotlib (or pip install '.[plot]')")
    folder = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(folder) or not os.access(folder, os.W_OK) or (
            os.path.exists(path) and not os.access(path, os.W_OK)):
        parser.error(f"--plot: cannot write {path}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--samples", type=positive, default=4000, help="noisy probes per direction")
    parser.add_argument("--alpha", type=level(True), default=0.1, help="tail fraction of the CVaR, in (0, 1]")
    parser.add_argument("--eta", type=level(False), default=0.05,
                        help="level of the lower confidence limit, in [0, 1]")
    parser.add_argument("--bootstrap", type=positive, default=2000, help="bootstrap replicates")
    parser.add_argument("--seed", type=int, default=2026, help="seed of the probes and of the bootstrap")
    parser.add_argument("--plot", metavar="FILE.png", help="draw the bootstrap differences (needs matplotlib)")
    args = parser.parse_args()
    if args.plot:
        check_plot_target(parser, args.plot)

    rng = np.random.default_rng(args.seed)
    x0 = np.zeros(D)
    named = candidate_directions(x0, rng)
    names = list(named)
    directions = np.array([named[n] for n in names])
    z = improvements(x0, directions, args.samples, rng)
    incumbent, candidates = z[:, 0], z[:, 1:]
    # All candidates in one call, their samples down the columns (axis=0);
    # rng=seed reproduces it.
    result = kovalin.compare(candidates, incumbent, alpha=args.alpha, eta=args.eta,
                             n_resamples=args.bootstrap, rng=args.seed, distribution=True, axis=0)

    print(f"{args.samples} paired probes from f(x0) = {objective(x0):.3f}; alpha = {args.alpha}, "
          f"eta = {args.eta}, {args.bootstrap} bootstrap replicates")
    print(f"{'direction':<26}{'mean':>9}{'CVaR':>9}{'LCI':>9}  decision")
    print(f"{names[0]:<26}{incumbent.mean():>9.4f}{result.incumbent_cvar:>9.4f}{'':>9}  (incumbent)")
    for j, name in enumerate(names[1:]):
        print(f"{name:<26}{candidates[:, j].mean():>9.4f}{result.cvar[j]:>9.4f}{result.lci[j]:>9.4f}  "
              f"{verdict(float(result.lci[j]))}")

    batch = kovalin.generate_batched_points_fast(
        x0, directions, np.full(2, 0.35), np.zeros((2, D)))
    print(f"\nbatch of points for two probes: shape {batch.shape} (n_samples * n_dirs, d); first rows:")
    with np.printoptions(precision=3, suppress=True):
        print(batch[: len(names)])
    if args.plot:
        plot(args.plot, names[1:], result, args.samples)
        print(f"\nbootstrap differences drawn to {args.plot}")


if __name__ == "__main__":
    main()
