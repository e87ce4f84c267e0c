"""Run every benchmark case and print one JSON line per case.

Each ``bench_*.py`` beside this file defines ``cases()``, an iterable of
callables; each callable runs one case and returns a dict with at least
``name``, ``parameters``, ``median_seconds`` and its throughput figure (and,
where a peer or a plain form is compared, the ratio measured in the same run).

Usage: python benchmarks/run.py [substring ...]   (only cases whose module
name contains one of the substrings)
"""

from __future__ import annotations

import importlib.util
import json
import pathlib
import statistics
import sys
import time
from typing import Callable

HERE = pathlib.Path(__file__).resolve().parent


def median_seconds(function: Callable[[], object], repeats: int = 3) -> float:
    """Median wall time of ``repeats`` calls of ``function``."""
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        function()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main(selected: list[str]) -> None:
    sys.path.insert(0, str(HERE))
    for path in sorted(HERE.glob("bench_*.py")):
        if selected and not any(word in path.stem for word in selected):
            continue
        spec = importlib.util.spec_from_file_location(path.stem, path)
        module = importlib.util.module_from_spec(spec)
        assert spec.loader is not None
        # Registered under its name, so worker processes can pickle the module's functions.
        sys.modules[path.stem] = module
        spec.loader.exec_module(module)
        for case in module.cases():
            print(json.dumps(case()), flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])
