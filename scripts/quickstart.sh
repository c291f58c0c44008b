#!/usr/bin/env bash
# Installs kovalin into .venv (with a Python >= 3.12, found by itself or
# taken from $PYTHON) and runs a short risk-averse search, the package's main
# job (examples/minimize_search.py; its arguments are passed on).
. "$(dirname "$0")/lib.sh"
python="$(find_python)"
if [ -x .venv/bin/python ] && ! python_ok .venv/bin/python 12; then
    echo "quickstart: .venv has $(.venv/bin/python -V 2>&1), but kovalin needs Python >= 3.12:"
    echo "            making a new .venv with $("$python" -V 2>&1)"
    rm -rf .venv
fi
[ -x .venv/bin/python ] || "$python" -m venv .venv
.venv/bin/python -m pip install -q --upgrade pip
echo "quickstart: compiling kovalin and installing it into .venv (about a minute)..."
.venv/bin/python -m pip install -q .
.venv/bin/python examples/minimize_search.py "$@"
cat <<DONE

kovalin is installed in .venv ($(.venv/bin/python -V 2>&1)). Use it with
    .venv/bin/python -c "import kovalin; print(kovalin.__version__)"
or activate it first: source .venv/bin/activate
The search's run drawn for a report (after .venv/bin/pip install matplotlib):
    .venv/bin/python examples/minimize_search.py --plot run.png
One step's comparison in detail: .venv/bin/python examples/compare_directions.py
DONE
