"""The inputs the face's tests share: samples of a kind (normal, with ties,
signed zeros), a good pair of rows, and unaligned data."""
import numpy as np

GOOD = np.random.default_rng(0).standard_normal((2, 50))


def samples(kind, shape, seed):
    rng = np.random.default_rng(seed)
    if kind == "normal":
        return rng.standard_normal(shape)
    if kind == "ties":
        return rng.integers(-3, 4, shape).astype(np.float64)
    if kind == "zeros":  # where -0.0 and +0.0 land is part of the result
        return rng.choice([-0.0, 0.0, 1.0, -1.0], shape)
    raise ValueError(kind)


def unaligned(shape):
    values = np.random.default_rng(8).standard_normal(int(np.prod(shape)))
    raw = bytearray(8 * values.size + 3)
    array = np.frombuffer(raw, dtype=np.float64, offset=3, count=values.size).reshape(shape)
    array[...] = values.reshape(shape)
    assert not array.flags.aligned
    return array
