"""Coverage-guided fuzzing of the module's three functions with atheris.

    python tests/fuzz/fuzz_module.py TARGET CORPUS_DIR [libFuzzer options]

TARGET is cvar, bootstrap or points. Arguments are built from the fuzzer's
bytes: arrays of any dtype, byte order, shape and strides (their contents are
raw bytes, so every bit pattern of a float occurs), numbers of every kind,
positional or keyword. A call may return or raise TypeError, ValueError,
OverflowError, MemoryError or NativeFault; anything else, or a crash, is a
finding.
"""
import sys

import atheris

with atheris.instrument_imports():
    import numpy as np

    import _kovalin

DTYPES = ["<f8", ">f8", "<f4", "<i8", "|u1", "<c16", "O"]
ALLOWED = (TypeError, ValueError, OverflowError, MemoryError)
HUGE_ROWS = [2**40, 2**62]


def array(fdp, max_dims=3):
    kind = fdp.ConsumeIntInRange(0, 9)
    if kind == 0:
        return [fdp.ConsumeRegularFloat() for _ in range(fdp.ConsumeIntInRange(0, 4))]
    if kind == 1:
        return fdp.PickValueInList([None, 1.5, "x", np.float64(2.0), object()])
    ndim = fdp.ConsumeIntInRange(0, max_dims)
    shape = tuple(fdp.ConsumeIntInRange(0, 6) for _ in range(ndim))
    dtype = np.dtype(fdp.PickValueInList(DTYPES) if fdp.ConsumeIntInRange(0, 3) == 0 else "<f8")
    count = int(np.prod(shape))
    if dtype == object:
        a = np.array([fdp.ConsumeRegularFloat() for _ in range(count)], dtype=object).reshape(shape)
    else:
        raw = fdp.ConsumeBytes(count * dtype.itemsize).ljust(count * dtype.itemsize, b"\0")
        a = np.frombuffer(raw, dtype=dtype).reshape(shape).copy()
    layout = fdp.ConsumeIntInRange(0, 6)
    if layout == 1 and a.ndim:
        a = a[:: fdp.PickValueInList([-3, -2, -1, 2, 3])]
    elif layout == 2 and a.ndim >= 2:
        a = a.T
    elif layout == 3 and a.ndim and a.shape[0]:
        rows = fdp.PickValueInList([0, 1, 3, 7] + HUGE_ROWS)
        try:
            a = np.broadcast_to(a[:1], (rows,) + a.shape[1:])
        except ValueError:  # more elements than NumPy itself allows
            pass
    elif layout == 4:
        a = np.ma.masked_array(a)
    elif layout == 5 and a.ndim and a.dtype == np.float64:
        packed = np.zeros(a.shape, dtype=[("pad", "i4"), ("x", "f8")])  # stride 12
        packed["x"] = a
        a = packed["x"]
    return a


def number(fdp):
    kind = fdp.ConsumeIntInRange(0, 6)
    if kind == 0:
        return fdp.ConsumeFloat()
    if kind == 1:
        return fdp.ConsumeInt(fdp.ConsumeIntInRange(1, 80))
    if kind == 2:
        return fdp.ConsumeBool()
    if kind == 3:
        return fdp.PickValueInList([None, "0.5", 10**400, -(2**64), np.uint64(3), np.float64(0.25)])
    return fdp.ConsumeProbability()


def count(fdp):
    if fdp.ConsumeIntInRange(0, 3):
        return fdp.ConsumeIntInRange(0, 40)
    return fdp.PickValueInList([-1, 2**60, 2**64, 2**64 - 1, 3.0, True, None, np.int8(2)])


def arguments(target, fdp):
    if target == "cvar":
        return ["samples", "alpha"], [array(fdp, 2), number(fdp)]
    if target == "bootstrap":
        return (["z_c", "z_cprime", "alpha", "eta", "n_bootstrap", "seed"],
                [array(fdp, 2), array(fdp, 2), number(fdp), number(fdp), count(fdp),
                 fdp.PickValueInList([None, 0, 2**64 - 1, -1, 1.5]) if fdp.ConsumeBool() else fdp.ConsumeIntInRange(0, 2**64 - 1)])
    return (["x0", "directions", "noise_samples", "env_noise_samples"],
            [array(fdp, 2), array(fdp, 3), array(fdp, 3), array(fdp, 3)])


FUNCTIONS = {
    "cvar": _kovalin.lower_tail_cvar_empirical_fast,
    "bootstrap": _kovalin.paired_percentile_bootstrap_lci_fast,
    "points": _kovalin.generate_batched_points_fast,
}


def main():
    target = sys.argv.pop(1)
    function = FUNCTIONS[target]

    def one_input(data):
        fdp = atheris.FuzzedDataProvider(data)
        names, values = arguments(target, fdp)
        cut = fdp.ConsumeIntInRange(0, len(values))
        kwargs = dict(zip(names[cut:], values[cut:]))
        try:
            function(*values[:cut], **kwargs)
        except ALLOWED:
            pass
        except BaseException as e:  # noqa: BLE001 - NativeFault derives from BaseException
            if type(e).__name__ != "NativeFault":
                raise

    atheris.Setup(sys.argv, one_input)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
