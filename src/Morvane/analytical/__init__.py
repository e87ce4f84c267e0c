"""Analytical theory of hard-sphere mixtures: polydisperse domains, the
Percus-Yevick solver, its structure factors, the exact Percus-Yevick g(r) and
the rational-function approximation, scattering intensities and size
distributions discretised by Gauss quadrature."""

from .domain import PercusYevickDomain, RoundingMode
from .solver import PercusYevickResult, PercusYevickSolver
from .wavenumber_grid import make_wavenumber_grid
from .equation_of_state import (
    bmcsl_compressibility_factor,
    bmcsl_contact_values,
    carnahan_starling_compressibility_factor,
    carnahan_starling_contact_value,
    kolafa_labik_malijevsky_compressibility_factor,
    kolafa_labik_malijevsky_contact_value,
    percus_yevick_compressibility_factor,
    percus_yevick_contact_values,
    virial_compressibility_factor,
)
from .structure_factor import mixture_structure_factor, percus_yevick_structure_factor
from .zero_wavenumber import zero_wavenumber_structure_factor
from .scattering import form_factor_intensity, partial_structure_intensity, scattering_intensity, sphere_form_factor
from .rational_function import RationalFunctionApproximation, percus_yevick_pair_correlation
from .size_distribution import SizeDistribution, lognormal_distribution, parse_size_distribution, schulz_distribution
from .polydisperse_intensity import polydisperse_scattering_intensity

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
    "kolafa_labik_malijevsky_compressibility_factor",
    "kolafa_labik_malijevsky_contact_value",
    "percus_yevick_compressibility_factor",
    "percus_yevick_contact_values",
    "virial_compressibility_factor",
    "mixture_structure_factor",
    "percus_yevick_structure_factor",
    "zero_wavenumber_structure_factor",
    "RationalFunctionApproximation",
    "percus_yevick_pair_correlation",
    "form_factor_intensity",
    "partial_structure_intensity",
    "scattering_intensity",
    "sphere_form_factor",
    "SizeDistribution",
    "lognormal_distribution",
    "parse_size_distribution",
    "schulz_distribution",
    "polydisperse_scattering_intensity",
]
