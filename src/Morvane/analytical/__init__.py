"""Analytical theory of hard-sphere mixtures: polydisperse domains and the
Percus-Yevick solver."""

from .domain import PercusYevickDomain, RoundingMode
from .solver import PercusYevickResult, PercusYevickSolver
from .wavenumber_grid import make_wavenumber_grid
from .equation_of_state import (
    bmcsl_compressibility_factor,
    bmcsl_contact_values,
    carnahan_starling_compressibility_factor,
    carnahan_starling_contact_value,
    percus_yevick_compressibility_factor,
    percus_yevick_contact_values,
    virial_compressibility_factor,
)

__all__: list[str] = [
    "PercusYevickDomain",
    "RoundingMode",
    "PercusYevickResult",
    "PercusYevickSolver",
    "make_wavenumber_grid",
    "bmcsl_compressibility_factor",
    "bmcsl_contact_values",
    "carnahan_starling_compressibility_factor",
    "carnahan_starling_contact_value",
    "percus_yevick_compressibility_factor",
    "percus_yevick_contact_values",
    "virial_compressibility_factor",
]
