"""How long stages report their progress and their shortfalls.

Every stage that runs long works in chunks and reports after each chunk
through a ``progress`` callable, so the caller can show progress and stop
cleanly between chunks.
"""

from __future__ import annotations

from typing import Any, Callable

# Called after each chunk with (number of units done in this chunk, description).
Progress = Callable[[float, str], None]


def no_progress(done: float, description: str) -> None:
    return None


class StageShortfall(RuntimeError):
    """A stage stopped short of the packing fraction it was asked for.

    ``result`` is what the stage reached (a ``PackingResult``, or None).
    """

    def __init__(self, stage: str, reached: float, target: float, result: Any, detail: str = "") -> None:
        message = f"{stage} stopped at packing fraction {reached:.4f}, short of {target:.4f}"
        super().__init__(message + (f" ({detail})" if detail else "") + ".")
        self.stage = stage
        self.reached = float(reached)
        self.target = float(target)
        self.result = result


class StudyProgress:
    """Where the stages of ``run_study`` report; this one shows nothing.

    ``open`` announces a stage and the amount of work it plans (a
    ``fraction`` stage: the packing fraction it aims at, starting from
    ``initial``), a call reports the work done by one chunk, ``close`` ends
    the stages announced so far.
    """

    def open(self, name: str, total: float, unit: str, *, fraction: bool = False, initial: float = 0.0) -> None:
        return None

    def __call__(self, done: float, name: str) -> None:
        return None

    def close(self) -> None:
        return None
