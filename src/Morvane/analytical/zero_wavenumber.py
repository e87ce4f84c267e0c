"""The structure factors at k = 0 of an additive hard-sphere mixture from its
free energy: Percus-Yevick (compressibility route) and BMCSL.

At k = 0 the Ashcroft-Langreth partials are the fluctuations of the numbers
of spheres in a large open volume, fixed by the thermodynamics (Kirkwood and
Buff, J. Chem. Phys. 19, 774 (1951)):

    [S(0)^-1]_ab = sqrt(rho_a rho_b) d(beta mu_a)/d rho_b
                 = delta_ab + sqrt(rho_a rho_b) d^2(beta f_ex)/(d rho_a d rho_b),

with f_ex the excess free energy per volume. Both theories write it through
the moments xi_m = (pi/6) sum_a rho_a sigma_a^m of the diameters sigma_a as

    beta f_ex = (6/pi) [xi0 A(xi3) + xi1 xi2 B(xi3) + xi2^3 C(xi3)],

A = -ln(1 - x), B = 3/(1 - x), and
- Percus-Yevick, compressibility route (Lebowitz, Phys. Rev. 133, A895 (1964);
  the free energy of scaled-particle theory): C = 3 / (2 (1 - x)^2);
- BMCSL (Mansoori, Carnahan, Starling and Leland, J. Chem. Phys. 54, 1523
  (1971)): C = ln(1 - x) / x^2 + 1 / (x (1 - x)^2) = sum_m (m + 2 - 1/(m + 2)) x^m.

Since d xi_m / d rho_a = (pi/6) sigma_a^m, the Hessian in the densities is
(pi/6) sum_mn Phi_mn sigma_a^m sigma_b^n with Phi_mn the second derivatives in
the moments. For one species the results are the closed forms
(1 - eta)^4 / (1 + 2 eta)^2 (PY) and (1 - eta)^4 / (1 + 4 eta + 4 eta^2 - 4 eta^3 + eta^4)
(Carnahan-Starling).
"""

from __future__ import annotations

import math
from typing import Any

import numpy as np

from .equation_of_state import _mixture, _moments

__all__ = ["THEORIES", "zero_wavenumber_structure_factor"]

THEORIES = ("percus-yevick", "bmcsl")

# Below this packing fraction the BMCSL C(x) and its derivatives come from
# their power series: the closed forms lose digits to cancellation there.
_SERIES_BELOW = 0.1
_SERIES_TERMS = 60


def _bmcsl_c(x: float) -> tuple[float, float, float]:
    """C, C' and C'' of BMCSL."""
    if x < _SERIES_BELOW:
        m = np.arange(_SERIES_TERMS, dtype=float)
        coefficients = m + 2.0 - 1.0 / (m + 2.0)
        value = float(np.sum(coefficients * x**m))
        first = float(np.sum(m * coefficients * x ** np.maximum(m - 1.0, 0.0)))
        second = float(np.sum(m * (m - 1.0) * coefficients * x ** np.maximum(m - 2.0, 0.0)))
        return value, first, second
    d = 1.0 - x
    log = math.log(d)
    value = log / x**2 + 1.0 / (x * d**2)
    first = -1.0 / (x**2 * d) - 2.0 * log / x**3 - 1.0 / (x**2 * d**2) + 2.0 / (x * d**3)
    second = (
        4.0 / (x**3 * d)
        - 1.0 / (x**2 * d**2)
        + 6.0 * log / x**4
        + 2.0 / (x**3 * d**2)
        - 4.0 / (x**2 * d**3)
        + 6.0 / (x * d**4)
    )
    return value, first, second


def _moment_hessian(xi: tuple[float, float, float, float], theory: str) -> np.ndarray:
    """Phi_mn, the second derivatives of the reduced free energy in xi0..xi3."""
    xi0, xi1, xi2, x = xi
    d = 1.0 - x
    a1, a2 = 1.0 / d, 1.0 / d**2
    b, b1, b2 = 3.0 / d, 3.0 / d**2, 6.0 / d**3
    if theory == "percus-yevick":
        c, c1, c2 = 1.5 / d**2, 3.0 / d**3, 9.0 / d**4
    else:
        c, c1, c2 = _bmcsl_c(x)
    phi = np.zeros((4, 4))
    phi[0, 3] = phi[3, 0] = a1
    phi[1, 2] = phi[2, 1] = b
    phi[1, 3] = phi[3, 1] = xi2 * b1
    phi[2, 2] = 6.0 * xi2 * c
    phi[2, 3] = phi[3, 2] = xi1 * b1 + 3.0 * xi2**2 * c1
    phi[3, 3] = xi0 * a2 + xi1 * xi2 * b2 + xi2**3 * c2
    return phi


def zero_wavenumber_structure_factor(radii: Any, number_densities: Any, theory: str) -> tuple[np.ndarray, float]:
    """S_ab(0) and the number-number S(0) of a hard-sphere mixture.

    Parameters
    ----------
    radii : pint.Quantity
        The radius of each species, a length array.
    number_densities : pint.Quantity
        The number density of each species, inverse volumes; a species of
        zero density drops out of S(0) and has S_aa(0) = 1.
    theory : {"percus-yevick", "bmcsl"}
        Percus-Yevick by the compressibility route (what the PY structure
        factor tends to at small k), or BMCSL.

    Returns
    -------
    tuple of numpy.ndarray and float
        The partials S_ab(0) in the Ashcroft-Langreth normalisation, shape
        (species, species), and S(0) = sum_ab sqrt(x_a x_b) S_ab(0).
    """
    if theory not in THEORIES:
        raise ValueError("theory must be 'percus-yevick' or 'bmcsl'.")
    diameters, densities = _mixture(radii, number_densities)
    xi = _moments(diameters, densities)
    if not np.sum(densities) > 0.0:
        raise ValueError("number_densities must not all be zero.")
    # In units of the largest diameter, so that the powers stay near 1.
    scale = float(diameters.max())
    reduced = diameters / scale
    reduced_xi = (xi[0] * scale**3, xi[1] * scale**2, xi[2] * scale, xi[3])
    powers = reduced[:, None] ** np.arange(4)[None, :]
    hessian = math.pi / 6.0 * powers @ _moment_hessian(reduced_xi, theory) @ powers.T
    reduced_densities = densities * scale**3
    roots = np.sqrt(reduced_densities)
    inverse = np.eye(len(densities)) + np.outer(roots, roots) * hessian
    partial = np.linalg.inv(inverse)
    fractions = densities / np.sum(densities)
    return partial, float(np.sqrt(fractions) @ partial @ np.sqrt(fractions))
