"""Analytical theory of hard-sphere mixtures: polydisperse domains and the
Percus-Yevick solver."""

from .domain import PercusYevickDomain, RoundingMode
from .solver import PercusYevickResult, PercusYevickSolver
from .wavenumber_grid import make_wavenumber_grid

__all__: list[str] = [
    "PercusYevickDomain",
    "RoundingMode",
    "PercusYevickResult",
    "PercusYevickSolver",
    "make_wavenumber_grid",
]
