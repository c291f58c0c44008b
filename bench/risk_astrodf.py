"""SimOpt's ASTRO-DF on the risk suite's problems (in a venv of its own:
simoptlib needs NumPy < 2.4 and Python < 3.14).

ASTRO-DF minimises an expectation, estimated from replications it spends
adaptively. Here one replication is the sample CVaR of f over a batch of
n perturbations at the point, so it costs n evaluations of f: a biased
stand-in for the CVaR (the mean of batch CVaRs is not the CVaR), which is
the price of fitting a risk into an expectation solver. Replication j draws
its batch from the j-th subsubstream of SimOpt's own generators, so the
replications are common random numbers across points, as ASTRO-DF expects.
The initial trust-region radius is the suite's initial step; the budget is
the suite's, in replications; the recommendation at a checkpoint is the
last solution ASTRO-DF recommended within it.
"""
import time
from typing import ClassVar

import numpy as np
from mrg32k3a.mrg32k3a import MRG32k3a
from pydantic import BaseModel
from simopt.base import ConstraintType, Model, Objective, Problem, RepResult, VariableType
from simopt.solvers.astrodf import ASTRODF

import kovalin
from risk_solvers import answers_at


class BatchConfig(BaseModel):
    x: tuple[float, ...] = (0.0,)


class BatchModel(Model):
    """One replication: the sample CVaR of f over a batch of perturbations."""

    class_name_abbr: ClassVar[str] = "BATCH-CVAR"
    class_name: ClassVar[str] = "Sample CVaR of a batch"
    config_class: ClassVar[type[BaseModel]] = BatchConfig
    n_rngs: ClassVar[int] = 1
    n_responses: ClassVar[int] = 1
    batch: ClassVar = None  # set per run: x -> the batch's sample CVaR

    def before_replicate(self, rng_list):
        self.rng = rng_list[0]

    def replicate(self):
        # A NumPy generator seeded from this replication's substream, so the
        # suite's own noise (Gaussian or Student-t) is drawn as the peers draw it.
        generator = np.random.default_rng(int(self.rng.random() * 2.0**53))
        return {"risk": type(self).batch(np.array(self.factors["x"]), generator)}, {}


class RunConfig(BaseModel):
    initial_solution: tuple[float, ...]
    budget: int


class BatchProblem(Problem):
    class_name_abbr: ClassVar[str] = "BATCH-CVAR-1"
    class_name: ClassVar[str] = "Minimise a batch's sample CVaR"
    config_class: ClassVar[type[BaseModel]] = RunConfig
    model_class: ClassVar[type[Model]] = BatchModel
    n_objectives: ClassVar[int] = 1
    n_stochastic_constraints: ClassVar[int] = 0
    minmax: ClassVar[tuple[int, ...]] = (-1,)
    constraint_type: ClassVar[ConstraintType] = ConstraintType.BOX
    variable_type: ClassVar[VariableType] = VariableType.CONTINUOUS
    gradient_available: ClassVar[bool] = False
    model_default_factors: ClassVar[dict] = {}
    model_decision_factors: ClassVar[set[str]] = {"x"}
    box: ClassVar = None  # set per run: (lower, upper)

    @property
    def optimal_value(self):
        return None

    @property
    def optimal_solution(self):
        return None

    @property
    def dim(self):
        return len(self.factors["initial_solution"])

    @property
    def lower_bounds(self):
        return tuple(type(self).box[0])

    @property
    def upper_bounds(self):
        return tuple(type(self).box[1])

    def vector_to_factor_dict(self, vector):
        return {"x": tuple(vector)}

    def factor_dict_to_vector(self, factor_dict):
        return tuple(factor_dict["x"])

    def replicate(self, _x):
        responses, _ = self.model.replicate()
        return RepResult(objectives=[Objective(stochastic=responses["risk"])])

    def get_random_solution(self, rand_sol_rng):
        return tuple(rand_sol_rng.uniform(lo, hi) for lo, hi in zip(*type(self).box))


class SuiteASTRODF(ASTRODF):
    """ASTRO-DF with the suite's initial step as its first trust-region radius."""

    initial_radius: float = 0.0

    def _initialize_solving(self):
        super()._initialize_solving()
        self.delta_k = self.initial_radius


def run(problem, budget, checkpoints, seed, n, initial_step):
    """ASTRO-DF on `problem` with n perturbations a replication."""
    f = problem.f()
    lower, upper = problem.box()
    spent = {"evaluations": 0, "in_f": 0.0}

    def batch(x, generator):
        xi = problem.draw_noise(generator, n)
        start = time.perf_counter()
        values = f(x[None, :] + xi)
        spent["in_f"] += time.perf_counter() - start
        spent["evaluations"] += n
        return float(-kovalin.cvar(-values, problem.alpha))

    BatchModel.batch = staticmethod(batch)
    BatchProblem.box = (lower, upper)
    x0 = problem.x0()
    simopt_problem = BatchProblem(fixed_factors={"initial_solution": tuple(x0), "budget": budget // n})
    solver = SuiteASTRODF(fixed_factors={})
    solver.initial_radius = initial_step
    # SimOpt's own stream layout for macroreplication `seed`: the solver's
    # generators and the solutions' (the simulation's) on separate streams.
    solver.attach_rngs([MRG32k3a(s_ss_sss_index=[seed + 3, 1 + i, 0]) for i in range(3)])
    solver.solution_progenitor_rngs = [MRG32k3a(s_ss_sss_index=[seed + 3, 0, 0])]
    start = time.perf_counter()
    history = solver.run(simopt_problem)
    wall = time.perf_counter() - start
    used = [int(b) * n for b in history["budget"]]
    solutions = [np.array(x, dtype=float) for x in history["solution"]]
    picks = answers_at(checkpoints, used, solutions, x0)
    evaluations = spent["evaluations"]
    return picks, evaluations, (wall - spent["in_f"]) / max(evaluations, 1), ""
