"""The documentation of each option of the search, as its row in the
options table (_options.py) shows it; the defaults are the table's own and
are not repeated here."""

PERTURBATION = """
The implementation noise: a Gaussian scale, one scale per
coordinate (0 for none), or ``perturbation(generator, n)`` drawing
an (n, d) array from a ``numpy.random.Generator`` (see
``relative``). Needed unless ``scenarios`` is given; without it
``fun`` gets the designs themselves.
"""

SCENARIOS = """
The randomness ``fun`` is evaluated under, beside (or instead of)
the perturbation: ``scenarios(generator, n)`` drawing an (n, k)
array, or an (M, k) array, a bank of rows (historical data), of
which each step (generation) and the final test take n distinct
rows by a permutation of the search's own stream. Every candidate
of a step meets the same scenarios (common random numbers). ``fun``
is then called as ``fun(points, scenarios, *args)``, ``scenarios``
the (N, k) rows aligned with the points. With a bank, the sample
sizes stop at M (``max_samples`` or ``final_samples`` above M is
refused), and a final test of all M rows gives the risk for the
bank's own law exactly; a claim beyond the bank needs a held-out
bank.
"""

ALPHA = """
The tail level of the risk, in (0, 1].
"""

ETA = """
The error level of the final test, in (0, 1): ``improvement_lci``
and ``fun_limits``, the run's claim. Its limits are taken at ``eta /
2``: percentile limits from a tail of 50 are too narrow for skewed
values. With f pure noise the claim of an improvement was false in
2.6 %, 3.0 % and 3.3 % of 5000 runs at ``eta = 0.05`` (0.60 %, 0.58 %
and 0.66 % at 0.01) for normal, lognormal(1.5) and Pareto(2.5)
values, and 4.1 % (1.26 %) for Pareto(1.5), of infinite variance.
"""

METHOD = """
The search. "population": CMA-ES (Hansen's
tutorial, 2016) on sample CVaRs: each generation
draws ``population`` candidates from N(m, sigma^2 C) and one fresh
set of ``n_samples`` perturbations shared by all of them, ranks the
candidates by their sample risk over that set and updates m, sigma
and C from the ranking; the sample grows by ``sample_growth`` while
the rankings on its two halves agree poorly (a running mean of their
Spearman correlation below 0.5), up to ``max_samples``. It has no
per-step test: its steps are a ranking, not a claim, and the final
test is the run's one statement. A candidate outside ``bounds`` is
evaluated at its projection and ranked with a penalty on the
distance; the answer ``x`` is the mean projected into the box.
"direct": the direct search described above, each step a paired
test at ``step_eta``. Options of the other method are refused by
name.
"""

POPULATION = """
The candidates per generation, at least 2.
"""

RISK_EVERY = """
Every ``risk_every`` generations the mean
is evaluated too, at that generation's perturbations (fresh for it,
counted in ``nfev``), for ``history["cvar"]``, the callback and the
progress bar; 0 never.
"""

IPOP = """
The most IPOP restarts. A
search that ends by its own rule (status 0, 3 or 4) while the
budget has room for another generation begins again from ``x0``
with the first step and sample size and twice the population. When
it ends, the runs' answers are evaluated on one set of common fresh
perturbations (``ceil(50 / alpha)`` or ``max_samples``, whichever
is more, each), the least risk is the answer, and the final test
reports on it from perturbations of its own.
"""

STEP_ETA = """
The error level of each step's decision, in (0, 1), split over the
step's K candidates. The default makes each step a loose
filter that moves fast (see ``n_samples``); the final test at
``eta`` is what the run promises.
"""

BOUNDS = """
The box of the design, as scipy.optimize takes it (an infinite or
None end for no bound, low == high for a fixed coordinate): the
incumbent and every candidate stay inside it, and near a face the
directions hold the face's inward normal. The probes ``x + xi``
are as drawn, inside the box or not (see ``boundary``).
"""

BOUNDARY = """
What ``fun`` gets for a probe outside ``bounds``: the probe as drawn
(None: the risk of the model as written), the nearest
point of the box ("clip"), or the probe folded back in, as a mirror
at each face would ("reflect"). Clipping and reflection are other
objectives, for a ``fun`` that cannot take points outside the box;
everything reported is then their risk.
"""

N_SAMPLES = """
Perturbations per step at the start: for the population search a
generation's (at least 2: the rule compares two halves); for the
direct search at least ``1 / alpha`` by default (one sample in the
tail). Small samples move fast
because the candidates share the incumbent's perturbations, but with
fewer than 50 in the tail the bootstrap's limits are too narrow for
a small ``step_eta``: at ``step_eta = 0.05`` and ``alpha = 0.1``, 10
samples let a step accept a candidate no better than the incumbent
in about 23 % of the steps when f is pure noise. Take ``ceil(50 /
alpha)`` or more for steps at level ``step_eta``. The final test
always takes at least ``ceil(50 / alpha)``, so its limits hold their
level.
"""

MAX_SAMPLES = """
The most perturbations per step (or generation), at least
``n_samples``.
"""

FINAL_SAMPLES = """
The final test's perturbations: the answer and ``x0`` are evaluated
at as many common fresh ones, and ``fun``, ``fun_limits``,
``improvement`` and ``improvement_lci`` rest on them. Counted in the
budget from the start (each step leaves room for ``2 *
final_samples``), so a tighter claim is bought without changing the
search's steps, only where its budget ends. Limits from a tail
(``ceil(alpha * final_samples)``) below 50 are less sure of their
level under skewed values.
"""

SAMPLE_GROWTH = """
The factor on ``n_samples`` after an inconclusive step (direct) or
a generation whose ranking was mostly noise (population), above 1
(1 itself is refused: an inconclusive step would then neither grow
nor contract).
"""

N_RESAMPLES = """
Bootstrap replicates per step; at least ``10 * K / step_eta + 1``.
"""

STEP = """
The initial step size, or the population's sigma.
"""

STEP_TOLERANCE = """
The search stops (successfully) once the step is below it (for the
population, sigma times the root of C's largest eigenvalue). The
perturbation's scale behind the default is its smallest positive
standard deviation (at x0 for a relative one; a callable's from 1000
draws of a generator of its own): a design
resolved much finer than its own tolerance is made no better. Pass
a small value (1e-6) to spend the whole budget. An initial step
below it is refused. The population search also ends (status 4)
once sigma has not halved in ``10 + ceil(30 d / population)``
generations at ``max_samples``: its ranking, as exact as the samples
allow, no longer finds smaller steps.
"""

EXPAND = """
The step's factor after an acceptance, at least 1 (the step is capped
at the first step times 2**10).
"""

CONTRACT = """
The step's factor after a contraction, in (0, 1).
"""

SUFFICIENT_DECREASE = """
c in the threshold c * s**2 (in f's units per squared unit of x).
"""

DIRECTIONS = """
How many directions to take from a fresh random orthonormal basis
and its negatives, at most 2 d; or
``directions(generator, x, step)`` returning an (int, d) array, its
row count given as ``n_directions`` by ``directions.count``, see
Notes.
"""

REUSE_SUCCESS = """
Add the last accepted direction to each step's set.
"""

MAX_EVALUATIONS = """
The most evaluations of f (an int, or an integral float such as
``2e4``; so are the other counts), never exceeded: a step is taken only if
it and the final test after it fit, at the most samples the step can
leave.
"""

MAX_TIME = """
Seconds after which no further step starts (counted afresh when a
checkpoint is resumed).
"""

ARGS = """
Extra arguments of ``fun``; one that is not a tuple or list is a
single argument, as in scipy.optimize.
"""

RNG = """
The seed source of everything random in the search. A
``Generator`` (or ``BitGenerator``) gives 128 bits of entropy, and
advances; the result's ``seed`` replays the run.
"""

CALLBACK = """
``callback(intermediate_result)`` after every step, with ``x``,
``nit``, ``nfev``, ``nfail``, ``n_samples``, ``fun`` and
``fun_limits``: for the population search the mean's latest risk
from fresh samples and its limits at ``eta / 2`` (NaN before the
first), with ``best`` (selection-biased), ``sigma``,
``correlation`` (the running mean that grows the sample) and
``decision`` ("more samples" or "same samples"); for the direct
search the incumbent's risk from the step's samples and its limits
at the step's level, with ``step`` and ``decision`` ("accepted",
"contracted" or "more samples"); and ``restart``, the row of
``x0``, with many. ``tail`` is the number of samples in the tail
behind ``fun``: below 50 or so, ``fun`` and its limits are mostly
noise (a tail of one or two samples early on), so a stopping rule
should look at ``fun_limits`` or wait for the tail to grow.
Raising ``StopIteration`` ends that search (status 99).
"""

PROGRESS = """
Show a progress bar (tqdm, if installed; else one line per step on
standard error).
"""

SAMPLE_SEEDS = """
See ``fun``.
"""

WORKERS = """
Where ``fun`` runs. An int k splits each batch of points into k
parts evaluated on k threads of this process at once (-1: one per
CPU), for an objective that releases the interpreter lock (NumPy on
large arrays, compiled code, a subprocess); a map-like callable
``workers(func, parts)`` (``multiprocessing.Pool.map``,
``concurrent.futures.Executor.map``, Dask's ``Client.map``, whose
futures are waited on) gets the parts, one per CPU of this machine
unless ``batch_size`` says otherwise, and ``func`` must then be
picklable; it must return the parts' results in the order of the parts,
as ``map`` does (the count and the lengths are checked, the order cannot
be). Unlike ``scipy.optimize.differential_evolution``, where an
int means a pool of processes, an int here means threads: pass a
pool's ``map`` for processes. The result is the same, bit for bit,
for every ``workers``. On Ctrl-C or an exception, calls running on
threads are abandoned (each ends when it returns; the interpreter's
exit waits for them); a map-like ``workers`` is waited on.
"""

BATCH_SIZE = """
The most points in one call of ``fun``: a batch is split into as
many parts as ``workers`` asks for, or more, so that none holds more
points. A part should cost well above a worker's round trip.
"""

CHECKPOINT = """
A file that holds the whole state of the search after every
completed step (of every restart), replaced atomically. When it
exists, the search resumes from it and ends with the bits of an
uninterrupted run: it must have been written by a call with the
same ``fun``, ``x0``, settings, ``args`` and ``rng`` (compared by a
fingerprint that encodes values exactly and callables by their
qualified names, closure cells, defaults and attributes, leaving
out ``max_evaluations``, ``workers``, ``batch_size``, ``max_time``,
``callback``, ``progress`` and ``checkpoint_interval``); a
different search's file is a ``ValueError`` that names the
arguments that differ, a damaged, crafted or foreign file one that
says why. A search that ended on its budget (or by its rule, with
an IPOP restart left) goes on under a larger ``max_evaluations``:
its end is taken again after the steps of one that never stopped,
and its evaluations stay counted in ``nfev`` and in the budget, so
the result is the uninterrupted run's with a budget smaller by
them. A finished one is returned as stored (``resumed``), even if
``fun``'s code has changed since. A run holds a lock
on ``checkpoint + ".lock"``: a second run on the same path is a
``ValueError``. Remove the file to start afresh.
"""

CHECKPOINT_KEY = """
Says that a checkpoint written with the same key is the same
search, for the parts of it the fingerprint cannot encode (a
``fun`` holding a lock or a compiled object, say), which are
otherwise refused.
"""

CHECKPOINT_INTERVAL = """
The least seconds between two writes of the checkpoint (0 writes
after every round). It is also written when the run ends,
by finishing, by Ctrl-C or by an exception (then as at its last
completed round), so a kill loses at most this much work and a
round.
"""

RELATIVE = """
Whether the perturbation is relative to the point: what is made of
x is then ``x + x * xi`` (elementwise, in that order) instead of ``x
+ xi``, with the same draws xi for the incumbent and every
candidate of a step; ``perturbation=0.05, relative=True`` is a
tolerance of 5 % (one standard deviation) on every coordinate. A
coordinate at 0 is made exactly.
"""

MAX_EVALUATIONS_TOTAL = """
A budget for the whole run, restarts and the choice among them
together: each of the r restarts gets ``(max_evaluations_total -
(r + 2) * max(max_samples, ceil(50 / alpha))) // r``, or
``max_evaluations`` if that is given and smaller, and replays as a
single search with that budget. A resumed run's choices among the
restarts that a reopen took back stay counted and come out of the
shares, so the total never passes the last one given.
"""

FAILURE_VALUE = """
What a value of ``fun`` that is NaN or infinite counts as (a
failed simulation, say): by default such a value is a
``ValueError``; with a finite ``failure_value`` it is replaced by
it, a penalty, and ``nfail`` counts the replacements. Every risk and
limit reported is then that of the penalised objective.
"""
