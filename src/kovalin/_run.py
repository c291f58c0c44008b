"""One run of ``minimize``: the searches of a call (_setup.py) with what
serves them, the checkpoint's writer and keeper and the evaluator of
``fun``, owned by a context manager that releases them on every path.

    with Run(fun, setup) as run:
        return run.result()
"""

from __future__ import annotations

import contextlib
import dataclasses
import os
from collections.abc import Callable
from pathlib import Path
from types import TracebackType
from typing import Any

from kovalin import _choice, _fingerprint, _progress, _rounds
from kovalin._checkpoint import choice as choice_codec
from kovalin._checkpoint import direct, file, population
from kovalin._checkpoint.checks import Expected, Invalid
from kovalin._checkpoint.keeper import Keeper
from kovalin._engine import Engine
from kovalin._result import SearchResult
from kovalin._setup import Setup
from kovalin._state import Choice
from kovalin._workers import Evaluator, Objective


class Run:
    """The run of one call. Entering it takes the checkpoint's lock and
    resumes the file's states (or writes the first); leaving it releases the
    lock and the evaluator's threads."""

    def __init__(self, fun: Callable[..., Any], setup: Setup) -> None:
        given = setup.given
        self.fun, self.setup = fun, setup
        self.searches = setup.searches
        self.callback = given.value("callback")
        self.show = given.value("progress")
        interval = given.value("checkpoint_interval")
        checkpoint = given.raw("checkpoint")
        self.path = None if checkpoint is None else Path(os.fspath(checkpoint))
        self.codec: file.Codec = population if setup.method == "population" else direct
        self.fingerprint: dict[str, str] = {}
        if self.path is not None:
            self.fingerprint = _fingerprint.of_search(
                fun, setup.starts if setup.many else setup.starts[0], given.raw("perturbation"), setup.method,
                setup.settings, setup.step, given.raw("directions"), setup.args, given.raw("rng"),
                setup.sequence, given.raw("checkpoint_key"))
        self.writer: file.Writer | None = None
        self.keeper = Keeper(None if self.path is None else self._save, interval)

    def __enter__(self) -> Run:
        if self.path is None:
            return self
        self.writer = file.Writer(self.path, self.codec)
        try:
            if os.path.lexists(self.path):
                self._resume(self.path)
            else:
                self.keeper.write()
        except BaseException:
            self.writer.close()
            raise
        return self

    def __exit__(self, kind: type[BaseException] | None, error: BaseException | None,
                 trace: TracebackType | None) -> None:
        if self.writer is not None:
            self.writer.close()

    def _save(self) -> None:
        assert self.writer is not None
        choice = self.keeper.choice
        self.writer.save(self.fingerprint, [search.state for search in self.searches],
                         None if choice is None else choice_codec.entry(choice), self.keeper.taken_back)

    def _resume(self, path: Path) -> None:
        setup = self.setup
        seed = None if setup.given.raw("rng") is None else setup.sequence.entropy
        expected = [Expected(row, None if seed is None else seq.entropy, tuple(seq.spawn_key))
                    for row, seq in zip(setup.starts, setup.streams)]
        states, stored, taken_back = file.load(path, self.fingerprint, setup.settings, expected, self.codec,
                                               _fingerprint.earlier(setup.given.raw("perturbation")))
        restarts = len(states)
        cost = _choice.restarts_cost(setup.settings, restarts)
        try:
            # Every choice taken back cost the same; the final tests the states ran bound how many there were.
            spent, failed = choice_codec.taken_back(taken_back, setup.settings, cost, states)
            choice = None if stored is None or not setup.many else choice_codec.read(stored, setup.settings,
                                                                                     restarts, cost)
        except Invalid as error:
            raise ValueError(f"checkpoint {str(path)!r} holds a choice among the restarts that no run "
                             f"of this search makes: {error}") from None
        # Under max_evaluations_total the choices taken back are paid out of
        # the restarts' shares, the stored one too: a restart that reopens
        # takes it back, so it reopens only where the share that counts it
        # leaves room.
        budget = setup.resumed_budget(spent + (0 if choice is None else choice.nfev))
        if budget != setup.settings.max_evaluations:
            settings = dataclasses.replace(setup.settings, max_evaluations=budget)
            for search in self.searches:
                search.settings = settings
        reopened = False
        for search, state in zip(self.searches, states):
            search.resume(state)
            search.resumed = True
            reopened = search.reopen() or reopened
        if choice is not None and reopened:
            # A restart goes on: the choice is made again once all have ended, and this one's evaluations
            # stay counted.
            spent, failed = spent + choice.nfev, failed + choice.nfail
            choice = None
        self.keeper.choice, self.keeper.taken_back = choice, (spent, failed)

    def result(self) -> SearchResult:
        """The rounds, from the searches' states to the result."""
        setup, searches, keeper = self.setup, self.searches, self.keeper
        given = setup.given
        evaluator = Evaluator(Objective(self.fun, setup.args), given.raw("workers"), given.raw("batch_size"))
        choice_cost = _choice.restarts_cost(searches[0].settings, len(searches)) if setup.many else 0
        bar = _progress.bar(self.show, setup.budget * len(searches) + choice_cost)
        counter = _Counter(bar, searches)
        try:
            _rounds.run(searches, evaluator, setup.deadline, lambda search: self._notify(search, counter), keeper)
            if setup.many and keeper.choice is None:
                made = _choice.choose_restarts(
                    searches, lambda search, plan: _rounds.evaluate([search], [plan], evaluator)[0][..., 0],
                    setup.sequence)
                keeper.chose(made)
                if bar is not None:
                    bar.update(made.nfev)
        except BaseException:
            # Ctrl-C or a failure: the calls of fun still running are abandoned,
            # the rounds completed are kept (unless the disk itself failed).
            evaluator.close(wait=False)
            with contextlib.suppress(OSError):
                keeper.flush()
            raise
        else:
            evaluator.close(wait=True)
            keeper.flush()
            for search in searches:
                counter.count(search)  # the final tests
        finally:
            if bar is not None:
                bar.close()
        return self._gathered()

    def _notify(self, search: Engine, counter: _Counter) -> bool:
        """After a step: the bar and the callback; False stops the search."""
        counter.count(search)
        report = search.report()
        if counter.bar is not None:
            counter.bar.set_postfix_str(search.label + _progress.text(report))
        if self.callback is None:
            return True
        intermediate = SearchResult(report)
        if self.setup.many:
            intermediate.restart = search.index
        try:
            self.callback(intermediate)
        except StopIteration:
            return False
        return True

    def _gathered(self) -> SearchResult:
        results = [SearchResult(search.result(), resumed=search.resumed) for search in self.searches]
        if not self.setup.many:
            return results[0]
        choice: Choice = self.keeper.choice
        spent, failed = self.keeper.taken_back
        top = SearchResult(results[choice.best], restarts=results, best=choice.best, choice_risks=choice.risks,
                           nfev_choice=choice.nfev + spent,
                           nfev_total=sum(r.nfev for r in results) + choice.nfev + spent,
                           nfail_total=sum(r.nfail for r in results) + choice.nfail + failed)
        # The chosen answer's claim, from the report's own fresh samples.
        for name in ("fun", "fun_limits", "improvement", "improvement_lci"):
            top[name] = getattr(choice, name)
        return top


class _Counter:
    """The evaluations the progress bar has been told of, per search."""

    def __init__(self, bar: Any, searches: list[Engine]) -> None:
        self.bar = bar
        self.reported = {id(search): 0 for search in searches}
        for search in searches:
            self.count(search)

    def count(self, search: Engine) -> None:
        if self.bar is not None:
            self.bar.update(search.state.nfev - self.reported[id(search)])
            self.reported[id(search)] = search.state.nfev
