#!/usr/bin/env bash
# Runs the Python tests against a sanitizer build of the module.
#
#   scripts/sanitize.sh address   AddressSanitizer + UndefinedBehaviorSanitizer, whole suite
#   scripts/sanitize.sh thread    ThreadSanitizer, the parallel, race and lifecycle tests at several thread counts
#
# PYTHON and NUMPY as for scripts/test.sh. Any sanitizer report fails the run.
. "$(dirname "$0")/lib.sh"
kind="${1:?usage: scripts/sanitize.sh address|thread}"
python="$(find_python)"
venv="build/venv-sanitize-$kind"
rm -rf "build/sanitize-$kind"
fresh_venv "$venv" "$python" "${NUMPY:-numpy>=2}" pytest hypothesis threadpoolctl
echo "sanitize.sh: building the module under the $kind sanitizer (about a minute on 2 cores)"
"$venv/bin/python" -m pip install -q --no-deps "${KOVALIN_DEV_BUILD[@]}" \
    -C cmake.define.KOVALIN_SANITIZE="$kind" -C build-dir="build/sanitize-$kind" .

export KOVALIN_SANITIZED="$kind" OPENBLAS_NUM_THREADS=1
if [ "$kind" = address ]; then
    runtime="$(g++ -print-file-name=libasan.so)"
    # CPython itself is not instrumented and keeps memory until exit: leaks are
    # checked by the tests, not by LeakSanitizer.
    export ASAN_OPTIONS="detect_leaks=0:allocator_may_return_null=1:abort_on_error=1:halt_on_error=1"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
    # libstdc++ preloaded too, so that the runtime finds __cxa_throw to intercept.
    LD_PRELOAD="$runtime $(g++ -print-file-name=libstdc++.so)" exec "$venv/bin/python" -m pytest tests -p no:cacheprovider
fi
runtime="$(g++ -print-file-name=libtsan.so)"
# Python's daemon threads are never joined by design (the exit tests leave
# some inside calls): no thread-leak reports.
export TSAN_OPTIONS="halt_on_error=1:abort_on_error=1:report_signal_unsafe=0:allocator_may_return_null=1:die_after_fork=0:report_thread_leaks=0"
for threads in 1 3 8; do
    echo "ThreadSanitizer, KOVALIN_NUM_THREADS=$threads"
    KOVALIN_NUM_THREADS=$threads LD_PRELOAD="$runtime $(g++ -print-file-name=libstdc++.so)" "$venv/bin/python" -m pytest -q -p no:cacheprovider \
        tests/primitives/test_bootstrap.py tests/primitives/test_points.py tests/process/test_concurrency.py \
        tests/process/test_races.py tests/process/test_lifecycle.py
done
