"""Closed forms for additive hard-sphere mixtures: contact values and the
compressibility factor Z = beta P / rho.

Every function takes the radius of each species as a pint length array and
its number density as a pint array of inverse volumes, and works with the
moments xi_k = (pi/6) sum_i rho_i sigma_i^k of the diameters sigma_i = 2 R_i.
A species of zero density drops out; its contact values are still defined.

- Percus-Yevick (PY): contact values
  g_ij = 1/(1 - xi3) + 3 xi2 d_ij / (1 - xi3)^2, with d_ij = sigma_i sigma_j / (sigma_i + sigma_j),
  and Z by the virial route (from those contact values) or the compressibility route.
- Boublik-Mansoori-Carnahan-Starling-Leland (BMCSL): the contact values
  g_ij = 1/(1 - xi3) + 3 xi2 d_ij / (1 - xi3)^2 + 2 xi2^2 d_ij^2 / (1 - xi3)^3,
  whose virial route gives the BMCSL Z; for one species they reduce to
  Carnahan-Starling (CS).
- Kolafa-Labik-Malijevsky (KLM), one species only: a correction of CS in its
  third and fourth virial terms that follows accurate simulation data more
  closely than CS over the whole fluid range.
"""

from __future__ import annotations

import math
from typing import Any

import numpy as np

__all__ = [
    "bmcsl_compressibility_factor",
    "bmcsl_contact_values",
    "carnahan_starling_compressibility_factor",
    "carnahan_starling_contact_value",
    "kolafa_labik_malijevsky_compressibility_factor",
    "kolafa_labik_malijevsky_contact_value",
    "percus_yevick_compressibility_factor",
    "percus_yevick_contact_values",
    "virial_compressibility_factor",
]


def _magnitudes(quantity: Any, unit: str, name: str) -> np.ndarray:
    if not hasattr(quantity, "to") or not hasattr(quantity, "magnitude"):
        raise TypeError(f"{name} must be a pint.Quantity (numbers without units are not accepted).")
    values = np.atleast_1d(np.asarray(quantity.to(unit).magnitude, dtype=float))
    if values.ndim != 1:
        raise ValueError(f"{name} must be one-dimensional.")
    return values


def _mixture(radii: Any, number_densities: Any) -> tuple[np.ndarray, np.ndarray]:
    """Diameters (m) and densities (1/m^3), checked."""
    diameters = 2.0 * _magnitudes(radii, "meter", "radii")
    densities = _magnitudes(number_densities, "1/meter**3", "number_densities")
    if diameters.shape != densities.shape:
        raise ValueError("radii and number_densities must have the same length.")
    if diameters.size == 0:
        raise ValueError("give at least one species.")
    if not np.all(np.isfinite(diameters)) or np.any(diameters <= 0.0):
        raise ValueError("radii must be finite and positive.")
    if not np.all(np.isfinite(densities)) or np.any(densities < 0.0):
        raise ValueError("number_densities must be finite and not negative.")
    return diameters, densities


def _moments(diameters: np.ndarray, densities: np.ndarray) -> tuple[float, float, float, float]:
    xi = [math.pi / 6.0 * float(np.sum(densities * diameters**k)) for k in range(4)]
    if not xi[3] < 1.0:
        raise ValueError("the packing fraction must be below 1.")
    return xi[0], xi[1], xi[2], xi[3]


def _reduced_diameters(diameters: np.ndarray) -> np.ndarray:
    """sigma_i sigma_j / (sigma_i + sigma_j)."""
    return np.outer(diameters, diameters) / np.add.outer(diameters, diameters)


def percus_yevick_contact_values(radii: Any, number_densities: Any) -> np.ndarray:
    """PY contact values g_ij(sigma_ij+), shape (species, species).

    The numerical PY transform converges to the midpoint of the jump at
    contact and rings next to it; these closed forms are the exact values.
    """
    diameters, densities = _mixture(radii, number_densities)
    _, _, xi2, xi3 = _moments(diameters, densities)
    return 1.0 / (1.0 - xi3) + 3.0 * xi2 * _reduced_diameters(diameters) / (1.0 - xi3) ** 2


def bmcsl_contact_values(radii: Any, number_densities: Any) -> np.ndarray:
    """BMCSL contact values g_ij(sigma_ij+), shape (species, species)."""
    diameters, densities = _mixture(radii, number_densities)
    _, _, xi2, xi3 = _moments(diameters, densities)
    reduced = _reduced_diameters(diameters)
    return 1.0 / (1.0 - xi3) + 3.0 * xi2 * reduced / (1.0 - xi3) ** 2 + 2.0 * (xi2 * reduced) ** 2 / (1.0 - xi3) ** 3


def virial_compressibility_factor(radii: Any, number_densities: Any, contact_values: Any) -> float:
    """Z = 1 + (2 pi / 3) rho sum_ij x_i x_j sigma_ij^3 g_ij(sigma_ij+) of an additive mixture.

    ``contact_values`` has shape (species, species); rho is the total number
    density and x_i the number fractions.
    """
    diameters, densities = _mixture(radii, number_densities)
    contact = np.asarray(contact_values, dtype=float)
    if contact.shape != (diameters.size, diameters.size):
        raise ValueError("contact_values must have shape (species, species).")
    contact_distances = 0.5 * np.add.outer(diameters, diameters)
    # rho x_i x_j = rho_i rho_j / rho; summed as rho_i rho_j to avoid 0/0 at zero density.
    total = float(np.sum(densities))
    if total == 0.0:
        return 1.0
    pair_sum = float(np.sum(np.outer(densities, densities) * contact_distances**3 * contact))
    return 1.0 + 2.0 * math.pi / 3.0 * pair_sum / total


def percus_yevick_compressibility_factor(radii: Any, number_densities: Any, route: str = "virial") -> float:
    """PY Z by the ``"virial"`` or the ``"compressibility"`` route.

    With n = xi0:
    virial:          Z n = xi0/(1 - xi3) + 3 xi1 xi2/(1 - xi3)^2 + 3 xi2^3/(1 - xi3)^2,
    compressibility: Z n = xi0/(1 - xi3) + 3 xi1 xi2/(1 - xi3)^2 + 3 xi2^3/(1 - xi3)^3.
    """
    diameters, densities = _mixture(radii, number_densities)
    xi0, xi1, xi2, xi3 = _moments(diameters, densities)
    if route == "virial":
        last = 3.0 * xi2**3 / (1.0 - xi3) ** 2
    elif route == "compressibility":
        last = 3.0 * xi2**3 / (1.0 - xi3) ** 3
    else:
        raise ValueError("route must be 'virial' or 'compressibility'.")
    if xi0 == 0.0:
        return 1.0
    return (xi0 / (1.0 - xi3) + 3.0 * xi1 * xi2 / (1.0 - xi3) ** 2 + last) / xi0


def bmcsl_compressibility_factor(radii: Any, number_densities: Any) -> float:
    """BMCSL Z: Z xi0 = xi0/(1 - xi3) + 3 xi1 xi2/(1 - xi3)^2 + (3 - xi3) xi2^3/(1 - xi3)^3."""
    diameters, densities = _mixture(radii, number_densities)
    xi0, xi1, xi2, xi3 = _moments(diameters, densities)
    if xi0 == 0.0:
        return 1.0
    return (xi0 / (1.0 - xi3) + 3.0 * xi1 * xi2 / (1.0 - xi3) ** 2 + (3.0 - xi3) * xi2**3 / (1.0 - xi3) ** 3) / xi0


def _volume_fraction(eta: float) -> float:
    eta = float(eta)
    if not 0.0 <= eta < 1.0:
        raise ValueError("volume_fraction must lie in [0, 1).")
    return eta


def carnahan_starling_compressibility_factor(volume_fraction: float) -> float:
    """CS Z of one species: (1 + eta + eta^2 - eta^3) / (1 - eta)^3."""
    eta = _volume_fraction(volume_fraction)
    return (1.0 + eta + eta**2 - eta**3) / (1.0 - eta) ** 3


def carnahan_starling_contact_value(volume_fraction: float) -> float:
    """CS contact value of one species: (1 - eta/2) / (1 - eta)^3."""
    eta = _volume_fraction(volume_fraction)
    return (1.0 - 0.5 * eta) / (1.0 - eta) ** 3


def kolafa_labik_malijevsky_compressibility_factor(volume_fraction: float) -> float:
    """KLM Z of one species: (1 + eta + eta^2 - (2/3)(eta^3 + eta^4)) / (1 - eta)^3.

    J. Kolafa, S. Labik and A. Malijevsky, Phys. Chem. Chem. Phys. 6, 2335
    (2004). Its series has the exact B2 and B3, B4 = 18 1/3 and B5 = 28 1/3
    (exact 18.365 and 28.225), where CS has 18 and 28.
    """
    eta = _volume_fraction(volume_fraction)
    return (1.0 + eta + eta**2 - 2.0 / 3.0 * (eta**3 + eta**4)) / (1.0 - eta) ** 3


def kolafa_labik_malijevsky_contact_value(volume_fraction: float) -> float:
    """KLM contact value of one species, (Z - 1) / (4 eta) by the virial theorem:
    (1 - eta/2 + eta^2/12 - eta^3/6) / (1 - eta)^3."""
    eta = _volume_fraction(volume_fraction)
    return (1.0 - eta / 2.0 + eta**2 / 12.0 - eta**3 / 6.0) / (1.0 - eta) ** 3
