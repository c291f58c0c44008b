"""Risk-averse search under implementation noise, and the fast primitives it
stands on.

``minimize`` minimises the upper-tail CVaR of ``f(x + xi)`` over noisy
designs: a population search (CMA-ES on sample CVaRs with common random
numbers) by default, a direct search of paired tests with
``method="direct"``; its ``SearchResult`` holds the answer, its risk with
limits and the claim of improvement over the start. ``batch_dependence``
checks that an objective gives the bits that reproducibility needs.

``compare`` and ``cvar`` are the package's own face for optimisation loops:
many candidates in one call, NumPy results, ``rng=``, ``ValueError`` for bad
input, and the interpreter lock released while they compute.

The three ``*_fast`` functions are those of the native module ``_kovalin``,
the very same objects. ``NativeFault`` is the exception they raise for an
internal failure; it derives from ``BaseException``, so ``except Exception``
does not catch it.
"""

from importlib.metadata import version as _version

from _kovalin import (
    generate_batched_points_fast,
    lower_tail_cvar_empirical_fast,
    paired_percentile_bootstrap_lci_fast,
)
from native_runtime import NativeFault as NativeFault

from kovalin._api import get_num_threads, set_num_threads
from kovalin._arguments import base_seed
from kovalin._assess import Risk, risk
from kovalin._batches import batch_dependence
from kovalin._compare import Comparison, compare
from kovalin._cvar import cvar
from kovalin._minimize import minimize
from kovalin._result import SearchResult

__version__: str = _version("kovalin")

__all__ = [
    "Comparison",
    "NativeFault",
    "Risk",
    "SearchResult",
    "__version__",
    "base_seed",
    "batch_dependence",
    "compare",
    "cvar",
    "generate_batched_points_fast",
    "get_num_threads",
    "lower_tail_cvar_empirical_fast",
    "minimize",
    "paired_percentile_bootstrap_lci_fast",
    "risk",
    "set_num_threads",
]

try:  # threadpoolctl is optional; when it is there, the pool is one of its libraries
    import threadpoolctl  # noqa: F401
except ImportError:
    pass
else:
    from kovalin import _threadpoolctl  # noqa: F401  (registers the controller)

    del threadpoolctl
