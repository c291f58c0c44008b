#!/usr/bin/env bash
# Builds the free-threaded CPython 3.13 (python3.13t) from source, then the
# module for it (a cp313t wheel, from the same sources: such an interpreter
# has no limited API), and runs the tests there. The interpreter's lock
# stays off because the modules say that they need none; one test checks it.
#
#   scripts/free-threaded-test.sh                    the tests (KOVALIN_TESTS: a subset)
#   scripts/free-threaded-test.sh --thread-sanitizer the thread tests under ThreadSanitizer,
#       with an interpreter built for it (whose own known races CPython's
#       suppressions silence); any report fails the run
. "$(dirname "$0")/lib.sh"
sanitize="${1:-}"
if [ "$sanitize" = --thread-sanitizer ]; then
    prefix="$PWD/build/python3.13t-tsan" venv=build/venv-tsan-3.13t
    suppressions="$PWD/build/tsan-suppressions-free-threading.txt"
    tar -xJf "$(cpython_source)" -O "Python-$CPYTHON_VERSION/Tools/tsan/suppressions_free_threading.txt" > "$suppressions"
    logs="$PWD/build/tsan-3.13t"
    rm -rf "$logs" build/sanitize-thread-3.13t
    mkdir -p "$logs/setup"
    # The interpreter carries the sanitizer's runtime (the module links the
    # same one). Setting up (pip, the build) is not judged: what it reports
    # goes to a log of its own, and its exit status stays its own.
    tsan="suppressions=$suppressions:halt_on_error=0:report_signal_unsafe=0:allocator_may_return_null=1"
    tsan+=":die_after_fork=0:report_thread_leaks=0"
    export TSAN_OPTIONS="$tsan:exitcode=0:log_path=$logs/setup/report"
    scripts/build-cpython.sh "$prefix" --disable-gil --with-thread-sanitizer
else
    prefix="$PWD/build/python3.13t" venv=build/venv-test-3.13t
    scripts/build-cpython.sh "$prefix" --disable-gil
fi
# Wheels only: NumPy's newest releases have none for 3.13t (its wheels stop
# at 2.4), and pip would compile them (and hypothesis's native part).
fresh_venv "$venv" "$prefix/bin/python3.13t" --only-binary=:all: 'numpy>=2' pytest hypothesis \
    scikit-build-core threadpoolctl scipy cma

if [ "$sanitize" = --thread-sanitizer ]; then
    "$venv/bin/python" -m pip install -q --no-deps --no-build-isolation "${KOVALIN_DEV_BUILD[@]}" \
        -C cmake.define.KOVALIN_SANITIZE=thread -C build-dir=build/sanitize-thread-3.13t .
    export TSAN_OPTIONS="$tsan:log_path=$logs/report"
    status=0
    KOVALIN_SANITIZED=thread OPENBLAS_NUM_THREADS=1 "$venv/bin/python" -m pytest \
        tests/process/test_free_threading.py tests/process/test_concurrency.py -p no:cacheprovider || status=$?
    if compgen -G "$logs/report.*" > /dev/null; then
        cat "$logs"/report.* >&2
        echo "free-threaded-test.sh: ThreadSanitizer reported the races above" >&2
        exit 1
    fi
    exit "$status"
fi

rm -rf build/dist-3.13t
echo "free-threaded-test.sh: building the cp313t wheel (about a minute on 2 cores)"
"$venv/bin/python" -m pip wheel -q --no-deps --no-build-isolation "${KOVALIN_DEV_BUILD[@]}" -w build/dist-3.13t .
"$venv/bin/python" -m pip install -q --no-deps build/dist-3.13t/kovalin-*-cp313-cp313t-*.whl
echo "Python tests: $("$venv/bin/python" -c 'import sys, numpy, kovalin
print("Python", sys.version.split()[0], "free-threaded, lock", "on" if sys._is_gil_enabled() else "off",
      "after importing kovalin; NumPy", numpy.__version__)')"
exec "$venv/bin/python" -m pytest ${KOVALIN_TESTS:-tests} -p no:cacheprovider
