"""BoTorch's risk-averse Bayesian optimisation on the risk suite's problems
(in a venv of its own: it pulls PyTorch).

The method of Cakmak et al. (2020) as BoTorch's tutorial on input
perturbations sets it up: a GP of f over the unit cube, f observed at the
points BoTorch picks (one evaluation each), an InputPerturbation transform
with a fixed set of n_w perturbations of the suite's noise, the CVaR over
that set as the objective of qLogNoisyExpectedImprovement, and as its answer
the evaluated point whose posterior-mean CVaR is best. A GP's cost grows
with the cube of its data, so a run stops at `cap` evaluations of f, far
below the suite's budgets: its answer then stands at every checkpoint.
"""
import time
import warnings

import numpy as np
import torch
from botorch.acquisition import qLogNoisyExpectedImprovement
from botorch.acquisition.risk_measures import CVaR
from botorch.fit import fit_gpytorch_mll
from botorch.models import SingleTaskGP
from botorch.models.transforms.input import InputPerturbation
from botorch.models.transforms.outcome import Standardize
from botorch.optim import optimize_acqf
from botorch.sampling import SobolQMCNormalSampler
from gpytorch.mlls import ExactMarginalLogLikelihood

from risk_solvers import peer_stream

N_W = 32  # perturbations in the set the risk is taken over
INITIAL = 2  # Sobol points per d + 1 before the first fit


def run(problem, budget, checkpoints, seed, cap):
    with warnings.catch_warnings():
        # Jitter added to a near-singular kernel matrix and a restarted
        # acquisition search are BoTorch's routine; they would flood the suite.
        warnings.filterwarnings("ignore", module="botorch|linear_operator|gpytorch|torch")
        return _run(problem, budget, checkpoints, seed, cap)


def _run(problem, budget, checkpoints, seed, cap):
    torch.set_num_threads(1)  # one thread per run, as every solver has
    torch.manual_seed(seed)
    f = problem.f()
    lower, upper = problem.box()
    width = upper - lower
    d = problem.d
    # BoTorch maximises and takes the lower tail: y = -f, CVaR at 1 - alpha.
    perturbations = torch.tensor(problem.draw_noise(peer_stream(seed), N_W) / width, dtype=torch.double)
    risk = CVaR(alpha=1.0 - problem.alpha, n_w=N_W)
    unit_box = torch.stack([torch.zeros(d), torch.ones(d)]).double()
    spent = {"in_f": 0.0}

    def evaluate(u):
        start = time.perf_counter()
        values = f(lower + u * width)
        spent["in_f"] += time.perf_counter() - start
        return -values

    start = time.perf_counter()
    x0 = (problem.x0() - lower) / width
    sobol = torch.quasirandom.SobolEngine(d, scramble=True, seed=seed).draw(INITIAL * (d + 1) - 1).double().numpy()
    train_u = np.vstack([x0, sobol])
    train_y = evaluate(train_u)
    limit = min(cap, budget)

    def fitted():
        model = SingleTaskGP(torch.tensor(train_u), torch.tensor(train_y)[:, None],
                             input_transform=InputPerturbation(perturbations),
                             outcome_transform=Standardize(m=1))
        fit_gpytorch_mll(ExactMarginalLogLikelihood(model.likelihood, model))
        return model

    while len(train_u) < limit:
        model = fitted()
        acquisition = qLogNoisyExpectedImprovement(model, X_baseline=torch.tensor(train_u), objective=risk,
                                                sampler=SobolQMCNormalSampler(torch.Size([64])),
                                                prune_baseline=True)
        candidate, _ = optimize_acqf(acquisition, bounds=unit_box, q=1, num_restarts=4, raw_samples=64)
        u = candidate.detach().numpy()
        train_u = np.vstack([train_u, u])
        train_y = np.concatenate([train_y, evaluate(u)])
    model = fitted()
    with torch.no_grad():
        expected = risk(model.posterior(torch.tensor(train_u)).mean)
    answer = lower + train_u[int(torch.argmax(expected))] * width
    wall = time.perf_counter() - start
    return [answer for _ in checkpoints], len(train_u), (wall - spent["in_f"]) / len(train_u), f"cap {limit}"
