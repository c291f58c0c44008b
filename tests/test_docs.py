"""The Python blocks of the README and the guide run as written, in a
fresh interpreter: each README block alone (a reader copies one), the
guide's top to bottom in one namespace (as a reader would type them)."""
import json
import re
import subprocess
import sys
from pathlib import Path

import pytest

from support import SANITIZED

ROOT = Path(__file__).parent.parent
# Whether each block runs in a namespace of its own.
DOCUMENTS = {"README.md": True, "docs/guide.md": False}

RUNNER = """
import json, sys
alone = sys.argv[2] == "alone"
searches = {}
ns = {"__name__": "__main__"}
for line, code in json.load(sys.stdin):
    if alone:
        ns = {"__name__": "__main__"}
    # Blank lines in front, so that a traceback names the document's own line.
    exec(compile("\\n" * line + code, sys.argv[1], "exec"), ns)
    kovalin = sys.modules.get("kovalin")
    searches.update({name: value.message for name, value in ns.items() if kovalin is not None
                     and isinstance(value, kovalin.SearchResult) and not value.success})
print(json.dumps(searches))
"""


def python_blocks(text):
    """[(line of the block's first code line, minus one; code)] of every ```python block."""
    return [(text.count("\n", 0, m.start(1)), m.group(1))
            for m in re.finditer(r"^```python\n(.*?)^```$", text, re.MULTILINE | re.DOTALL)]


def test_the_extractor_finds_blocks_and_their_lines():
    text = "intro\n```python\nx = 1\n```\n\n```sh\nls\n```\n```python\ny = x\n```\n"
    assert python_blocks(text) == [(2, "x = 1\n"), (9, "y = x\n")]


@pytest.mark.skipif(SANITIZED, reason="prose, not native code")
@pytest.mark.parametrize("document, alone", DOCUMENTS.items())
def test_every_python_block_runs(document, alone, tmp_path):
    blocks = python_blocks((ROOT / document).read_text())
    assert blocks
    run = subprocess.run([sys.executable, "-c", RUNNER, str(ROOT / document), "alone" if alone else "together"],
                         input=json.dumps(blocks), capture_output=True, text=True, timeout=300, cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    # Every search the reader runs ends on its own stopping rule, not on the budget.
    assert json.loads(run.stdout.splitlines()[-1]) == {}


@pytest.mark.skipif(SANITIZED, reason="prose, not native code")
def test_the_docstring_examples_print_what_they_show():
    import doctest

    import kovalin._assess
    import kovalin._compare
    import kovalin._cvar

    for module in (kovalin._assess, kovalin._compare, kovalin._cvar):
        failures, tried = doctest.testmod(module, optionflags=doctest.NORMALIZE_WHITESPACE)
        assert tried >= 2 and failures == 0, module
