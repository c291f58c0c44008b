#!/usr/bin/env bash
# Runs the whole test suite: the C++ kernel tests (when GoogleTest is
# installed), then the Python tests against a freshly installed wheel in a
# fresh virtual environment.
#
#   PYTHON=/path/to/python3.12   interpreter to test with (default: newest >= 3.12)
#   NUMPY='numpy==1.26.*'        NumPy to test against (default: numpy>=2)
#   KOVALIN_WHEEL=dist/x.whl     test this wheel instead of building one
#   KOVALIN_SKIP_CPP=1           skip the C++ tests
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/find-python.sh
python="$(find_python)"
numpy_spec="${NUMPY:-numpy>=2}"

if [ -z "${KOVALIN_SKIP_CPP:-}" ]; then
    if cmake -S . -B build/cpp -DKOVALIN_BUILD_TESTS=ON > build-cpp-configure.log 2>&1; then
        rm -f build-cpp-configure.log
        cmake --build build/cpp -j "$(nproc)"
        ctest --test-dir build/cpp --output-on-failure
    else
        echo "C++ kernel tests SKIPPED: GoogleTest or nlohmann-json was not found by CMake"
        echo "(on Debian: apt-get install libgtest-dev nlohmann-json3-dev); see build-cpp-configure.log"
    fi
fi

tag="$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')-$(echo "$numpy_spec" | tr -c 'A-Za-z0-9.' '_')"
venv="build/venv-test-$tag"
rm -rf "$venv"
"$python" -m venv "$venv"
"$venv/bin/python" -m pip install -q --upgrade pip
# One resolution, so that nothing moves NumPy away from the version under test.
"$venv/bin/python" -m pip install -q "$numpy_spec" pytest hypothesis mypy matplotlib distributed
wheel="${KOVALIN_WHEEL:-}"
if [ -z "$wheel" ]; then
    rm -rf build/dist
    "$venv/bin/python" -m pip wheel -q --no-deps -w build/dist .
    wheel="$(ls build/dist/kovalin-*.whl)"
fi
"$venv/bin/python" -m pip install -q --no-deps --force-reinstall "$wheel"
echo "Python tests: $("$venv/bin/python" -c 'import sys, numpy; print("Python", sys.version.split()[0], "NumPy", numpy.__version__)')"
exec "$venv/bin/python" -m pytest tests -p no:cacheprovider
