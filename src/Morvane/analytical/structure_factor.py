"""Percus-Yevick partial structure factors of a hard-sphere mixture.

The solver's density-weighted total correlation matrix is
H_ij(k) = sqrt(rho_i rho_j) h_ij(k), h_ij(k) the three-dimensional Fourier
transform of h_ij(r). The Ashcroft-Langreth partial structure factors are

    S_ij(k) = delta_ij + H_ij(k) = [(I - C(k))^-1]_ij,

and the number-number structure factor is S(k) = sum_ij sqrt(x_i x_j) S_ij(k)
with x_i = rho_i / rho. For one species this is 1 / (1 - rho c(k)), with
c(r) Wertheim's closed-form direct correlation function.
"""

from __future__ import annotations

from typing import Any

import numpy as np
import pint

from .._unit_registry import get_ureg
from ..analysis.structure_factor import StructureFactor, number_number_structure_factor

__all__ = ["percus_yevick_structure_factor", "mixture_structure_factor"]


def percus_yevick_structure_factor(result: Any) -> StructureFactor:
    """The partial structure factors of a ``PercusYevickResult`` on its wavenumber grid.

    Parameters
    ----------
    result : PercusYevickResult
        A solved mixture; its ``H``, ``densities`` and ``wavenumber`` are used.

    Returns
    -------
    StructureFactor
        ``k`` is the result's wavenumber grid, ``S_ab`` = delta_ab + H_ab(k),
        ``S`` the number-number structure factor, ``number_fractions`` the
        densities over their sum.
    """
    H = np.asarray(result.H)
    densities = np.asarray(result.densities.to("1/meter**3").magnitude, dtype=float)
    total = float(densities.sum())
    if not total > 0.0:
        raise ValueError("the mixture has no particles: every density is zero.")
    fractions = densities / total
    partial = H + np.eye(H.shape[0])[:, :, np.newaxis]
    return StructureFactor(
        k=result.wavenumber,
        S_ab=partial,
        S=number_number_structure_factor(partial, fractions),
        number_fractions=fractions,
        source="percus-yevick",
    )


def _packing_fraction(densities: Any, radii: Any) -> float:
    """sum n_i 4/3 pi R_i^3, or NaN when the arrays do not match (the solver then names the fault)."""
    try:
        n = np.asarray(densities.to("1/meter**3").magnitude, dtype=np.float64).ravel()
        r = np.asarray(radii.to("meter").magnitude, dtype=np.float64).ravel()
    except Exception:  # the solver names what is wrong with the arguments
        return 0.0
    if n.shape != r.shape:
        return 0.0
    with np.errstate(all="ignore"):
        return float(np.sum(n * 4.1887902047863905 * r**3))


def mixture_structure_factor(densities: pint.Quantity, radii: pint.Quantity, k: pint.Quantity) -> StructureFactor:
    """Percus-Yevick partial structure factors of a mixture at chosen wavenumbers.

    Parameters
    ----------
    densities : pint.Quantity, shape (n_species,)
        Number densities, convertible to inverse cubic meters.
    radii : pint.Quantity, shape (n_species,)
        Radii, convertible to meters.
    k : pint.Quantity, shape (m,)
        Wavenumbers, convertible to inverse meters: non-negative, in any order,
        repeats allowed.

    Returns
    -------
    StructureFactor
        On the wavenumbers as given.

    Notes
    -----
    The closed-form reciprocal-space solution needs no inverse transform, so
    the solver is asked for h(r) at the single distance 0 only.
    """
    from .solver import PercusYevickSolver

    ureg = get_ureg()
    values = np.asarray(k.to("1/meter").magnitude, dtype=np.float64)
    if values.ndim != 1:
        raise ValueError("Expected a one dimensional quantity array.")
    # The solver wants a strictly increasing grid; answer in the caller's order.
    grid, inverse = np.unique(values, return_inverse=True)
    if grid.size == 1:
        # A grid of one point cannot be integrated; a second point beyond it
        # changes nothing at the first.
        grid = np.array([grid[0], grid[0] + 1.0 if grid[0] == 0.0 else 2.0 * grid[0]])
    # The solver computes past a packing fraction of 1 as its recipe says;
    # no such mixture exists, and its S(k) would look plausible.
    fraction = _packing_fraction(densities, radii)
    if np.isfinite(fraction) and fraction >= 1.0:
        raise ValueError("the packing fraction must be below 1.")
    solver = PercusYevickSolver(densities, radii, wavenumber=grid / ureg.meter)
    result = solver.compute(np.zeros(1) * ureg.meter)
    on_grid = percus_yevick_structure_factor(result)
    return StructureFactor(
        k=values / ureg.meter,
        S_ab=on_grid.S_ab[:, :, inverse],
        S=on_grid.S[inverse],
        number_fractions=on_grid.number_fractions,
        source="percus-yevick",
    )
