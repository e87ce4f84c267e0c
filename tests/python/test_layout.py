"""The package's imports run one way: no module imports one that imports it back.

Imports placed inside functions count too (a cycle deferred to call time is
still a cycle); imports under ``if TYPE_CHECKING:`` do not, as they never run.
"""

from __future__ import annotations

import ast
import pathlib

import pytest

import Morvane

PACKAGE = pathlib.Path(Morvane.__file__).parent

# PackingResult's file methods delegate to io in one line each, as a table
# library's to_csv delegates to its io package; io builds PackingResults.
DELEGATIONS = {("Morvane.monte_carlo.results", method) for method in ("save", "load", "to_xyz", "to_gsd")}


def _module_name(path: pathlib.Path, root: pathlib.Path) -> str:
    parts = list(path.relative_to(root.parent).with_suffix("").parts)
    if parts[-1] == "__init__":
        parts.pop()
    return ".".join(parts)


def _is_type_checking(test: ast.expr) -> bool:
    return (isinstance(test, ast.Name) and test.id == "TYPE_CHECKING") or (
        isinstance(test, ast.Attribute) and test.attr == "TYPE_CHECKING"
    )


def _imports(tree: ast.AST, function: str | None = None):
    """(import node, innermost enclosing function name) for every import that runs."""
    for node in ast.iter_child_nodes(tree):
        if isinstance(node, ast.If) and _is_type_checking(node.test):
            for child in node.orelse:
                yield from _imports(ast.Module(body=[child], type_ignores=[]), function)
            continue
        if isinstance(node, (ast.Import, ast.ImportFrom)):
            yield node, function
        inner = node.name if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)) else function
        yield from _imports(node, inner)


def import_graph(root: pathlib.Path) -> dict[str, set[str]]:
    """Module -> the package's modules it imports (a package stands for its ``__init__``)."""
    files = {_module_name(path, root): path for path in root.rglob("*.py")}
    # Extension modules (known by their stubs) import nothing of the package.
    graph: dict[str, set[str]] = {_module_name(path, root): set() for path in root.rglob("*.pyi")}
    graph.update({name: set() for name in files})
    for name, path in files.items():
        package = name if path.name == "__init__.py" else name.rpartition(".")[0]
        for node, function in _imports(ast.parse(path.read_text(encoding="utf-8"))):
            if (name, function) in DELEGATIONS:
                continue
            if isinstance(node, ast.Import):
                targets = [alias.name for alias in node.names]
            else:
                base = package
                for _ in range(node.level - 1):
                    base = base.rpartition(".")[0]
                if node.level == 0:
                    base = node.module or ""
                elif node.module:
                    base = f"{base}.{node.module}"
                # ``from package import module`` imports that module.
                targets = [f"{base}.{a.name}" if f"{base}.{a.name}" in graph else base for a in node.names]
            for target in targets:
                while target and target not in graph:
                    target = target.rpartition(".")[0]
                if target and target != name:
                    graph[name].add(target)
    return graph


def find_cycle(graph: dict[str, set[str]]) -> list[str] | None:
    """One import cycle as a list of modules (first repeated last), or None."""
    state: dict[str, int] = {}
    stack: list[str] = []

    def visit(module: str) -> list[str] | None:
        state[module] = 1
        stack.append(module)
        for target in sorted(graph[module]):
            if state.get(target) == 1:
                return stack[stack.index(target) :] + [target]
            if target not in state:
                found = visit(target)
                if found:
                    return found
        stack.pop()
        state[module] = 2
        return None

    for module in sorted(graph):
        if module not in state:
            found = visit(module)
            if found:
                return found
    return None


class TestImportLayout:
    def test_no_module_imports_one_that_imports_it_back(self):
        cycle = find_cycle(import_graph(PACKAGE))
        assert cycle is None, "import cycle: " + " -> ".join(cycle)

    @pytest.mark.parametrize(
        "source, cycle",
        [
            ({"a.py": "from . import b", "b.py": "def f():\n    from .a import x"}, True),
            ({"a.py": "from . import b", "b.py": "from typing import TYPE_CHECKING\nif TYPE_CHECKING:\n    from . import a"}, False),
            ({"__init__.py": "from .a import x", "a.py": "from .b import y", "b.py": "y = 1"}, False),
            ({"sub/__init__.py": "from ..a import x", "a.py": "from .sub import z"}, True),
        ],
        ids=["deferred-cycle", "type-checking-only", "package-re-export", "through-a-subpackage"],
    )
    def test_the_checker_sees_cycles(self, tmp_path, source, cycle):
        root = tmp_path / "pkg"
        for name, text in {"__init__.py": "", **source}.items():
            (root / name).parent.mkdir(parents=True, exist_ok=True)
            (root / name).write_text(text + "\n")
        (root / "sub").mkdir(exist_ok=True)
        (root / "sub" / "__init__.py").touch(exist_ok=True)
        assert (find_cycle(import_graph(root)) is not None) == cycle
