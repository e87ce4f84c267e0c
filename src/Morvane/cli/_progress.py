"""Progress bars of the long stages, and the boxed tables commands print at the end."""

from __future__ import annotations

import sys
from typing import Any

from ..study import StudyProgress


def _after_chunk() -> None:
    """Runs between chunks of every long stage (a hook for tests)."""


class Progress(StudyProgress):
    """tqdm bars on standard error, one per stage, silent when asked."""

    def __init__(self, quiet: bool) -> None:
        self.quiet = quiet
        self.planned: dict[str, dict[str, Any]] = {}
        self.bars: dict[str, Any] = {}
        self.reached: dict[str, float] = {}

    def open(self, name: str, total: float, unit: str, *, fraction: bool = False, initial: float = 0.0) -> None:
        """Plan a bar; it appears with its first update, so bars don't interleave.

        A ``fraction`` bar shows the value reached (from ``initial``) against
        ``total``, held within [0, total], without a rate; a count bar starts at ``initial``.
        """
        if not self.quiet:
            self.planned[name] = {"total": total, "unit": unit, "fraction": fraction, "initial": initial}

    def __call__(self, done: float, name: str) -> None:
        if name in self.planned:
            from tqdm import tqdm

            for bar in self.bars.values():
                bar.close()
            plan = self.planned.pop(name)
            total = plan["total"]
            if plan["fraction"]:
                self.reached[name] = plan["initial"]
                self.bars[name] = tqdm(
                    total=total,
                    initial=min(max(plan["initial"], 0.0), total),
                    desc=name,
                    unit=plan["unit"],
                    file=sys.stderr,
                    dynamic_ncols=True,
                    bar_format="{desc}: {percentage:3.0f}%|{bar}| {n:.4f}/{total:.4f} {unit} [{elapsed}]",
                )
            else:
                # A resumed stage's bar starts at what the interrupted run did.
                self.bars[name] = tqdm(
                    total=total,
                    initial=int(plan["initial"]),
                    desc=name,
                    unit=plan["unit"],
                    file=sys.stderr,
                    dynamic_ncols=True,
                )
        bar = self.bars.get(name)
        if bar is not None:
            if name in self.reached:
                self.reached[name] += done
                bar.n = min(max(self.reached[name], 0.0), bar.total)
                bar.refresh()
            else:
                bar.update(done)
        _after_chunk()

    def close(self) -> None:
        for bar in self.bars.values():
            bar.close()
        self.bars.clear()
        self.planned.clear()
        self.reached.clear()


def format_table(rows: list[tuple[str, str]]) -> str:
    """Labels left, values right, in a box."""
    width = max(len(label) for label, _ in rows)
    value_width = max(len(value) for _, value in rows)
    border = "+" + "-" * (width + 2) + "+" + "-" * (value_width + 2) + "+"
    lines = [border] + [f"| {label:<{width}} | {value:>{value_width}} |" for label, value in rows] + [border]
    return "\n".join(lines)
