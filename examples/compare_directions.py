"""Risk-aware comparison of search directions with kovalin.

A noisy objective is probed along a few candidate directions; the improvement
each direction brings is summarised by its lower-tail CVaR: the mean of the
worst alpha-fraction of outcomes, the figure a risk-averse search maximises.
"""
import argparse

import numpy as np

import _kovalin


def improvements(rng, direction_quality, volatility, n):
    """Simulated improvements of one direction: a drift plus heavy-tailed noise."""
    return direction_quality + volatility * rng.standard_t(df=3, size=n)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--samples", type=int, default=2000, help="noisy evaluations per direction")
    parser.add_argument("--alpha", type=float, default=0.1, help="tail fraction for the CVaR")
    parser.add_argument("--seed", type=int, default=2026)
    args = parser.parse_args()

    rng = np.random.default_rng(args.seed)
    directions = {
        "incumbent": (0.30, 0.5),
        "steep but volatile": (0.60, 2.0),
        "gentle and steady": (0.25, 0.2),
    }
    print(f"lower-tail CVaR at alpha = {args.alpha} over {args.samples} noisy evaluations")
    print(f"{'direction':<22}{'mean':>10}{'CVaR':>10}")
    for name, (quality, volatility) in directions.items():
        z = improvements(rng, quality, volatility, args.samples)
        cvar = _kovalin.lower_tail_cvar_empirical_fast(z, args.alpha)
        print(f"{name:<22}{z.mean():>10.4f}{cvar:>10.4f}")


if __name__ == "__main__":
    main()
