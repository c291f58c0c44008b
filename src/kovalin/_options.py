"""The options of the search, one row each: its name, its default (a value,
one per method, or a named rule computed from other options), the methods
that take it, its parser and its documentation.

``minimize``'s signature, the defaults its docstring states and the
refusal of another method's options all follow from this table. A call's
options are held as given (``UNSET`` where the caller said nothing), so that
"given" means given: an explicit value equal to the default is still the
caller's word, and another method's option is refused by name whatever its
value. ``None`` passed for an option whose default is a rule asks for the
rule, as it always has.
"""

from __future__ import annotations

import dataclasses
import inspect
import textwrap
from collections.abc import Callable, Iterable, Mapping
from typing import Any

from kovalin import _option_docs as docs
from kovalin import _arguments as a

METHODS = ("population", "direct")
BOTH = METHODS
POPULATION, DIRECT = ("population",), ("direct",)
# The population search's first sample size: of the twelve settings tried
# on the tuning split of bench/bench_risk_suite.py (bench/risk_tuning.py),
# n0 = 3 with twice CMA-ES's population had the largest sum of both areas.
POPULATION_SAMPLES = 3


class _Unset:
    """The default of every option in the signature: the caller said nothing."""

    _instance: _Unset | None = None

    def __new__(cls) -> _Unset:
        if cls._instance is None:
            cls._instance = super().__new__(cls)
        return cls._instance

    def __repr__(self) -> str:
        return "<unset>"

    def __reduce__(self) -> str:
        return "UNSET"


UNSET: Any = _Unset()


@dataclasses.dataclass(frozen=True)
class Rule:
    """A default computed from other options: ``text`` as the docstring
    states it; the computation lives where its inputs are known."""

    text: str


@dataclasses.dataclass(frozen=True)
class Option:
    name: str
    kind: str  # the docstring's type line
    doc: str
    default: Any = None  # a value, a Rule, or a dict of them by method
    methods: tuple[str, ...] = BOTH
    parse: Callable[[Any, str], Any] | None = None  # None: parsed where its context is known
    required: bool = False

    @property
    def none_asks_default(self) -> bool:
        """Whether ``None`` given stands for the default, as the signature shows it."""
        return self.default is None or isinstance(self.default, (Rule, dict))

    def default_for(self, method: str) -> Any:
        return self.default[method] if isinstance(self.default, dict) else self.default

    def default_text(self) -> str:
        """The default as the docstring states it."""
        if isinstance(self.default, dict):
            return "; ".join(f"{_shown(value)} ({method})" for method, value in self.default.items())
        return _shown(self.default)


def _shown(value: Any) -> str:
    return value.text if isinstance(value, Rule) else f"``{value!r}``"


def _one_of(choices: Iterable[Any], what: str) -> Callable[[Any, str], Any]:
    allowed = tuple(choices)

    def parse(value: Any, name: str) -> Any:
        if not any(value is c or (isinstance(value, str) and value == c) for c in allowed):
            raise ValueError(f"{name} must be {what}, not {value!r}")
        return value
    return parse


def _level_below_one(value: Any, name: str) -> float:
    number = a.level(value, name, low_open=True)
    if number >= 1.0:
        raise ValueError(f"{name} must be below 1, not {number}")
    return number


def _at_least(least: int, why: str) -> Callable[[Any, str], int]:
    def parse(value: Any, name: str) -> int:
        number = a.whole_count(value, name)
        if number < least:
            raise ValueError(f"{name} must be at least {least}, not {number}{why}")
        return number
    return parse


def _callable_or_none(value: Any, name: str) -> Any:
    if value is not None and not callable(value):
        raise TypeError(f"{name} must be callable, not {type(value).__name__}")
    return value


def _arguments(value: Any, name: str) -> tuple[Any, ...]:
    # As scipy.optimize: a single extra argument need not be a tuple.
    return tuple(value) if isinstance(value, (tuple, list)) else (value,)


def _optional(parse: Callable[[Any, str], Any]) -> Callable[[Any, str], Any]:
    return lambda value, name: None if value is None else parse(value, name)


def _identity(value: Any, name: str) -> Any:
    return value


OPTIONS: tuple[Option, ...] = (
    Option("perturbation", "float, array_like of shape (d,), or callable", docs.PERTURBATION),
    Option("scenarios", "callable or array_like of shape (M, k)", docs.SCENARIOS, parse=_identity),
    Option("alpha", "float", docs.ALPHA, 0.1, parse=lambda v, n: a.level(v, n, low_open=True)),
    Option("eta", "float", docs.ETA, 0.05, parse=_level_below_one),
    Option("method", '"population" or "direct"', docs.METHOD, "population",
           parse=_one_of(METHODS, "'direct' or 'population'")),
    Option("population", "int", docs.POPULATION,
           Rule("``2 * (4 + floor(3 ln d))``, twice CMA-ES's"), POPULATION,
           _at_least(2, "")),
    Option("risk_every", "int", docs.RISK_EVERY, 10, POPULATION, a.non_negative_count),
    Option("ipop", "int", docs.IPOP, 0, POPULATION, a.non_negative_count),
    Option("step_eta", "float", docs.STEP_ETA, 0.8, DIRECT, _level_below_one),
    Option("bounds", "scipy.optimize.Bounds or sequence of (low, high)", docs.BOUNDS),
    Option("boundary", 'None, "clip" or "reflect"', docs.BOUNDARY,
           parse=_one_of((None, "clip", "reflect"), "None, 'clip' or 'reflect'")),
    Option("n_samples", "int", docs.N_SAMPLES,
           {"population": POPULATION_SAMPLES, "direct": Rule("``max(10, ceil(1 / alpha))``")}, parse=a.whole_count),
    Option("max_samples", "int", docs.MAX_SAMPLES,
           {"population": Rule("``max(n_samples, ceil(50 / alpha))``, the final test's tail of 50"),
            "direct": Rule("``16 * n_samples``")}, parse=a.whole_count),
    Option("sample_growth", "float", docs.SAMPLE_GROWTH, 1.5, parse=a.growth),
    Option("final_samples", "int", docs.FINAL_SAMPLES,
           Rule("``max(n_samples reached, ceil(50 / alpha))``, a tail of 50 at least"),
           parse=_at_least(2, ": the final test's limits need a sample to resample")),
    Option("n_resamples", "int", docs.N_RESAMPLES,
           Rule("``10 * K / step_eta + 1``, or 1000 if larger"), DIRECT, a.whole_count),
    Option("step", "float", docs.STEP, Rule("0.5, at most a quarter of the smallest box width"),
           parse=a.positive_real),
    Option("step_tolerance", "float", docs.STEP_TOLERANCE,
           Rule("a tenth of the perturbation's smallest scale, at most a sixteenth of the initial step; "
                "1e-6 without a scale"), parse=a.positive_real),
    Option("expand", "float", docs.EXPAND, 2.0, DIRECT, a.at_least_one),
    Option("contract", "float", docs.CONTRACT, 0.5, DIRECT, a.below_one),
    Option("sufficient_decrease", "float", docs.SUFFICIENT_DECREASE, 1e-3, DIRECT, a.non_negative_real),
    Option("directions", "int or callable", docs.DIRECTIONS, Rule("4, or 2 when d = 1"), DIRECT),
    Option("reuse_success", "bool", docs.REUSE_SUCCESS, True, DIRECT, a.flag),
    Option("max_evaluations", "int", docs.MAX_EVALUATIONS, 100_000, parse=a.whole_count),
    Option("max_time", "float", docs.MAX_TIME, parse=_optional(a.positive_real)),
    Option("args", "tuple", docs.ARGS, (), parse=_arguments),
    Option("rng", "None, int, SeedSequence, BitGenerator or Generator", docs.RNG, parse=_identity),
    Option("callback", "callable", docs.CALLBACK, parse=_callable_or_none),
    Option("progress", "bool", docs.PROGRESS, False, parse=a.flag),
    Option("sample_seeds", "bool", docs.SAMPLE_SEEDS, False, parse=a.flag),
    Option("workers", "int or map-like callable", docs.WORKERS, parse=_identity),
    Option("batch_size", "int", docs.BATCH_SIZE, parse=_identity),
    Option("checkpoint", "str or path-like", docs.CHECKPOINT, parse=_identity),
    Option("checkpoint_key", "str", docs.CHECKPOINT_KEY, parse=_identity),
    Option("checkpoint_interval", "float", docs.CHECKPOINT_INTERVAL, 1.0, parse=a.non_negative_real),
    Option("relative", "bool", docs.RELATIVE, False, parse=a.flag),
    Option("max_evaluations_total", "int", docs.MAX_EVALUATIONS_TOTAL, parse=_optional(a.whole_count)),
    Option("failure_value", "float", docs.FAILURE_VALUE, parse=_optional(a.finite_real)),
)
BY_NAME: Mapping[str, Option] = {option.name: option for option in OPTIONS}


def parsed(name: str, value: Any) -> Any:
    """``value`` read by the table's parser for option ``name``, for the
    package's other functions that take the same option."""
    parse = BY_NAME[name].parse
    assert parse is not None, name
    return parse(value, name)


class Given:
    """A call's options as given, read through the table: ``value(name)``
    is the parsed value given, or the method's default (None for a rule,
    which its caller computes)."""

    def __init__(self, values: Mapping[str, Any]) -> None:
        self.values = dict(values)
        self.method = "population"
        self.method = self.value("method")
        foreign = [o.name for o in OPTIONS if self.method not in o.methods and self.given(o.name)]
        if foreign:
            raise TypeError(f"method={self.method!r} does not take {', '.join(foreign)}")

    def given(self, name: str) -> bool:
        value = self.values[name]
        return value is not UNSET and not (value is None and BY_NAME[name].none_asks_default)

    def raw(self, name: str) -> Any:
        """The value as given, or the default, unparsed."""
        option = BY_NAME[name]
        if self.given(name):
            return self.values[name]
        default = option.default_for(self.method)
        return None if isinstance(default, Rule) else default

    def value(self, name: str) -> Any:
        option = BY_NAME[name]
        raw = self.raw(name)
        if raw is None or option.parse is None:
            return raw
        return option.parse(raw, name)


def signature(function: Callable[..., Any]) -> inspect.Signature:
    """``function``'s signature with the table's defaults shown (a rule's as
    None, which asks for it), for help() and inspect."""
    own = inspect.signature(function)
    parameters = []
    for parameter in own.parameters.values():
        option = BY_NAME.get(parameter.name)
        if option is not None and not option.required:
            parameter = parameter.replace(default=None if option.none_asks_default else option.default)
        parameters.append(parameter)
    return own.replace(parameters=parameters)


def parameters_section(head: str) -> str:
    """The docstring's Parameters section: ``head`` (the positional
    parameters, numpydoc-formatted) and one entry per row."""
    lines = ["Parameters", "----------", textwrap.dedent(head).strip("\n")]
    for option in OPTIONS:
        optional = "" if option.required else ", optional"
        body = textwrap.dedent(option.doc).strip()
        if option.methods != BOTH:
            body = f'``method="{option.methods[0]}"``: {body[0].lower()}{body[1:]}'
        if not option.required and option.default is not None:
            body += f" Default: {option.default_text()}."
        lines.append(f"{option.name} : {option.kind}{optional}")
        lines.extend(textwrap.fill(" ".join(paragraph.split()), 72, initial_indent="    ", subsequent_indent="    ",
                                   break_on_hyphens=False, break_long_words=False)
                     for paragraph in body.split("\n\n"))
    return "\n".join(lines)


__all__ = ["BY_NAME", "Given", "METHODS", "OPTIONS", "Option", "Rule", "UNSET", "parameters_section", "signature"]
