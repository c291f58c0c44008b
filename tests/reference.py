"""A small pure-Python model of the module's rules, for property tests."""
import math
import sys

import numpy as np

TARGET = "NumPy array of float64"
MASK64 = (1 << 64) - 1
MASK128 = (1 << 128) - 1
PCG_MUL = 0x2360ED051FC65DA44385DF649FCCF645
SEED_MUL, SEED_INC = 0x5851F42D4C957F2D, 0xA17654E46FBE17F3


class Expected(Exception):
    """The exception a call must raise: its class name and message."""

    def __init__(self, kind, message=None):
        super().__init__(kind, message)
        self.kind, self.message = kind, message


def accepts(obj, ndim):
    return (isinstance(obj, np.ndarray) and obj.ndim == ndim
            and obj.dtype.kind == "f" and obj.dtype.itemsize == 8 and obj.dtype.isnative)


def array_arg(obj, ndim, name):
    if not accepts(obj, ndim):
        raise Expected("TypeError", f"argument '{name}': '{type(obj).__qualname__}' object cannot be converted to '{TARGET}'")
    return obj


def float_arg(obj, name):
    if isinstance(obj, (bool, int)) and not isinstance(obj, np.generic):
        try:
            return float(obj)
        except OverflowError:
            raise Expected("OverflowError") from None
    if isinstance(obj, (float, np.floating)) or hasattr(type(obj), "__float__"):
        return float(obj)
    raise Expected("TypeError", f"argument '{name}': must be real number, not {type(obj).__name__}")


def unsigned_arg(obj, name):
    if isinstance(obj, bool) or isinstance(obj, (int, np.integer)):
        value = int(obj)
        if value < 0 or value > MASK64:
            raise Expected("OverflowError")
        return value
    raise Expected("TypeError", f"argument '{name}': '{type(obj).__name__}' object cannot be interpreted as an integer")


def contiguous(a):
    if not (a.flags.c_contiguous or a.flags.f_contiguous):
        raise Expected("TypeError", "The given array is not contiguous")
    return [float(x) for x in a]


def saturate(x):
    if math.isnan(x) or x <= 0:
        return 0
    if x >= 2.0**64:
        return MASK64
    return int(x)


def tail_count(alpha, n):
    p = alpha * float(n)
    c = p if math.isnan(p) or math.isinf(p) else float(math.ceil(p))
    return max(saturate(c), 1)


def tail_mean(values, k):
    """Exact for n <= 16, where the arrangement is plain insertion order."""
    v = list(values)
    n = len(v)
    if k - 1 >= n:
        raise Expected("NativeFault", f"selection position {k - 1} is out of range for a sequence of length {n}")
    if n >= 2 and any(math.isnan(x) for x in v):
        raise Expected("NativeFault", "bad optional access")
    if k == n:
        j = 0
        for i in range(1, n):
            if v[j] < v[i]:
                j = i
        v[j], v[n - 1] = v[n - 1], v[j]
    elif k == 1:
        j = 0
        for i in range(1, n):
            if v[i] < v[j]:
                j = i
        v[j], v[0] = v[0], v[j]
    else:
        assert n <= 16
        v = sorted(v)  # stable, like straight insertion
    s = -0.0
    for x in v[:k]:
        s += x
    return s / float(k)


def cvar(samples, alpha):
    a = array_arg(samples, 1, "samples")
    alpha = float_arg(alpha, "alpha")
    values = contiguous(a)
    if not values:
        raise Expected("ValueError", "Samples array cannot be empty.")
    return tail_mean(values, tail_count(alpha, len(values)))


class Pcg64:
    def __init__(self, seed):
        x, words = seed, []
        for _ in range(8):
            x = (x * SEED_MUL + SEED_INC) & MASK64
            xorshifted = (((x >> 18) ^ x) >> 27) & 0xFFFFFFFF
            rot = x >> 59
            words.append(((xorshifted >> rot) | (xorshifted << (32 - rot))) & 0xFFFFFFFF)
        state = sum(w << (32 * i) for i, w in enumerate(words[:4]))
        self.inc = sum(w << (32 * i) for i, w in enumerate(words[4:])) | 1
        self.state = (((state + self.inc) & MASK128) * PCG_MUL + self.inc) & MASK128

    def next_word(self):
        self.state = (self.state * PCG_MUL + self.inc) & MASK128
        hi, lo = self.state >> 64, self.state & MASK64
        rot = hi >> 58
        x = hi ^ lo
        return ((x >> rot) | (x << (64 - rot))) & MASK64

    def draw_index(self, n):
        zone = ((n << (64 - n.bit_length())) & MASK64) - 1
        while True:
            p = self.next_word() * n
            if p & MASK64 <= zone:
                return p >> 64


def percentile(d, eta):
    L = len(d)
    t = float((L - 1) & MASK64) * eta
    f = math.floor(t) if math.isfinite(t) else t
    c = math.ceil(t) if math.isfinite(t) else t
    lo, hi = saturate(f), saturate(c)
    for position in (lo, hi):
        if position >= L:
            raise Expected("NativeFault", f"percentile position {position} is out of range for {L} bootstrap differences")
    w = t - f
    return w * d[hi] + (1.0 - w) * d[lo]


def bootstrap(z_c, z_cprime, alpha, eta, n_bootstrap, seed=None):
    a = array_arg(z_c, 1, "z_c")
    b = array_arg(z_cprime, 1, "z_cprime")
    alpha, eta = float_arg(alpha, "alpha"), float_arg(eta, "eta")
    B = unsigned_arg(n_bootstrap, "n_bootstrap")
    seed = None if seed is None else unsigned_arg(seed, "seed")
    c, p = contiguous(a), contiguous(b)
    if len(c) != len(p):
        raise Expected("ValueError", "z_c and z_cprime must have the same length.")
    n, k, base = len(c), tail_count(alpha, len(c)), 42 if seed is None else seed
    if B >= 1 << 60:
        raise Expected("NativeFault", f"capacity overflow: {B} bootstrap differences cannot be stored")
    differences = []
    for r in range(B):
        g = Pcg64((base + r) & MASK64)
        idx = [g.draw_index(n) for _ in range(n)]
        differences.append(tail_mean([c[i] for i in idx], k) - tail_mean([p[i] for i in idx], k))
    if B >= 2 and any(math.isnan(d) for d in differences):
        raise Expected("NativeFault", "bad optional access")
    differences = sorted(differences)
    return percentile(differences, eta), differences


def points(x0, directions, noise_samples, env_noise_samples):
    x0 = array_arg(x0, 1, "x0")
    directions = array_arg(directions, 2, "directions")
    env = array_arg(env_noise_samples, 2, "env_noise_samples")
    contiguous(x0)
    d, n_dirs, n_samples = x0.shape[0], directions.shape[0], env.shape[0]
    if env.shape[1] != d or directions.shape[1] != d:
        raise Expected("ValueError", "Dimension mismatch between x0, directions, and env_noise_samples.")
    if accepts(noise_samples, 2):
        if noise_samples.shape != (n_samples, d):
            raise Expected("ValueError", "noise_samples must have shape (n_samples, d).")
        nz = noise_samples[:, None, :]
    elif accepts(noise_samples, 1):
        if noise_samples.shape[0] != n_samples:
            raise Expected("ValueError", "noise_samples must have length n_samples.")
        nz = noise_samples[:, None, None]
    else:
        raise Expected("TypeError", "noise_samples must be a 1D or 2D NumPy array.")
    if n_dirs == 0 or d == 0:
        raise Expected("NativeFault", "chunk_size must not be zero")
    return (((directions[None] * nz) + x0) + env[:, None, :]).reshape(n_samples * n_dirs, d)


assert sys.byteorder == "little"  # the dtype rule above assumes it
