#!/usr/bin/env bash
# Fuzzes each of the three functions for a bounded time (FUZZ_SECONDS, 60 by
# default) with atheris, starting from the corpus in tests/fuzz/corpus/ and
# growing a copy of it in build/fuzz-corpus/ (the source tree stays as it
# is). Any crash or unexpected exception fails the run.
. "$(dirname "$0")/lib.sh"
python="$(find_python)"
seconds="${FUZZ_SECONDS:-60}"
venv=build/venv-fuzz
fresh_venv "$venv" "$python" "${NUMPY:-numpy>=2}" atheris
if [ -n "${KOVALIN_WHEEL:-}" ]; then
    "$venv/bin/python" -m pip install -q --no-deps "$KOVALIN_WHEEL"
else
    "$venv/bin/python" -m pip install -q --no-deps "${KOVALIN_DEV_BUILD[@]}" .
fi
export KOVALIN_NUM_THREADS=2 OPENBLAS_NUM_THREADS=1
for target in cvar bootstrap points; do
    corpus="build/fuzz-corpus/$target"
    mkdir -p "$corpus"
    if [ -d "tests/fuzz/corpus/$target" ]; then cp -n tests/fuzz/corpus/"$target"/* "$corpus"/ 2>/dev/null || true; fi
    echo "fuzzing $target for ${seconds}s"
    # Fault reports on standard error are expected: the log keeps them, and
    # its end is shown if the fuzzer finds something.
    log="build/fuzz-$target.log"
    if ! "$venv/bin/python" tests/fuzz/fuzz_module.py "$target" "$corpus" \
        -max_total_time="$seconds" -rss_limit_mb=4096 -max_len=512 -print_final_stats=1 \
        -artifact_prefix=build/fuzz- 2> "$log"; then
        tail -60 "$log"
        exit 1
    fi
    grep -E '^stat::(number_of_executed_units|peak_rss_mb)|^Done' "$log" || true
done
