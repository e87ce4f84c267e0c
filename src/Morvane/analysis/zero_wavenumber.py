"""S(0) of a simulated box from its first shells of S(k).

A periodic box has no k = 0 vector, and the number fluctuations of
sub-volumes carry surface terms that decay only as the inverse of their
size. The first shells, from the smallest box vector on, are the closer
route: S(k) of a fluid is analytic in k^2 at small k (the direct correlation
functions are short-ranged), so a polynomial in k^2 fitted to the shells below
k_fit, weighted by their standard errors, extrapolates to k = 0; the
intercept and its error come from the weighted least-squares fit, which
takes the errors of different shells as independent. Fitted up to
k sigma = 3 (2.5), the quadratic in k^2 misses the Percus-Yevick S(0) of a
one-component fluid at packing fraction 0.30 by 2.5e-3 (7e-4) relative,
below the statistical error of a box of 10^5 spheres.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

import numpy as np

from .structure_factor import StructureFactor

__all__ = ["ZeroWavenumberEstimate", "zero_wavenumber_estimate"]


@dataclass(frozen=True)
class ZeroWavenumberEstimate:
    """S(0) and the partials S_ab(0) extrapolated from the first shells.

    Attributes
    ----------
    S, S_error : float
        The number-number S(0) and its standard error.
    S_ab, S_ab_error : numpy.ndarray, shape (n_species, n_species)
        The partials at k = 0 (NaN for a class without spheres).
    k_fit_max : float
        Shells with a mean |k| below this (1/m) were fitted.
    shells : int
        Shells fitted.
    reduced_chi_squared : float
        Of the number-number fit; near 1 when the polynomial describes the
        shells within their errors. Above 1 the errors are scaled up by its
        square root.
    """

    S: float
    S_error: float
    S_ab: np.ndarray
    S_ab_error: np.ndarray
    k_fit_max: float
    shells: int
    reduced_chi_squared: float


def _intercept(k: np.ndarray, values: np.ndarray, errors: np.ndarray, k_fit: float, terms: int):
    """The fitted value at k = 0, its error and the reduced chi-squared."""
    if not np.all(np.isfinite(values)):
        return float("nan"), float("nan"), float("nan")
    x = (k / k_fit) ** 2
    design = x[:, None] ** np.arange(terms)[None, :] / errors[:, None]
    target = values / errors
    coefficients, *_ = np.linalg.lstsq(design, target, rcond=None)
    covariance = np.linalg.inv(design.T @ design)
    residual = target - design @ coefficients
    reduced = float(residual @ residual) / (len(k) - terms)
    error = float(np.sqrt(covariance[0, 0] * max(1.0, reduced)))
    return float(coefficients[0]), error, reduced


def zero_wavenumber_estimate(structure_factor: StructureFactor, k_fit_max: Any, terms: int = 3) -> ZeroWavenumberEstimate:
    """Extrapolate S(k) and S_ab(k) of a simulation to k = 0.

    Parameters
    ----------
    structure_factor : StructureFactor
        A simulation's shells with their mean |k| and standard errors, of
        one configuration or averaged over several.
    k_fit_max : pint.Quantity
        Shells whose mean |k| lies below this inverse length are fitted;
        about 3 over the largest sphere diameter.
    terms : int, default=3
        Terms of the polynomial in k^2: 2 fits S(0) + a k^2, 3 adds b k^4.

    Returns
    -------
    ZeroWavenumberEstimate
    """
    if not hasattr(k_fit_max, "to"):
        raise TypeError("k_fit_max must be a pint.Quantity of inverse length.")
    k_fit = float(k_fit_max.to("1/meter").magnitude)
    if not (np.isfinite(k_fit) and k_fit > 0.0):
        raise ValueError("k_fit_max must be positive and finite.")
    if isinstance(terms, bool) or not isinstance(terms, (int, np.integer)) or terms < 1:
        raise ValueError("terms must be a positive integer.")
    if structure_factor.k_mean is None or structure_factor.S_error is None or structure_factor.S_ab_error is None:
        raise ValueError("the structure factor must come from a simulation, with errors.")
    k = np.asarray(structure_factor.k_mean.to("1/meter").magnitude, dtype=float)
    with np.errstate(invalid="ignore"):
        used = (k < k_fit) & np.isfinite(structure_factor.S_error) & (structure_factor.S_error > 0.0)
    shells = int(np.count_nonzero(used))
    if shells < terms + 1:
        raise ValueError("too few shells with errors below k_fit_max for the fit: raise k_fit_max or use a larger box.")
    S, S_error, reduced = _intercept(k[used], structure_factor.S[used], structure_factor.S_error[used], k_fit, terms)
    species = structure_factor.n_species
    S_ab = np.full((species, species), np.nan)
    S_ab_error = np.full((species, species), np.nan)
    for a in range(species):
        for b in range(a, species):
            value, error, _ = _intercept(
                k[used], structure_factor.S_ab[a, b, used], structure_factor.S_ab_error[a, b, used], k_fit, terms
            )
            S_ab[a, b] = S_ab[b, a] = value
            S_ab_error[a, b] = S_ab_error[b, a] = error
    return ZeroWavenumberEstimate(S, S_error, S_ab, S_ab_error, k_fit, shells, reduced)
