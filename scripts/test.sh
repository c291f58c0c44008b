#!/usr/bin/env bash
# Runs the whole test suite: the C++ kernel tests (when GoogleTest is
# installed), then the Python tests against a freshly installed wheel in a
# fresh virtual environment.
#
#   PYTHON=/path/to/python3.12   interpreter to test with (default: newest >= 3.12)
#   NUMPY='numpy==1.26.*'        NumPy to test against (default: numpy>=2)
#   KOVALIN_WHEEL=dist/x.whl     test this wheel instead of building one
#   KOVALIN_SKIP_CPP=1           skip the C++ tests
#   KOVALIN_TESTS='tests/a.py tests/b.py'  only these tests (default: all of tests/)
#   KOVALIN_VENV=build/venv-x     where the environment goes (default: named by Python and NumPy)
. "$(dirname "$0")/lib.sh"
python="$(find_python)"
numpy_spec="${NUMPY:-numpy>=2}"
minor="$("$python" -c 'import sys; print(sys.version_info[1])')"
case "$numpy_spec" in
*1.26*)
    if [ "$minor" -gt 12 ]; then
        echo "test.sh: NumPy 1.26 has wheels for Python 3.12 at most, and $python is 3.$minor." >&2
        echo "         Choose one: PYTHON=/path/to/python3.12 NUMPY='$numpy_spec' scripts/test.sh" >&2
        exit 2
    fi ;;
esac

if [ -z "${KOVALIN_SKIP_CPP:-}" ]; then
    echo "test.sh: configuring and building the C++ kernel tests in build/cpp"
    if cmake -S . -B build/cpp -DKOVALIN_BUILD_TESTS=ON -DKOVALIN_WERROR=ON > build-cpp-configure.log 2>&1; then
        rm -f build-cpp-configure.log
        cmake --build build/cpp -j "$(nproc)"
        ctest --test-dir build/cpp --output-on-failure
        # ctest lists a skipped test without its reason: GoogleTest's own line has it.
        build/cpp/kernel_tests 2>&1 | grep -B3 '^\[  SKIPPED \] .* ms)$' | grep -v -e '^--$' -e '^$' -e '^\[ RUN' || true
    elif grep -qE "Could NOT find (GTest|nlohmann_json)|nlohmann_json.*not found|Could not find a package configuration file provided by \"nlohmann_json\"" build-cpp-configure.log; then
        echo "C++ kernel tests SKIPPED: GoogleTest or nlohmann-json was not found by CMake"
        echo "(on Debian: apt-get install libgtest-dev nlohmann-json3-dev); see build-cpp-configure.log"
    else
        echo "test.sh: configuring the C++ kernel tests failed:" >&2
        cat build-cpp-configure.log >&2
        exit 1
    fi
fi

tag="3.$minor-$(echo "$numpy_spec" | tr -c 'A-Za-z0-9.' '_')"
venv="${KOVALIN_VENV:-build/venv-test-$tag}"
# One resolution, so that nothing moves NumPy away from the version under test.
echo "test.sh: a fresh virtual environment in $venv ($numpy_spec and the test tools)"
fresh_venv "$venv" "$python" "$numpy_spec" pytest hypothesis mypy matplotlib distributed threadpoolctl scipy \
    cma nevergrad Py-BOBYQA
wheel="${KOVALIN_WHEEL:-}"
if [ -z "$wheel" ]; then
    rm -rf build/dist
    echo "test.sh: building the wheel (a minute or two: the C++ sources compile)"
    "$venv/bin/python" -m pip wheel -q --no-deps "${KOVALIN_DEV_BUILD[@]}" -w build/dist .
    wheel="$(ls build/dist/kovalin-*.whl)"
fi
"$venv/bin/python" -m pip install -q --no-deps --force-reinstall "$wheel"
echo "Python tests: $("$venv/bin/python" -c 'import sys, numpy; print("Python", sys.version.split()[0], "NumPy", numpy.__version__)')"
exec "$venv/bin/python" -m pytest ${KOVALIN_TESTS:-tests} -p no:cacheprovider
