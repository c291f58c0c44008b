import ast
import importlib
import inspect
import re
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest

import _kovalin
from support import run_python

FUNCTIONS = {
    "paired_percentile_bootstrap_lci_fast": "(z_c, z_cprime, alpha, eta, n_bootstrap, seed=None)",
    "lower_tail_cvar_empirical_fast": "(samples, alpha)",
    "generate_batched_points_fast": "(x0, directions, noise_samples, env_noise_samples)",
}


def test_module_object():
    assert _kovalin.__doc__ == ""
    assert _kovalin.__all__ == list(FUNCTIONS)
    own = {n for n in vars(_kovalin) if not n.startswith("__")}
    assert own == set(FUNCTIONS)


def test_reimport_returns_the_same_module():
    first = sys.modules.pop("_kovalin")
    try:
        again = importlib.import_module("_kovalin")
        assert again is first
        assert again.__all__ == list(FUNCTIONS)  # nothing added twice
    finally:
        sys.modules["_kovalin"] = first


@pytest.mark.parametrize("name", FUNCTIONS)
def test_function_objects(name):
    f = getattr(_kovalin, name)
    assert f.__self__ is _kovalin
    assert f.__module__ == "_kovalin"
    assert f.__name__ == name
    assert f.__text_signature__ == FUNCTIONS[name]
    assert "--" not in f.__doc__.splitlines()
    params = inspect.signature(f).parameters
    assert all(p.kind is p.POSITIONAL_OR_KEYWORD for p in params.values())


def _stubbed_functions(stub):
    """The stub's functions by name, an overloaded one by its first form."""
    functions = {}
    for node in ast.parse(stub.read_text()).body:
        if isinstance(node, ast.FunctionDef):
            functions.setdefault(node.name, node)
    return list(functions.values())


def test_stub_matches_the_functions():
    # The shipped stub (a PEP 561 stub-only package) against the module's own
    # table: order, names, defaults.
    stub = Path(_kovalin.__file__).parent / "_kovalin-stubs" / "__init__.pyi"
    assert not Path(_kovalin.__file__).with_name("_kovalin.pyi").exists()  # one form only
    functions = _stubbed_functions(stub)
    assert [f.name for f in functions] == _kovalin.__all__
    _check_stub(_kovalin, functions)


def test_the_package_faces_stub_matches_its_table():
    # kovalin._api is bound as _kovalin is: keyword names, generated
    # signatures, and a stub that lists them in the table's order.
    from kovalin import _api

    functions = _stubbed_functions(Path(_api.__file__).with_name("_api.pyi"))
    names = [f.name for f in functions]
    assert names == [name for name in vars(_api) if callable(getattr(_api, name)) and not name.startswith("__")]
    for f in functions:
        native = getattr(_api, f.name)
        assert native.__text_signature__.startswith("(") and "--" not in native.__doc__.splitlines()
        assert ast.get_docstring(f) is None  # written once, in the table
    _check_stub(_api, functions)


def _check_stub(module, functions):
    for f in functions:
        args = f.args
        defaults = [None] * (len(args.args) - len(args.defaults)) + [ast.literal_eval(d) for d in args.defaults]
        stubbed = [(a.arg, d) for a, d in zip(args.args, defaults)]
        params = inspect.signature(getattr(module, f.name)).parameters.values()
        assert stubbed == [(p.name, None if p.default is p.empty else p.default) for p in params]
        required = len(args.args) - len(args.defaults)
        assert [p.default is p.empty for p in params] == [i < required for i in range(len(args.args))]


def test_docstrings():
    cvar = _kovalin.lower_tail_cvar_empirical_fast.__doc__
    assert cvar.startswith("Computes the empirical lower tail Conditional Value at Risk (CVaR).")
    assert cvar.endswith("    ValueError: If the samples array is empty.")
    boot = _kovalin.paired_percentile_bootstrap_lci_fast.__doc__.split("\n")
    assert boot[4].startswith("with ")
    assert boot[4].endswith(", so results are reproducible and independent of the number of threads.")
    assert inspect.signature(_kovalin.paired_percentile_bootstrap_lci_fast).parameters["seed"].default is None
    points = _kovalin.generate_batched_points_fast.__doc__
    assert points.endswith("    TypeError: If `noise_samples` is not a 1D or 2D NumPy array.")


def test_native_fault_class(NativeFault):
    assert NativeFault.__module__ == "native_runtime"
    assert NativeFault.__name__ == "NativeFault"
    assert NativeFault.__bases__ == (BaseException,)
    assert NativeFault.__doc__.startswith("\n") and NativeFault.__doc__.endswith("\n")
    assert "Like SystemExit, this exception is derived from BaseException so that\n" in NativeFault.__doc__
    with pytest.raises(NativeFault) as info:
        try:
            _kovalin.lower_tail_cvar_empirical_fast(np.array([2.0, np.nan, 1.0]), 0.5)
        except Exception:  # must not catch it
            pytest.fail("NativeFault caught as Exception")
    assert type(info.value) is NativeFault
    assert info.value.args == (str(info.value),)
    # The module is usable after a fault.
    assert _kovalin.lower_tail_cvar_empirical_fast(np.array([2.0, 1.0]), 0.5) == 1.0


def test_call_error_is_exactly_its_class():
    with pytest.raises(ValueError) as info:
        _kovalin.lower_tail_cvar_empirical_fast(np.array([]), 0.5)
    assert type(info.value) is ValueError
    assert info.value.args == ("Samples array cannot be empty.",)


def test_fault_report_on_stderr():
    code = textwrap.dedent(
        """
        import numpy as np, _kovalin
        for _ in range(2):
            try:
                _kovalin.lower_tail_cvar_empirical_fast(np.array([1.0, np.nan]), 0.5)
            except BaseException as e:
                print(type(e).__name__, e)
        """
    )
    run = run_python(code)
    assert run.stdout.splitlines() == ["NativeFault bad optional access"] * 2
    reports = run.stderr.split("\n\n")
    assert len([r for r in reports if "internal failure on thread" in r]) == 2
    assert run.stderr.count("KOVALIN_BACKTRACE") == 1  # the hint follows the first report only
    assert "tail.cpp" in run.stderr


@pytest.mark.skipif(shutil.which("addr2line") is None, reason="needs binutils' addr2line")
def test_backtrace_frames_are_file_and_offset_that_addr2line_names():
    code = "import numpy as np, _kovalin\ntry:\n    _kovalin.lower_tail_cvar_empirical_fast(np.array([1.0, np.nan]), 0.5)\nexcept BaseException:\n    pass"
    run = run_python(code, KOVALIN_BACKTRACE="1")
    frames = re.findall(r"^(\S*libkovalin_runtime\.so)\(\+(0x[0-9a-f]+)\)$", run.stderr, re.MULTILINE)
    assert frames, run.stderr
    names = subprocess.run(["addr2line", "-f", "-C", "-e", frames[0][0], *(offset for _, offset in frames)],
                           capture_output=True, text=True, check=True).stdout
    assert "kovalin::" in names and "lower_tail_cvar" in names, names


def _subinterpreter_module():
    for name in ("_interpreters", "_xxsubinterpreters"):
        try:
            return importlib.import_module(name)
        except ImportError:
            pass
    pytest.skip("no sub-interpreter support in this Python")


def test_subinterpreter_import_is_refused(tmp_path):
    interpreters = _subinterpreter_module()
    out = tmp_path / "result.txt"
    code = textwrap.dedent(
        f"""
        try:
            import _kovalin
            result = "imported"
        except ImportError as e:
            result = "ImportError: " + str(e)
        open({str(out)!r}, "w").write(result)
        """
    )
    try:
        interp = interpreters.create("legacy") if interpreters.__name__ == "_interpreters" else interpreters.create(isolated=False)
    except TypeError:
        interp = interpreters.create()
    try:
        interpreters.run_string(interp, code)
    finally:
        interpreters.destroy(interp)
    assert out.read_text().startswith("ImportError: ")
    assert _kovalin.lower_tail_cvar_empirical_fast(np.array([3.0, 1.0]), 0.5) == 1.0


@pytest.mark.parametrize(
    "fake_numpy",
    [
        "raise ImportError('no numpy here')",
        "__version__ = '2.1.0'\nfrom . import lib",  # no numpy._core.multiarray
    ],
)
def test_numpy_api_unavailable(tmp_path, fake_numpy):
    package = tmp_path / "numpy"
    (package / "lib").mkdir(parents=True)
    (package / "__init__.py").write_text(fake_numpy)
    (package / "lib" / "__init__.py").write_text(
        "class NumpyVersion:\n    def __init__(self, v):\n        self.major = int(v.split('.')[0])\n"
    )
    code = textwrap.dedent(
        """
        import _kovalin
        try:
            _kovalin.lower_tail_cvar_empirical_fast([1.0], 0.5)  # not even an array
        except BaseException as e:
            print(type(e).__name__, e)
        """
    )
    run = run_python(code, PYTHONPATH=str(tmp_path))
    assert run.stdout.startswith("NativeFault Failed to access NumPy array API capsule")
