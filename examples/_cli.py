"""What the examples' command lines share."""

from __future__ import annotations

import argparse
from typing import Any


def positive(text: str) -> int:
    """An argparse type for a count of at least 1."""
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text} is not an integer") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"{text} is not at least 1")
    return value


def cluster_arguments(description: str) -> argparse.ArgumentParser:
    """A parser with the Dask examples' shared arguments: a scheduler's
    address and the LocalCluster's worker count."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("scheduler", nargs="?", help="address of a running scheduler (default: a LocalCluster)")
    parser.add_argument("--workers", type=positive, default=2, help="worker processes of the LocalCluster")
    return parser


def cluster_client(parser: argparse.ArgumentParser, args: argparse.Namespace) -> Any:
    """A client of the scheduler at args.scheduler, or of a new LocalCluster
    of args.workers single-threaded processes; without distributed, the
    parser's error says what to install."""
    try:
        from distributed import Client, LocalCluster
    except ImportError:
        parser.error("this example needs Dask's distributed: pip install distributed (or pip install '.[dask]')")
    if args.scheduler:
        return Client(args.scheduler)
    cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                           dashboard_address=":0")  # any free port
    return Client(cluster)
