"""The error a compression raises when its sweep budget runs out."""

from __future__ import annotations

from typing import Any


class CompressionError(RuntimeError):
    """A compression spent its sweep budget short of its target packing fraction.

    The message names the packing fraction reached. The partial run is kept:
    ``result`` is the ``PackingResult`` of the box and configuration reached
    (the compressor also keeps that state, so raising the budget and calling
    ``run`` again continues from it).

    Attributes
    ----------
    result : PackingResult
        The compression as far as it went.
    packing_fraction : float
        The packing fraction reached.
    target_packing_fraction : float
        The packing fraction asked for.
    """

    def __init__(self, message: str, *, result: Any, packing_fraction: float, target_packing_fraction: float) -> None:
        super().__init__(message)
        self.result = result
        self.packing_fraction = float(packing_fraction)
        self.target_packing_fraction = float(target_packing_fraction)
