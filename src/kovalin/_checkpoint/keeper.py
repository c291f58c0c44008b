"""When a run writes its checkpoint."""

from __future__ import annotations

import time
from collections.abc import Callable
from typing import Any


class Keeper:
    """When a run writes its checkpoint: after a completed round once
    ``interval`` seconds have passed since the last write (so that a kill
    loses at most that much work), and when the run ends, by finishing, by
    Ctrl-C or by an exception (then at its last completed round)."""

    def __init__(self, save: Callable[[], None] | None, interval: float) -> None:
        self.save, self.interval = save, interval
        self.committing = False  # set by the rounds while states change
        self.choice: Any = None  # the choice among the restarts, once made
        # The evaluations and failures of the choices among the restarts
        # that a reopened restart took back.
        self.taken_back = (0, 0)
        self.unsaved = False
        self.last = time.monotonic()

    def write(self) -> None:
        if self.save is not None:
            self.save()
        self.unsaved, self.last = False, time.monotonic()

    def chose(self, choice: Any) -> None:
        self.choice, self.unsaved = choice, True

    def round(self) -> None:
        self.unsaved = True
        if time.monotonic() - self.last >= self.interval:
            self.write()

    def flush(self) -> None:
        if self.unsaved and not self.committing:
            self.write()
