"""The cap on how many of the worker pool's threads a call uses.

The native module reads ``limit`` here at every parallel call (0: no cap), so
this module is where the setting lives.
"""

import os

limit = 0


def pool_size() -> int:
    """The pool's size by its documented rule: ``KOVALIN_NUM_THREADS``, else
    the first entry of ``OMP_NUM_THREADS``, else the CPUs this process may
    run on (the pool reads the rule once, when it is created)."""
    for name, value in (("KOVALIN_NUM_THREADS", os.environ.get("KOVALIN_NUM_THREADS")),
                        ("OMP_NUM_THREADS", os.environ.get("OMP_NUM_THREADS", "").split(",")[0])):
        if value and value.isdigit() and 0 < int(value) <= 1024:
            return int(value)
    return max(len(os.sched_getaffinity(0)), 1)


def get_num_threads() -> int:
    """How many worker threads a call may use now."""
    size = pool_size()
    return min(limit, size) if limit else size


def set_num_threads(n: int) -> None:
    """Lets calls use at most ``n`` worker threads (``n >= 1``); results do not
    change. The pool keeps its size."""
    global limit
    if isinstance(n, bool) or not isinstance(n, int):
        raise TypeError(f"the number of threads must be an int, not {type(n).__name__}")
    if n < 1:
        raise ValueError(f"the number of threads must be at least 1, not {n}")
    limit = n
