"""What every search method shares: the engine interface that the rounds
drive, and the final test.

A method is an engine with a narrow interface: ``ask`` plans its next
evaluations (a step, the final test, a choice among its answers) from its
own generator; ``tell`` takes their values (and the batched test's outcome,
for a plan that has one) and returns the commit that applies them,
computing everything that can fail first, so that an exception leaves
every search at its last completed round; ``stop_reason`` says why it ends
now, ``budget_needed`` what the next step and the end after it can cost,
and ``report`` what the callback and the progress bar are told. Each
search's bits depend on its own stream alone, whatever it was batched
with.
"""

from __future__ import annotations

import abc
from collections.abc import Callable
from typing import Any

import numpy as np
import numpy.typing as npt

from kovalin._plans import FinalPlan, Plan, drawn
from kovalin._samples import final_level, final_resamples, final_size
from kovalin._scenarios import bank_rows
from kovalin._status import BUDGET, DIVERGED_NORM, ENDS, FAILED

Float64Array = npt.NDArray[np.float64]
Commit = Callable[[], None]
# The final test's outcome: x against x0 (estimate, lower limit), and the
# risk at x (estimate, lower and upper limits).
FinalOutcome = tuple[tuple[float, float], tuple[float, float, float]]


class Engine(abc.ABC):
    """One search of some method: its settings, the problem and its
    plain-data state (kovalin._state)."""

    settings: Any
    state: Any

    def __init__(self, settings: Any, draw: Callable[[np.random.Generator, int], Float64Array], state: Any,
                 index: int, label: str) -> None:
        self.settings, self.draw, self.state = settings, draw, state
        self.index, self.label = index, label
        self.resumed = False
        # The generator at the state's position, advanced by every plan; the
        # state takes a plan's position only when the plan is committed.
        self.live = np.random.Generator(np.random.PCG64())
        self.resume(state)

    def resume(self, state: Any) -> None:
        self.state = state
        self.live.bit_generator.state = state.generator_state

    def reopen(self) -> bool:
        """A search that ended where this call's budget would have taken it
        further goes on from its last step: the end (the final test, and
        the population's choice among its runs) drew from copies of the
        generator, so the steps after it are those of a run that never
        stopped. The end's evaluations stay counted: nfev is every
        evaluation of fun over all calls, the budget bounds them all, so a
        reopened run is the uninterrupted run whose budget is smaller by the
        ends taken back. Whether it reopened."""
        st = self.state
        if st.status is None or not self.goes_on():
            return False
        st.status = st.final = None
        st.final_failures = 0
        return True

    def goes_on(self) -> bool:
        """Whether an ended search would have gone on under this call's
        budget: it ended on its budget, and now has room for another step."""
        st = self.state
        return bool(st.status == BUDGET and st.nfev + self.budget_needed() <= self.settings.max_evaluations)

    def closing_cost(self) -> int:
        """The evaluations that closed the search after its last step (the
        final test)."""
        return 2 * self.final_samples()

    def final_samples(self, n_samples: int | None = None) -> int:
        return final_size(self.settings, self.state.n_samples if n_samples is None else n_samples)

    @abc.abstractmethod
    def stop_reason(self, out_of_time: bool) -> int | None:
        """Why the search ends now (a status), or None to go on."""

    @abc.abstractmethod
    def budget_needed(self) -> int:
        """The most evaluations the next step and the end after it can take."""

    def ask(self, out_of_time: bool) -> Plan:
        """The next evaluations: a step, or the final test."""
        end = self.stop_reason(out_of_time)
        return self.ask_step() if end is None else self.ask_final(end)

    @abc.abstractmethod
    def ask_step(self) -> Plan:
        """The next step, drawn but not evaluated."""

    def tell(self, plan: Plan, values: Float64Array, tested: Any = None) -> Commit:
        """The outcome of ``plan`` from its values, shape (n, centres,
        columns), and its batched test's outcome, as the call that commits
        it; nothing changes before that call."""
        if isinstance(plan, FinalPlan):
            return lambda: self._commit_final(plan, values, tested)
        return self.tell_step(plan, values[..., 0], tested)

    @abc.abstractmethod
    def tell_step(self, plan: Plan, values: Float64Array, tested: Any) -> Commit:
        """A step's (or a choice's) outcome from its values (n, centres)."""

    @abc.abstractmethod
    def report(self) -> dict[str, Any]:
        """What the callback is told after a step (and the progress bar shows)."""

    @abc.abstractmethod
    def result(self) -> dict[str, Any]:
        """The result's fields, once the final test has run."""

    def answer(self) -> Float64Array:
        """The point the search ends with: what the final test reports on."""
        return np.asarray(self.state.x, dtype=np.float64)

    def plan_from(self, generator: np.random.Generator, kind: type[Plan], n: int, what: str, **fields: Any) -> Any:
        """A plan of n perturbations (and sample seeds) drawn from ``generator``."""
        s = self.settings
        return drawn(kind, generator, self.draw, n, s.sample_seeds, what, s.scenarios, **fields)

    def ask_final(self, end: int) -> FinalPlan:
        s = self.settings
        n = self.final_samples()
        plan: FinalPlan = self.plan_from(self.live, FinalPlan, n, f"{self.label}the final test", end=end,
                                         key=(0, n, final_resamples(s.eta), final_level(s.eta)))
        plan.place(np.vstack([self.answer(), self.state.x0]), s)
        return plan

    def account(self, plan: Plan, values: Float64Array, closing: bool) -> None:
        """A plan's evaluations and failures counted in the state, on
        commit; a step's generator position taken over (the draws of the
        end, the choice and the final test, leave it where the last step
        did, so a larger budget resumes from there)."""
        st = self.state
        st.nfev += values.size
        st.nfail += plan.failures
        if closing:
            st.final_failures += plan.failures
        else:
            st.generator_state = plan.generator_state

    def _commit_final(self, plan: FinalPlan, values: Float64Array, outcome: FinalOutcome) -> None:
        both, alone = outcome
        self.account(plan, values, closing=True)
        self.state.status = plan.end
        self.state.final = (alone[0], alone[1], alone[2], both[0], both[1])

    def ended(self) -> dict[str, Any]:
        """The result's fields every method has: the answer, its claim, the
        counts and the end. A run whose evaluations all failed, or whose
        final test's did, reports that end whatever stopped it (its state
        keeps the stop, so that a larger budget still reopens it)."""
        st = self.state
        assert st.status is not None and st.final is not None
        fun, low, high, improvement, improvement_lci = st.final
        failed = st.nfail == st.nfev or st.final_failures == self.closing_cost()
        end = ENDS[FAILED if failed else st.status]
        message = end.message
        bank = bank_rows(self.settings.scenarios)
        if bank is not None and self.final_samples() == bank:
            message += (f" The final test took all {bank} scenarios of the bank: fun is the risk under the bank's "
                        "own law (with the perturbation's, if any).")
        return {"x": self.answer().copy(), "fun": fun, "fun_limits": (low, high), "improvement": improvement,
                "improvement_lci": improvement_lci, "nit": st.nit, "nfev": st.nfev, "status": end.number,
                "success": end.success, "message": message}

    def failures(self) -> dict[str, Any]:
        """The values counted as failure_value, and their share of nfev."""
        st = self.state
        return {"nfail": st.nfail, "nfail_share": st.nfail / st.nfev}

    def boxed(self) -> bool:
        """Whether a finite box holds every coordinate: no run diverges then."""
        s = self.settings
        return s.lower is not None and bool(np.isfinite(s.lower).all() and np.isfinite(s.upper).all())

    def diverged(self, point: Float64Array) -> bool:
        """Whether ``point`` has run off where no finite box holds it."""
        if self.boxed():
            return False
        reach = DIVERGED_NORM * max(1.0, float(np.linalg.norm(self.state.x0)))
        return bool(float(np.linalg.norm(point)) > reach)

    def history(self, rows: tuple[str, ...]) -> dict[str, Float64Array]:
        d = self.settings.d
        return {name: np.array(values) if values else np.empty((0, d) if name in rows else 0)
                for name, values in self.state.history.items()}
