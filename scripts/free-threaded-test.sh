#!/usr/bin/env bash
# Builds the free-threaded CPython 3.13 (python3.13t) from source into
# build/python3.13t, then the module for it (a cp313t wheel, from the same
# sources: such an interpreter has no limited API), and runs the tests
# there. The interpreter's lock stays off because the modules say that they
# need none; one test checks that.
#
#   scripts/free-threaded-test.sh
#   KOVALIN_TESTS='tests/a.py tests/b.py'   only these tests (default: all of tests/)
. "$(dirname "$0")/lib.sh"
prefix="$PWD/build/python3.13t"
scripts/build-cpython.sh "$prefix" --disable-gil
venv=build/venv-test-3.13t
# NumPy's wheels for 3.13t stop at 2.3 (a newer one would be compiled).
fresh_venv "$venv" "$prefix/bin/python3.13t" --only-binary=numpy 'numpy>=2,<2.4' pytest hypothesis \
    scikit-build-core threadpoolctl
rm -rf build/dist-3.13t
echo "free-threaded-test.sh: building the cp313t wheel"
"$venv/bin/python" -m pip wheel -q --no-deps --no-build-isolation "${KOVALIN_DEV_BUILD[@]}" -w build/dist-3.13t .
"$venv/bin/python" -m pip install -q --no-deps build/dist-3.13t/kovalin-*-cp313-cp313t-*.whl
echo "Python tests: $("$venv/bin/python" -c 'import sys, numpy, kovalin
print("Python", sys.version.split()[0], "free-threaded, lock", "on" if sys._is_gil_enabled() else "off",
      "after importing kovalin; NumPy", numpy.__version__)')"
exec "$venv/bin/python" -m pytest ${KOVALIN_TESTS:-tests} -p no:cacheprovider
