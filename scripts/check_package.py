"""The package's shape, checked: each module imports only the modules its
layer allows (the table below), no module imports another's
underscore-prefixed functions, classes or constants, no module is longer
than 400 lines nor a function longer than 120 lines of code (docstrings,
comments and blank lines aside), and no block of six or more lines
(whitespace and comments normalised) stands twice in src/kovalin/.

    python scripts/check_package.py [src/kovalin]
"""

from __future__ import annotations

import ast
import sys
from collections import defaultdict
from pathlib import Path

MOST_MODULE_LINES, MOST_FUNCTION_LINES, REPEAT_LINES = 400, 120, 6
NATIVE = {"_api", "_kovalin", "native_runtime"}

# What each module may import: the layers from the ground up (the native
# face and the validators; the problem and the states; the codecs of the
# checkpoint below the engines; the engines below the rounds and the run;
# nothing above minimize but __init__).
LAYERS: dict[str, set[str]] = {
    "_arguments": set(),
    "_box": set(),
    "_fingerprint": set(),
    "_option_docs": set(),
    "_plot": set(),
    "_progress": set(),
    "_ranks": set(),
    "_samples": {"_scenarios"},
    "_scenarios": {"_arguments"},
    "_state": set(),
    "_status": set(),
    "_threadpoolctl": {"__version__", "_api"},
    "_options": {"_arguments", "_option_docs"},
    "_problem": {"_arguments"},
    "_risk": {"_api", "_arguments"},
    "_workers": {"_arguments"},
    "_result": {"_plot"},
    "_direct_state": {"_state"},
    "_population_state": {"_samples", "_state"},
    "_checkpoint": set(),
    "_checkpoint.checks": {"_samples", "_status"},
    "_checkpoint.fields": {"_checkpoint.checks", "_state"},
    "_checkpoint.choice": {"_checkpoint.checks", "_samples", "_state"},
    "_checkpoint.direct": {"_checkpoint.checks", "_checkpoint.fields", "_direct_state", "_status"},
    "_checkpoint.population": {"_api", "_box", "_checkpoint.checks", "_checkpoint.fields", "_population_state",
                               "_samples", "_status"},
    "_checkpoint.file": {"_checkpoint.checks"},
    "_checkpoint.keeper": set(),
    "_plans": {"_box", "_scenarios"},
    "_engine": {"_plans", "_samples", "_scenarios", "_status"},
    "_choice": {"_engine", "_plans", "_risk", "_samples", "_state"},
    "_search": {"_api", "_box", "_direct_state", "_engine", "_plans", "_samples", "_status"},
    "_population": {"_api", "_box", "_choice", "_engine", "_plans", "_population_state", "_ranks", "_risk",
                    "_samples", "_status"},
    "_rounds": {"_checkpoint.keeper", "_engine", "_plans", "_risk", "_status", "_workers"},
    "_setup": {"_api", "_arguments", "_scenarios", "_direct_state", "_engine", "_options", "_population", "_population_state",
               "_problem", "_samples", "_search"},
    "_run": {"_checkpoint.checks", "_checkpoint.choice", "_checkpoint.direct", "_checkpoint.file",
             "_checkpoint.keeper", "_checkpoint.population", "_choice", "_engine", "_fingerprint", "_progress",
             "_result", "_rounds", "_setup", "_state", "_workers"},
    "_minimize": {"_arguments", "_options", "_result", "_run", "_setup"},
    "_compare": {"_api", "_arguments"},
    "_cvar": {"_api", "_arguments"},
    "_batches": {"_arguments", "_workers"},
    "_assess": {"_arguments", "_options", "_plans", "_problem", "_risk", "_samples", "_scenarios", "_workers"},
    "": {"_api", "_arguments", "_assess", "_batches", "_compare", "_cvar", "_kovalin", "_minimize", "_result",
         "_threadpoolctl", "native_runtime"},
}


def module_name(path: Path, root: Path) -> str:
    parts = list(path.relative_to(root).with_suffix("").parts)
    if parts[-1] == "__init__":
        parts.pop()
    return ".".join(parts)


def is_module(name: str, root: Path) -> bool:
    relative = Path(*name.split("."))
    return name in NATIVE or (root / relative).with_suffix(".py").exists() or (root / relative).is_dir()


def imports(tree: ast.Module, root: Path) -> tuple[set[str], list[str]]:
    """The package's modules a module imports, and the private names it
    takes from another module."""
    found: set[str] = set()
    private: list[str] = []
    for node in ast.walk(tree):
        if isinstance(node, ast.ImportFrom) and node.module:
            if node.module in NATIVE:
                found.add(node.module)
                continue
            if node.module != "kovalin" and not node.module.startswith("kovalin."):
                continue
            source = node.module.removeprefix("kovalin").removeprefix(".")
            for alias in node.names:
                inner = f"{source}.{alias.name}" if source else alias.name
                if is_module(inner, root) or inner == "__version__":
                    found.add(inner)
                else:
                    found.add(source)
                    if alias.name.startswith("_"):
                        private.append(f"{node.module}.{alias.name}")
        elif isinstance(node, ast.Import):
            for alias in node.names:
                if alias.name.startswith("kovalin."):
                    found.add(alias.name.removeprefix("kovalin."))
                elif alias.name in NATIVE:
                    found.add(alias.name)
    return found, private


def code_lines(node: ast.AST, lines: list[str]) -> int:
    """A function's lines that hold code: not blank, not a comment, not its docstring."""
    body = getattr(node, "body", [])
    skip: set[int] = set()
    if body and isinstance(body[0], ast.Expr) and isinstance(body[0].value, ast.Constant) and isinstance(
            body[0].value.value, str):
        skip = set(range(body[0].lineno, (body[0].end_lineno or body[0].lineno) + 1))
    end = getattr(node, "end_lineno", None) or getattr(node, "lineno")
    count = 0
    for number in range(getattr(node, "lineno"), end + 1):
        text = lines[number - 1].strip()
        if number not in skip and text and not text.startswith("#"):
            count += 1
    return count


def normalised(lines: list[str]) -> list[tuple[int, str]]:
    """The lines that count for repeats, with their numbers: comments and
    whitespace folded away; blank lines, imports and lone punctuation left out."""
    kept = []
    for number, line in enumerate(lines, 1):
        text = line.split("  #")[0].strip() if not line.strip().startswith("#") else ""
        text = " ".join(text.split())
        if not text or text.startswith(("import ", "from ")) or all(c in "()[]{},:" for c in text):
            continue
        kept.append((number, text))
    return kept


def main(root: Path) -> int:
    failures: list[str] = []
    windows: dict[tuple[str, ...], list[str]] = defaultdict(list)
    for path in sorted(root.rglob("*.py")):
        name = module_name(path, root)
        text = path.read_text()
        lines = text.splitlines()
        tree = ast.parse(text)
        where = path.relative_to(root.parent)
        if name not in LAYERS:
            failures.append(f"{where}: a module the layer table does not list")
        else:
            found, private = imports(tree, root)
            for other in sorted(found - LAYERS[name]):
                failures.append(f"{where}: imports {other}, which its layer does not allow")
            failures += [f"{where}: imports {item}, another module's private name" for item in private]
        if len(lines) > MOST_MODULE_LINES:
            failures.append(f"{where}: {len(lines)} lines, more than {MOST_MODULE_LINES}")
        for node in ast.walk(tree):
            if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
                size = code_lines(node, lines)
                if size > MOST_FUNCTION_LINES:
                    failures.append(f"{where}:{node.lineno}: {node.name} has {size} lines of code, "
                                    f"more than {MOST_FUNCTION_LINES}")
        kept = normalised(lines)
        for i in range(len(kept) - REPEAT_LINES + 1):
            block = tuple(text for _, text in kept[i:i + REPEAT_LINES])
            windows[block].append(f"{where}:{kept[i][0]}")
    for block, places in windows.items():
        if len(places) > 1:
            failures.append(f"{' and '.join(places)}: the same {REPEAT_LINES} lines")
    for failure in failures:
        print(f"check_package: {failure}", file=sys.stderr)
    if not failures:
        print(f"package: {len(LAYERS)} modules in their layers, within their sizes, no block repeated")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(Path(sys.argv[1] if len(sys.argv) > 1 else "src/kovalin")))
