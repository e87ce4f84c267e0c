"""What the study compares its measurements with: Percus-Yevick g_ij(r) and the closed-form contact values
and equations of state (PY by both routes, BMCSL)."""

from __future__ import annotations

import pathlib
from typing import Any

import numpy as np

from .._unit_registry import get_ureg
from ..analytical import PercusYevickSolver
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


def percus_yevick_contact_values(radii_m: np.ndarray, densities_per_m3: np.ndarray) -> np.ndarray:
    """Contact values g_ij(R_i + R_j+) of the PY solution in closed form (SI arrays)."""
    ureg = get_ureg()
    return eos.percus_yevick_contact_values(
        np.asarray(radii_m, dtype=float) * ureg.meter, np.asarray(densities_per_m3) / ureg.meter**3
    )


def equation_of_state_theory(radii_m: np.ndarray, densities_per_m3: np.ndarray) -> dict[str, Any]:
    """Closed-form contact values and Z of the mixture: PY (both routes) and BMCSL."""
    ureg = get_ureg()
    radii = np.asarray(radii_m, dtype=float) * ureg.meter
    densities = np.asarray(densities_per_m3, dtype=float) / ureg.meter**3
    return {
        "contact_percus_yevick": eos.percus_yevick_contact_values(radii, densities),
        "contact_bmcsl": eos.bmcsl_contact_values(radii, densities),
        "z_percus_yevick_virial": eos.percus_yevick_compressibility_factor(radii, densities, "virial"),
        "z_percus_yevick_compressibility": eos.percus_yevick_compressibility_factor(
            radii, densities, "compressibility"
        ),
        "z_bmcsl": eos.bmcsl_compressibility_factor(radii, densities),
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
    """PY g of every class pair on the bin centres (zero for pairs with an empty
    class), with ``radial_resolution_m`` (default: :func:`default_radial_resolution`);
    ``gr_percus_yevick.csv`` in ``out``."""
    present = ~np.isnan(radii_m)
    resolution = default_radial_resolution(radii_m) if radial_resolution_m is None else radial_resolution_m
    g_present = percus_yevick(radii_m[present], densities_per_m3[present], centers, resolution)
    g = np.zeros((len(radii_m), len(radii_m), len(centers)))
    index = np.flatnonzero(present)
    g[np.ix_(index, index)] = g_present
    if out is not None:
        write_gr_csv(out / "gr_percus_yevick.csv", centers, g)
    return g
