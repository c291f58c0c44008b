"""The risk-averse problem suite: classical test functions in their boxes,
rotated, under implementation noise on x, and the true risk of a point.

A problem is a function at a dimension, a noise law, a tail level alpha
and a seed; the seed and the function draw the rotation (about the box's
centre: several of these functions are separable, which favours coordinate
methods) and the starting point (uniform in the middle half of the box). The noise is
xi = sigma * Z, sigma 1 % of the box's smallest width, Z standard normal or
Student-t with 10 degrees of freedom; t(3) only on the bounded objectives
(Ackley, Hartmann-6), where E|f| stays finite (on a quartic objective the
CVaR under t(3) is infinite). The risk of x is the upper-tail CVaR at
alpha of f(x + xi); its truth, -kovalin.cvar(-f(x + xi), alpha) over
TRUTH_SAMPLES perturbations from a stream no solver draws from, the same
for every solver.
"""
import dataclasses
import functools
import json
import math
from pathlib import Path

import numpy as np

TRUTH_SAMPLES = 10**6
# Every problem's f_L, fixed before the report runs (bench/risk_reference.py).
F_LOW_TABLE = Path(__file__).parent / "risk_f_low.json"
DIMENSIONS = (2, 6, 10, 20, 50)


def sphere(z):
    return np.sum(z ** 2, axis=1)


def ellipsoid(z):
    d = z.shape[1]
    weights = 10.0 ** (6.0 * np.arange(d) / max(d - 1, 1))
    return z ** 2 @ weights


def rosenbrock(z):
    return np.sum(100.0 * (z[:, 1:] - z[:, :-1] ** 2) ** 2 + (1.0 - z[:, :-1]) ** 2, axis=1)


def rastrigin(z):
    return 10.0 * z.shape[1] + np.sum(z ** 2 - 10.0 * np.cos(2.0 * np.pi * z), axis=1)


def ackley(z):
    d = z.shape[1]
    return (-20.0 * np.exp(-0.2 * np.sqrt(np.sum(z ** 2, axis=1) / d))
            - np.exp(np.sum(np.cos(2.0 * np.pi * z), axis=1) / d) + 20.0 + math.e)


def levy(z):
    w = 1.0 + (z - 1.0) / 4.0
    middle = np.sum((w[:, :-1] - 1.0) ** 2 * (1.0 + 10.0 * np.sin(np.pi * w[:, :-1] + 1.0) ** 2), axis=1)
    last = (w[:, -1] - 1.0) ** 2 * (1.0 + np.sin(2.0 * np.pi * w[:, -1]) ** 2)
    return np.sin(np.pi * w[:, 0]) ** 2 + middle + last


def griewank(z):
    i = np.arange(1, z.shape[1] + 1)
    return np.sum(z ** 2, axis=1) / 4000.0 - np.prod(np.cos(z / np.sqrt(i)), axis=1) + 1.0


def styblinski_tang(z):
    return 0.5 * np.sum(z ** 4 - 16.0 * z ** 2 + 5.0 * z, axis=1)


def zakharov(z):
    s = z @ (0.5 * np.arange(1, z.shape[1] + 1))
    return np.sum(z ** 2, axis=1) + s ** 2 + s ** 4


def dixon_price(z):
    i = np.arange(2, z.shape[1] + 1)
    return (z[:, 0] - 1.0) ** 2 + np.sum(i * (2.0 * z[:, 1:] ** 2 - z[:, :-1]) ** 2, axis=1)


def cliff(z):
    """A bowl whose minimum, at 1, sits just before a one-sided jump of 10
    beyond z_1 = 1.05: the risk-averse point keeps away from the edge."""
    return np.sum((z - 1.0) ** 2, axis=1) + 10.0 * (z[:, 0] > 1.05)


def schwefel(z):
    """Multimodal, its best basin far from the next best and near the box's
    faces (at 420.97 in [-500, 500])."""
    d = z.shape[1]
    return 418.9829 * d - np.sum(z * np.sin(np.sqrt(np.abs(z))), axis=1)


def bent_cigar(z):
    """Ill-conditioned (10^6) and, rotated, not separable."""
    return z[:, 0] ** 2 + 1e6 * np.sum(z[:, 1:] ** 2, axis=1)


def linear_slope(z):
    """A slope whose minimum over the box is a vertex: its optimum lies on
    the box's faces, rotated or not (a linear function stays linear)."""
    d = z.shape[1]
    slopes = 10.0 ** (np.arange(d) / max(d - 1, 1))
    return np.sum(5.0 * slopes - slopes * z, axis=1)


def branin(z):
    a, b, c, r, s, t = 1.0, 5.1 / (4 * np.pi ** 2), 5.0 / np.pi, 6.0, 10.0, 1.0 / (8 * np.pi)
    x1, x2 = z[:, 0], z[:, 1]
    return a * (x2 - b * x1 ** 2 + c * x1 - r) ** 2 + s * (1 - t) * np.cos(x1) + s


HARTMANN_A = np.array([[10, 3, 17, 3.5, 1.7, 8], [0.05, 10, 17, 0.1, 8, 14], [3, 3.5, 1.7, 10, 17, 8],
                       [17, 8, 0.05, 10, 0.1, 14]])
HARTMANN_P = 1e-4 * np.array([[1312, 1696, 5569, 124, 8283, 5886], [2329, 4135, 8307, 3736, 1004, 9991],
                              [2348, 1451, 3522, 2883, 3047, 6650], [4047, 8828, 8732, 5743, 1091, 381]])
HARTMANN_ALPHA = np.array([1.0, 1.2, 3.0, 3.2])


def hartmann6(z):
    inner = np.einsum("kj,nkj->nk", HARTMANN_A, (z[:, None, :] - HARTMANN_P[None]) ** 2)
    return -np.exp(-inner) @ HARTMANN_ALPHA


# name: (function, box low, box high, dimensions, bounded objective)
FUNCTIONS = {
    "sphere": (sphere, -5.0, 5.0, DIMENSIONS, False),
    "ellipsoid": (ellipsoid, -5.0, 5.0, DIMENSIONS, False),
    "rosenbrock": (rosenbrock, -5.0, 10.0, DIMENSIONS, False),
    "rastrigin": (rastrigin, -5.12, 5.12, DIMENSIONS, False),
    "ackley": (ackley, -32.768, 32.768, DIMENSIONS, True),
    "levy": (levy, -10.0, 10.0, DIMENSIONS, False),
    "griewank": (griewank, -600.0, 600.0, DIMENSIONS, False),
    "styblinski_tang": (styblinski_tang, -5.0, 5.0, DIMENSIONS, False),
    "zakharov": (zakharov, -5.0, 10.0, DIMENSIONS, False),
    "dixon_price": (dixon_price, -10.0, 10.0, DIMENSIONS, False),
    "cliff": (cliff, -5.0, 5.0, DIMENSIONS, False),
    "branin": (branin, np.array([-5.0, 0.0]), np.array([10.0, 15.0]), (2,), False),
    "hartmann6": (hartmann6, 0.0, 1.0, (6,), True),
    "schwefel": (schwefel, -500.0, 500.0, DIMENSIONS, False),
    "bent_cigar": (bent_cigar, -5.0, 5.0, DIMENSIONS, False),
    "linear_slope": (linear_slope, -5.0, 5.0, DIMENSIONS, False),
}
# Held out from tuning, fixed before any run: a third of the first
# functions, and three added afterwards, one from each class where the
# methods differ (multimodal, ill-conditioned and non-separable, an optimum
# on the box's faces), which no setting was ever tuned on.
HELD_OUT = ("rastrigin", "griewank", "zakharov", "branin")
NEW_HELD_OUT = ("schwefel", "bent_cigar", "linear_slope")


@dataclasses.dataclass(frozen=True)
class Problem:
    function: str
    d: int
    noise: str  # "gauss", "t10" or "t3"
    alpha: float
    seed: int

    @property
    def name(self):
        return f"{self.function}-{self.d}-{self.noise}-a{self.alpha}-s{self.seed}"

    @property
    def family(self):
        """The problem without its seed: what medians are taken over."""
        return f"{self.function}-{self.d}-{self.noise}-a{self.alpha}"

    @property
    def split(self):
        """"tune" for the even seeds of the tuning functions, "report" for
        the rest: the odd seeds, and every seed of the held-out functions."""
        return "report" if self.function in HELD_OUT + NEW_HELD_OUT or self.seed % 2 == 1 else "tune"

    def box(self):
        _, low, high, _, _ = FUNCTIONS[self.function]
        lower = np.broadcast_to(np.asarray(low, dtype=np.float64), (self.d,)).copy()
        upper = np.broadcast_to(np.asarray(high, dtype=np.float64), (self.d,)).copy()
        return lower, upper

    def sigma(self):
        lower, upper = self.box()
        return 0.01 * float(np.min(upper - lower))

    def _draws(self):
        """The rotation and the start, from a stream of this function's own
        (problems of one seed share nothing across functions, so that a
        function and seed make an independent cluster), the rotation's
        orthonormal rows built in a fixed order, without the BLAS."""
        from kovalin import _api

        generator = np.random.default_rng([self.seed, self.d, list(FUNCTIONS).index(self.function), 7])
        rotation = _api.orthonormal_rows(generator.standard_normal((self.d, self.d)))
        lower, upper = self.box()
        x0 = lower + (upper - lower) * generator.uniform(0.25, 0.75, self.d)
        return rotation, x0

    def x0(self):
        return self._draws()[1]

    def f(self):
        """f(x) = g(c + R (x - c)), g the function, c the box's centre."""
        function = FUNCTIONS[self.function][0]
        rotation, _ = self._draws()
        lower, upper = self.box()
        centre = (lower + upper) / 2.0

        def rotated(points):
            return function(centre + (points - centre) @ rotation.T)
        return rotated

    def draw_noise(self, generator, n):
        sigma = self.sigma()
        if self.noise == "gauss":
            return sigma * generator.standard_normal((n, self.d))
        degrees = {"t10": 10, "t3": 3}[self.noise]
        return sigma * generator.standard_t(degrees, (n, self.d))

    def truth(self, x, samples=TRUTH_SAMPLES, chunk=100_000):
        """The risk of x from `samples` perturbations of the truth's own
        stream (the same for every solver), in chunks."""
        import kovalin

        generator = np.random.default_rng([self.seed, self.d, 99991])
        f = self.f()
        values = np.empty(samples)
        for a in range(0, samples, chunk):
            b = min(samples, a + chunk)
            values[a:b] = f(np.asarray(x)[None, :] + self.draw_noise(generator, b - a))
        return -kovalin.cvar(-values, self.alpha)


def problems(seeds, functions=None, dimensions=DIMENSIONS, alphas=(0.1, 0.25)):
    out = []
    for name, (_, _, _, dims, bounded) in FUNCTIONS.items():
        if functions is not None and name not in functions:
            continue
        for d in dims:
            if d not in dimensions:
                continue
            for noise in ("gauss", "t10") + (("t3",) if bounded else ()):
                for alpha in alphas:
                    out += [Problem(name, d, noise, alpha, seed) for seed in seeds]
    return out


@functools.cache
def f_lows():
    """{problem name: f_L} from the fixed table."""
    if not F_LOW_TABLE.exists():
        return {}
    return {name: entry[0] for name, entry in json.loads(F_LOW_TABLE.read_text()).items()}
