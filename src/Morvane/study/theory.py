"""What the study compares its measurements with: the exact Percus-Yevick g_ij(r), the rational-function
approximation (RFA) built on BMCSL, and the closed-form contact values and equations of state (PY by both
routes, BMCSL, and KLM for one species)."""

from __future__ import annotations

import pathlib
from typing import Any

import numpy as np

from .._unit_registry import get_ureg
from ..analytical import PercusYevickSolver, RationalFunctionApproximation
from ..analytical import equation_of_state as eos
from .files import write_gr_csv


def percus_yevick(
    radii_m: np.ndarray, densities_per_m3: np.ndarray, distances_m: np.ndarray, radial_resolution_m: float | None = None
) -> np.ndarray:
    """PY g_ij on the given distances (automatic wavenumber grid; a finer
    ``radial_resolution_m`` than the default narrows the ringing at contact)."""
    ureg = get_ureg()
    solver = PercusYevickSolver(
        np.asarray(densities_per_m3, dtype=float) / ureg.meter**3,
        np.asarray(radii_m, dtype=float) * ureg.meter,
        radial_resolution=None if radial_resolution_m is None else radial_resolution_m * ureg.meter,
    )
    return solver.compute(np.asarray(distances_m, dtype=float) * ureg.meter).g


def _theory(radii_m: np.ndarray, densities_per_m3: np.ndarray, equation_of_state: str) -> RationalFunctionApproximation:
    ureg = get_ureg()
    return RationalFunctionApproximation(
        np.asarray(densities_per_m3, dtype=float) / ureg.meter**3,
        np.asarray(radii_m, dtype=float) * ureg.meter,
        equation_of_state,
    )


def exact_percus_yevick(radii_m: np.ndarray, densities_per_m3: np.ndarray) -> RationalFunctionApproximation:
    """The exact PY solution of the mixture (the RFA at alpha = 0): g without ringing at contact."""
    return _theory(radii_m, densities_per_m3, "percus-yevick")


def rational_function(radii_m: np.ndarray, densities_per_m3: np.ndarray) -> RationalFunctionApproximation:
    """The RFA of the mixture with the contact values and compressibility of BMCSL."""
    return _theory(radii_m, densities_per_m3, "bmcsl")


def bin_edges(centers: np.ndarray) -> np.ndarray:
    """The edges of equal bins from their centres (the first bin starts at 0 or above)."""
    centers = np.asarray(centers, dtype=float)
    half = 0.5 * (centers[1] - centers[0]) if centers.size > 1 else float(centers[0])
    return np.maximum(0.0, np.concatenate([centers - half, [centers[-1] + half]]))


def shell_averaged(theory: RationalFunctionApproximation, centers: np.ndarray) -> np.ndarray:
    """g_ij of the theory averaged over each radial bin as a pair histogram weights it (r^2), so the bin
    that straddles contact gets its true average rather than 0 or the contact value."""
    return theory.shell_averages(bin_edges(centers) * get_ureg().meter)


def percus_yevick_contact_values(radii_m: np.ndarray, densities_per_m3: np.ndarray) -> np.ndarray:
    """Contact values g_ij(R_i + R_j+) of the PY solution in closed form (SI arrays)."""
    ureg = get_ureg()
    return eos.percus_yevick_contact_values(
        np.asarray(radii_m, dtype=float) * ureg.meter, np.asarray(densities_per_m3) / ureg.meter**3
    )


def equation_of_state_theory(radii_m: np.ndarray, densities_per_m3: np.ndarray) -> dict[str, Any]:
    """Closed-form contact values and Z of the mixture: PY (both routes) and BMCSL, and for one species
    KLM's."""
    ureg = get_ureg()
    radii = np.asarray(radii_m, dtype=float) * ureg.meter
    densities = np.asarray(densities_per_m3, dtype=float) / ureg.meter**3
    klm: dict[str, Any] = {}
    if radii.magnitude.size == 1:
        eta = float(np.pi / 6.0 * densities.magnitude[0] * (2.0 * radii.magnitude[0]) ** 3)
        klm = {
            "contact_klm": np.array([[eos.kolafa_labik_malijevsky_contact_value(eta)]]),
            "z_klm": eos.kolafa_labik_malijevsky_compressibility_factor(eta),
        }
    return {
        **klm,
        "contact_percus_yevick": eos.percus_yevick_contact_values(radii, densities),
        "contact_bmcsl": eos.bmcsl_contact_values(radii, densities),
        "z_percus_yevick_virial": eos.percus_yevick_compressibility_factor(radii, densities, "virial"),
        "z_percus_yevick_compressibility": eos.percus_yevick_compressibility_factor(
            radii, densities, "compressibility"
        ),
        "z_bmcsl": eos.bmcsl_compressibility_factor(radii, densities),
    }


def rational_function_theory(radii_m: np.ndarray, densities_per_m3: np.ndarray) -> dict[str, Any]:
    """The RFA's contact values, read off its g(r) at contact (BMCSL's by construction), its Z and its
    free length alpha."""
    rfa = rational_function(radii_m, densities_per_m3)
    radii = np.asarray(radii_m, dtype=float)
    contact_distances = np.add.outer(radii, radii)
    at_contact = rfa.pair_correlation(contact_distances.ravel() * get_ureg().meter)
    count = radii.size
    return {
        "contact_rational_function": np.array(
            [[at_contact[i, j, count * i + j] for j in range(count)] for i in range(count)]
        ),
        "z_rational_function": rfa.compressibility_factor,
        "alpha_rational_function_m": float(rfa.alpha.to("meter").magnitude),
    }


def default_radial_resolution(radii_m: np.ndarray) -> float:
    """The PY distance step of a study: the smallest radius / 100, fine enough that g is sharp at contact."""
    return float(np.nanmin(radii_m)) / 100.0


def run_percus_yevick(
    radii_m: np.ndarray,
    densities_per_m3: np.ndarray,
    centers: np.ndarray,
    out: pathlib.Path | None = None,
    radial_resolution_m: float | None = None,
) -> np.ndarray:
    """PY g of every class pair on the bins of the centres (zero for pairs with an empty class):
    by default the exact solution averaged over each bin; with ``radial_resolution_m`` the solver's
    inverse transform at that distance step, at the centres. ``gr_percus_yevick.csv`` in ``out``."""
    present = ~np.isnan(radii_m)
    if radial_resolution_m is None:
        g_present = shell_averaged(exact_percus_yevick(radii_m[present], densities_per_m3[present]), centers)
    else:
        g_present = percus_yevick(radii_m[present], densities_per_m3[present], centers, radial_resolution_m)
    g = _all_classes(g_present, present, len(centers))
    if out is not None:
        write_gr_csv(out / "gr_percus_yevick.csv", centers, g)
    return g


def run_rational_function(
    radii_m: np.ndarray, densities_per_m3: np.ndarray, centers: np.ndarray, out: pathlib.Path | None = None
) -> np.ndarray:
    """RFA (BMCSL) g of every class pair averaged over the bins of the centres (zero for pairs with an
    empty class); ``gr_rational_function.csv`` in ``out``."""
    present = ~np.isnan(radii_m)
    g_present = shell_averaged(rational_function(radii_m[present], densities_per_m3[present]), centers)
    g = _all_classes(g_present, present, len(centers))
    if out is not None:
        write_gr_csv(out / "gr_rational_function.csv", centers, g)
    return g


def _all_classes(g_present: np.ndarray, present: np.ndarray, points: int) -> np.ndarray:
    g = np.zeros((len(present), len(present), points))
    index = np.flatnonzero(present)
    g[np.ix_(index, index)] = g_present
    return g
