"""kovalin's native face: the thread settings of the process-wide pool."""

def get_num_threads() -> int:
    """The worker threads a call may use now: the pool's real size under the
    cap (before the pool exists, the size it will have)."""

def set_num_threads(n: int, /) -> None:
    """Caps the worker threads of every call in the process (``n >= 1``);
    results do not change. The pool keeps its size."""

def pool_size() -> int:
    """The worker pool's real size, or the size it will have."""
