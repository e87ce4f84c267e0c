"""Analytical theory of hard-sphere mixtures: polydisperse domains, the
Percus-Yevick solver, its structure factors, scattering intensities and size
distributions discretised by Gauss quadrature."""

from .domain import PercusYevickDomain, RoundingMode
from .solver import PercusYevickResult, PercusYevickSolver
from .wavenumber_grid import make_wavenumber_grid
from .structure_factor import mixture_structure_factor, percus_yevick_structure_factor
from .scattering import form_factor_intensity, scattering_intensity, sphere_form_factor
from .size_distribution import SizeDistribution, lognormal_distribution, parse_size_distribution, schulz_distribution

__all__: list[str] = [
    "PercusYevickDomain",
    "RoundingMode",
    "PercusYevickResult",
    "PercusYevickSolver",
    "make_wavenumber_grid",
    "mixture_structure_factor",
    "percus_yevick_structure_factor",
    "form_factor_intensity",
    "scattering_intensity",
    "sphere_form_factor",
    "SizeDistribution",
    "lognormal_distribution",
    "parse_size_distribution",
    "schulz_distribution",
]
