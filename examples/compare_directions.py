"""Risk-aware comparison of search directions with kovalin.

A noisy objective is probed along a few candidate directions. The improvement
each direction brings is summarised by its lower-tail CVaR: the mean of the
worst alpha-fraction of outcomes, the figure a risk-averse search maximises.
A candidate replaces the incumbent only when the paired bootstrap's lower
confidence limit (LCI) of CVaR(candidate) - CVaR(incumbent) is above zero.
"""
import argparse

import numpy as np

import _kovalin


def improvements(common, rng, quality, volatility):
    """Simulated improvements: a drift, shared noise (common random numbers,
    so the comparison is paired) and heavy-tailed noise of the direction's own."""
    return quality + common + volatility * rng.standard_t(df=3, size=common.size)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--samples", type=int, default=2000, help="noisy evaluations per direction")
    parser.add_argument("--alpha", type=float, default=0.1, help="tail fraction for the CVaR")
    parser.add_argument("--eta", type=float, default=0.05, help="level of the lower confidence limit")
    parser.add_argument("--bootstrap", type=int, default=2000, help="bootstrap replicates")
    parser.add_argument("--seed", type=int, default=2026)
    args = parser.parse_args()

    rng = np.random.default_rng(args.seed)
    common = rng.standard_normal(args.samples)
    incumbent = improvements(common, rng, 0.30, 0.5)
    candidates = {
        "steep but volatile": improvements(common, rng, 0.60, 2.0),
        "gentle and steady": improvements(common, rng, 0.45, 0.2),
        "slightly better": improvements(common, rng, 0.32, 0.5),
    }

    cvar = _kovalin.lower_tail_cvar_empirical_fast
    print(f"{args.samples} paired evaluations, alpha = {args.alpha}, "
          f"{args.bootstrap} bootstrap replicates, eta = {args.eta}")
    print(f"incumbent: mean {incumbent.mean():.4f}, CVaR {cvar(incumbent, args.alpha):.4f}")
    print(f"{'candidate':<20}{'mean':>9}{'CVaR':>9}{'LCI':>10}  decision")
    for name, z in candidates.items():
        lci, _ = _kovalin.paired_percentile_bootstrap_lci_fast(
            z, incumbent, args.alpha, args.eta, args.bootstrap, seed=args.seed)
        decision = "accept (LCI > 0)" if lci > 0 else "keep the incumbent"
        print(f"{name:<20}{z.mean():>9.4f}{cvar(z, args.alpha):>9.4f}{lci:>10.4f}  {decision}")
    show_batch(args.seed)


def show_batch(seed):
    """The points a search step would evaluate: x0 moved along each direction."""
    rng = np.random.default_rng(seed)
    d, n_dirs, n_samples = 4, 3, 5
    x0 = np.zeros(d)
    directions = np.eye(n_dirs, d)
    noise = rng.normal(0.1, 0.02, n_samples)           # step length per sample
    env = rng.normal(0.0, 0.001, (n_samples, d))       # environmental noise
    batch = _kovalin.generate_batched_points_fast(x0, directions, noise, env)
    print(f"\nbatch of points: shape {batch.shape} (n_samples * n_dirs, d); first rows:")
    with np.printoptions(precision=4, suppress=True):
        print(batch[:n_dirs + 1])


if __name__ == "__main__":
    main()
