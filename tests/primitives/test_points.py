import gc
import textwrap

import numpy as np
import pytest

import _kovalin
from support import SANITIZED, same_floats
from support import resident_bytes, run_python

points = _kovalin.generate_batched_points_fast
rng = np.random.default_rng(4)
X0 = rng.standard_normal(5)
DIRS = rng.standard_normal((3, 5))
ENV = rng.standard_normal((4, 5))
NOISE = rng.standard_normal(4)
NOISE2 = rng.standard_normal((4, 5))


def reference(x0, directions, noise, env):
    """The element rule with the same order of operations, in NumPy."""
    nz = noise[:, None, None] if noise.ndim == 1 else noise[:, None, :]
    return (((directions[None] * nz) + x0) + env[:, None, :]).reshape(-1, x0.size)


def same_bits(a, b):
    return same_floats(a, b)


def test_result_array():
    out = points(X0, DIRS, NOISE, ENV)
    assert type(out) is np.ndarray and out.dtype == np.float64 and out.shape == (12, 5)
    assert out.flags.c_contiguous and out.flags.writeable and not out.flags.owndata
    assert out.strides == (40, 8)
    owner = type(out.base)
    assert owner.__name__ == "BufferOwner" and owner.__module__ == "builtins"
    assert type(points(X0, DIRS, NOISE, ENV).base) is owner
    with pytest.raises(TypeError) as info:
        owner()
    assert str(info.value) == "No constructor defined for BufferOwner"
    assert not np.shares_memory(out, X0) and not np.shares_memory(out, ENV)


def test_the_owner_type_takes_no_other_constructor():
    # An owner made without a buffer would free nothing that exists.
    owner = type(points(X0, DIRS, NOISE, ENV).base)
    with pytest.raises(TypeError, match="immutable type"):
        owner.__new__ = staticmethod(lambda cls: object.__new__(cls))
    with pytest.raises(TypeError):
        object.__new__(owner)
    with pytest.raises(TypeError, match="No constructor defined for BufferOwner"):
        owner()


@pytest.mark.parametrize("n_samples, n_dirs, d", [(1, 1, 600_001), (1, 3, 300_000), (2, 1, 33_333),
                                                  (16, 2, 1_500), (300, 7, 11)])
def test_every_split_of_the_work_gives_the_same_bits(n_samples, n_dirs, d):
    # Long rows are filled in parts by several workers, short ones whole.
    rng = np.random.default_rng(d)
    x0, dirs = rng.standard_normal(d), rng.standard_normal((n_dirs, d))
    env, noise2 = rng.standard_normal((n_samples, d)), rng.standard_normal((n_samples, d))
    for noise in (rng.standard_normal(n_samples), noise2, noise2[:, ::-1]):
        assert same_bits(points(x0, dirs, noise, env), reference(x0, dirs, noise, env))


@pytest.mark.parametrize("noise", [NOISE, NOISE2], ids=["1d", "2d"])
def test_element_rule(noise):
    out = points(X0, DIRS, noise, ENV)
    assert same_bits(out, reference(X0, DIRS, noise, ENV))
    # Row i * n_dirs + j belongs to sample i and direction j.
    nz = noise[2]
    assert same_bits(out[2 * 3 + 1], ((DIRS[1] * nz) + X0) + ENV[2])


def views():
    """Transposed, reversed, zero-stride and packed-field views of the inputs."""
    big = rng.standard_normal((10, 12))
    packed = np.zeros((4, 5), dtype=[("a", "i4"), ("x", "f8")])  # itemsize 12
    packed["x"] = NOISE2
    env_packed = np.zeros((4, 5), dtype=[("a", "i4"), ("x", "f8")])
    env_packed["x"] = ENV
    return {
        "transposed directions": dict(directions=np.asfortranarray(DIRS)),
        "directions as a transpose": dict(directions=big[:5, :3].T),
        "reversed directions": dict(directions=DIRS[::-1, ::-1]),
        "broadcast directions": dict(directions=np.broadcast_to(DIRS[0], (3, 5))),
        "stepped env": dict(env=big[::2, 1:11:2][:4]),
        "broadcast env": dict(env=np.broadcast_to(ENV[1], (4, 5))),
        "reversed 1d noise": dict(noise=NOISE[::-1]),
        "zero-stride 1d noise": dict(noise=np.broadcast_to(NOISE[:1], (4,))),
        "2d noise transposed": dict(noise=np.asfortranarray(NOISE2)),
        "2d noise from a packed field": dict(noise=packed["x"]),
        "env from a packed field": dict(env=env_packed["x"]),
        "same array twice": dict(x0=NOISE[:4].copy(), directions=np.ones((2, 4)), env=np.ones((4, 4)), noise="x0"),
    }


@pytest.mark.parametrize("case", list(views().values()), ids=list(views()))
def test_strided_views(case):
    x0 = case.get("x0", X0)
    directions = case.get("directions", DIRS)
    env = case.get("env", ENV)
    noise = case.get("noise", NOISE)
    if isinstance(noise, str):
        noise = x0
    assert same_bits(points(x0, directions, noise, env), reference(x0, np.asarray(directions), np.asarray(noise), np.asarray(env)))


def test_single_row_and_empty_outputs():
    one = points(X0, DIRS[:1], NOISE[:1], ENV[:1])
    assert same_bits(one, (((DIRS[:1] * NOISE[0]) + X0) + ENV[0]))
    for noise in (np.zeros(0), np.zeros((0, 5))):
        empty = points(X0, DIRS, noise, np.zeros((0, 5)))
        assert empty.shape == (0, 5) and empty.dtype == np.float64 and empty.strides == (0, 0)


def test_special_values_propagate():
    env = ENV.copy()
    env[0, 0] = np.nan
    dirs = DIRS.copy()
    dirs[1, 2] = np.inf
    assert same_bits(points(X0, dirs, NOISE, env), reference(X0, dirs, NOISE, env))


BIG = 2**40


def broadcast(rows, d):
    return np.broadcast_to(np.zeros(d), (rows, d))


@pytest.mark.parametrize(
    "args, exception, message",
    [
        ((X0[::-1], DIRS, NOISE, ENV), TypeError, "The given array is not contiguous"),
        ((X0[::-1], DIRS[:, :4], NOISE, ENV), TypeError, "The given array is not contiguous"),
        ((X0, DIRS[:, :4], NOISE, ENV), ValueError, "Dimension mismatch between x0, directions, and env_noise_samples."),
        ((X0, DIRS, NOISE, ENV[:, :4]), ValueError, "Dimension mismatch between x0, directions, and env_noise_samples."),
        ((X0, DIRS[:, :4], "not an array", ENV), ValueError, "Dimension mismatch between x0, directions, and env_noise_samples."),
        ((X0, DIRS, np.zeros((4, 6)), ENV), ValueError, "noise_samples must have shape (n_samples, d)."),
        ((X0, DIRS, np.zeros((5, 5)), ENV), ValueError, "noise_samples must have shape (n_samples, d)."),
        ((X0, DIRS, np.zeros(5), ENV), ValueError, "noise_samples must have length n_samples."),
        ((X0, DIRS, NOISE.astype(np.float32), ENV), TypeError, "noise_samples must be a 1D or 2D NumPy array."),
        ((X0, DIRS, NOISE.astype(">f8"), ENV), TypeError, "noise_samples must be a 1D or 2D NumPy array."),
        ((X0, DIRS, list(NOISE), ENV), TypeError, "noise_samples must be a 1D or 2D NumPy array."),
        ((X0, DIRS, np.zeros((4, 5, 1)), ENV), TypeError, "noise_samples must be a 1D or 2D NumPy array."),
        ((X0, DIRS, None, ENV), TypeError, "noise_samples must be a 1D or 2D NumPy array."),
        ((X0, DIRS, np.arange(4), ENV), TypeError, "noise_samples must be a 1D or 2D NumPy array."),
    ],
)
def test_call_errors(args, exception, message):
    with pytest.raises(exception) as info:
        points(*args)
    assert type(info.value) is exception and str(info.value) == message


@pytest.mark.parametrize(
    "args, message",
    [
        ((X0, np.zeros((0, 5)), NOISE, ENV), "chunk_size must not be zero"),
        ((np.zeros(0), np.zeros((3, 0)), NOISE, np.zeros((4, 0))), "chunk_size must not be zero"),
        ((X0, np.zeros((0, 5)), np.zeros(0), np.zeros((0, 5))), "chunk_size must not be zero"),
        ((X0[:3], broadcast(BIG, 3), None, broadcast(BIG, 3)),
         "array shape (1208925819614629174706176, 3) is too large: the product of its non-zero axis lengths overflows the signed size range"),
        ((X0[:4], broadcast(2**29, 4), None, broadcast(2**29, 4)), "capacity overflow"),
    ],
)
def test_internal_failures(NativeFault, args, message):
    with pytest.raises(NativeFault) as info:
        points(*args)
    assert str(info.value) == message


@pytest.mark.parametrize("n_dirs, n_samples, d", [
    (2**14, 2**30, 3),  # 384. TiB
    (2**10, 2**30, 125),  # 1000. TiB: NumPy's formatter keeps the point at 1000-1023
    (2**10, 2**30, 127),  # 1016. TiB
    (2**10, 2**30, 128),  # 1.00 PiB
])
def test_out_of_memory_is_numpys_memory_error(n_dirs, n_samples, d):
    rows = n_dirs * n_samples
    with pytest.raises(MemoryError) as numpy_error:
        np.empty((rows, d))
    with pytest.raises(MemoryError) as info:
        points(np.zeros(d), broadcast(n_dirs, d), None, broadcast(n_samples, d))  # before noise_samples is looked at
    assert str(info.value) == str(numpy_error.value)
    assert str(info.value).startswith("Unable to allocate ") and f"with shape ({rows}, {d})" in str(info.value)


def test_slice_keeps_the_buffer_alive():
    out = points(X0, DIRS, NOISE, ENV)
    expected = out[5:7].copy()
    part = out[5:7]
    del out
    gc.collect()
    np.testing.assert_array_equal(part, expected)
    part[:] = 1.0  # still writeable memory of our own


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's allocator keeps freed memory")
def test_buffers_are_freed():
    x0, dirs = np.zeros(100), np.ones((100, 100))
    env, noise = np.zeros((100, 100)), np.ones(100)  # 8 MB per result
    for _ in range(5):
        points(x0, dirs, noise, env)
    before = resident_bytes()
    for _ in range(300):
        points(x0, dirs, noise, env)
    assert resident_bytes() - before < 16 << 20


def test_results_do_not_depend_on_the_thread_count():
    code = textwrap.dedent(
        """
        import hashlib
        import numpy as np, _kovalin
        rng = np.random.default_rng(5)
        out = _kovalin.generate_batched_points_fast(
            rng.standard_normal(33), rng.standard_normal((17, 33)), rng.standard_normal((501, 33)),
            rng.standard_normal((501, 33)))
        print(hashlib.sha256(out.tobytes()).hexdigest())
        """
    )
    digests = set()
    for threads in ("1", "5"):
        digests.add(run_python(code, KOVALIN_NUM_THREADS=threads).stdout)
    assert len(digests) == 1
