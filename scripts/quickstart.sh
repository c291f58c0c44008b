#!/usr/bin/env bash
# Installs kovalin into .venv (with a Python >= 3.12, found by itself or
# taken from $PYTHON) and runs the main example.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/find-python.sh
python="$(find_python)"
[ -x .venv/bin/python ] || "$python" -m venv .venv
.venv/bin/python -m pip install -q --upgrade pip
.venv/bin/python -m pip install -q .
exec .venv/bin/python examples/compare_directions.py "$@"
