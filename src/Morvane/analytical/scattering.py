"""Small-angle scattering intensity of a mixture of homogeneous hard spheres.

For classes i of number density n_i, radius R_i, volume V_i and
scattering-length-density contrast drho_i against the solvent, the
absolute intensity per unit volume is the exact multicomponent sum

    I(q) = sum_ij sqrt(n_i n_j) F_i(q) F_j(q) S_ij(q),
    F_i(q) = drho_i V_i 3 (sin(q R_i) - q R_i cos(q R_i)) / (q R_i)^3,

with S_ij the Ashcroft-Langreth partial structure factors of the
Percus-Yevick mixture or of its rational-function approximation (no
decoupling approximation). With S_ij = delta_ij it
reduces to the form-factor intensity sum_i n_i F_i(q)^2.
"""

from __future__ import annotations

import numpy as np
import pint

from .._unit_registry import get_ureg

__all__ = ["scattering_intensity", "form_factor_intensity", "sphere_form_factor", "partial_structure_intensity"]


def sphere_form_factor(x: np.ndarray) -> np.ndarray:
    """3 (sin x - x cos x) / x^3, the normalised amplitude of a sphere (1 at x = 0)."""
    x = np.asarray(x, dtype=np.float64)
    out = np.empty_like(x)
    # The closed form cancels badly for small x; the series is exact there
    # to rounding (its next term is below 1e-19 at the switch).
    small = np.abs(x) < 0.05
    xs = x[small] ** 2
    out[small] = 1.0 + xs * (-1.0 / 10.0 + xs * (1.0 / 280.0 + xs * (-1.0 / 15120.0 + xs * (1.0 / 1330560.0))))
    xl = x[~small]
    out[~small] = 3.0 * (np.sin(xl) - xl * np.cos(xl)) / xl**3
    return out


def _per_class(quantity: pint.Quantity, unit: str, count: int, name: str) -> np.ndarray:
    values = np.asarray(quantity.to(unit).magnitude, dtype=np.float64)
    if values.ndim == 0:
        values = np.full(count, float(values))
    if values.shape != (count,):
        raise ValueError(f"{name} must be one value or one value per class.")
    return values


def _amplitudes(densities, radii, contrasts, q):
    radius = np.asarray(radii.to("meter").magnitude, dtype=np.float64)
    if radius.ndim != 1 or radius.size == 0:
        raise ValueError("radii must be a one dimensional quantity array.")
    n = _per_class(densities, "1/meter**3", radius.size, "densities")
    drho = _per_class(contrasts, "1/meter**2", radius.size, "contrasts")
    wavenumber = np.asarray(q.to("1/meter").magnitude, dtype=np.float64)
    if wavenumber.ndim != 1:
        raise ValueError("q must be a one dimensional quantity array.")
    if not (np.all(np.isfinite(radius)) and np.all(radius > 0.0)):
        raise ValueError("radii must be positive and finite.")
    if not (np.all(np.isfinite(n)) and np.all(n >= 0.0)):
        raise ValueError("densities must be non-negative and finite.")
    if not np.all(np.isfinite(drho)):
        raise ValueError("contrasts must be finite.")
    if not (np.all(np.isfinite(wavenumber)) and np.all(wavenumber >= 0.0)):
        raise ValueError("q must be non-negative and finite.")
    volume = 4.1887902047863905 * radius**3
    # F_i(q) in meters: contrast (1/m^2) times volume (m^3) times the shape factor.
    amplitude = (drho * volume)[:, np.newaxis] * sphere_form_factor(np.outer(radius, wavenumber))
    return n, amplitude, wavenumber


def _per_centimeter(intensity_per_meter: np.ndarray) -> pint.Quantity:
    ureg = get_ureg()
    return (intensity_per_meter / ureg.meter).to("1/centimeter")


def form_factor_intensity(
    densities: pint.Quantity, radii: pint.Quantity, contrasts: pint.Quantity, q: pint.Quantity
) -> pint.Quantity:
    """I(q) of the mixture without interactions (all S_ij = delta_ij), in 1/cm.

    Parameters
    ----------
    densities : pint.Quantity, shape (n_species,)
        Number densities, convertible to inverse cubic meters.
    radii : pint.Quantity, shape (n_species,)
        Sphere radii, convertible to meters.
    contrasts : pint.Quantity, scalar or shape (n_species,)
        Scattering-length-density difference particle minus solvent, an
        inverse area (for example ``1e-6 / ureg.angstrom**2``).
    q : pint.Quantity, shape (m,)
        Scattering vector magnitudes, an inverse length (1/Å, 1/nm, ...).

    Returns
    -------
    pint.Quantity, shape (m,)
        Absolute intensity in inverse centimeters.
    """
    n, amplitude, _ = _amplitudes(densities, radii, contrasts, q)
    return _per_centimeter(np.einsum("i,iq->q", n, amplitude**2))


def scattering_intensity(
    densities: pint.Quantity,
    radii: pint.Quantity,
    contrasts: pint.Quantity,
    q: pint.Quantity,
    model: str = "percus-yevick",
) -> pint.Quantity:
    """I(q) of the hard-sphere mixture with its Percus-Yevick partial structure factors, in 1/cm.

    Parameters
    ----------
    densities, radii, contrasts, q
        As for :func:`form_factor_intensity`.
    model : {"percus-yevick", "rational-function"}, default "percus-yevick"
        The theory of the partial structure factors: Percus-Yevick, or the
        rational-function approximation with BMCSL contact values and
        compressibility (:class:`RationalFunctionApproximation`).

    Returns
    -------
    pint.Quantity, shape (m,)
        Absolute intensity sum_ij sqrt(n_i n_j) F_i F_j S_ij(q) in inverse
        centimeters.
    """
    from .rational_function import RationalFunctionApproximation
    from .structure_factor import mixture_structure_factor

    if model not in ("percus-yevick", "rational-function"):
        raise ValueError("model must be 'percus-yevick' or 'rational-function'.")
    n, amplitude, wavenumber = _amplitudes(densities, radii, contrasts, q)
    ureg = get_ureg()
    if model == "percus-yevick":
        structure = mixture_structure_factor(n / ureg.meter**3, radii, wavenumber / ureg.meter)
    else:
        structure = RationalFunctionApproximation(n / ureg.meter**3, radii).structure_factor(wavenumber / ureg.meter)
    weights = np.sqrt(np.outer(n, n))
    return _per_centimeter(np.einsum("ij,iq,jq,ijq->q", weights, amplitude, amplitude, structure.S_ab))


def partial_structure_intensity(
    densities: pint.Quantity,
    radii: pint.Quantity,
    contrasts: pint.Quantity,
    q: pint.Quantity,
    S_ab: np.ndarray,
    S_ab_error: np.ndarray | None = None,
) -> tuple[pint.Quantity, pint.Quantity | None]:
    """I(q) of the mixture from given partial structure factors (a simulation's), in 1/cm.

    Parameters
    ----------
    densities, radii, contrasts, q
        As for :func:`form_factor_intensity`.
    S_ab : numpy.ndarray, shape (n_species, n_species, m)
        Ashcroft-Langreth partial structure factors at ``q``, symmetric in a, b.
    S_ab_error : numpy.ndarray, optional
        Their standard errors, taken as independent for a <= b.

    Returns
    -------
    (pint.Quantity, pint.Quantity or None)
        sum_ab sqrt(n_a n_b) F_a F_b S_ab(q) and, with errors given, its
        standard error: each pair a < b enters twice with one error.
    """
    n, amplitude, wavenumber = _amplitudes(densities, radii, contrasts, q)
    structure = np.asarray(S_ab, dtype=np.float64)
    if structure.shape != (n.size, n.size, wavenumber.size):
        raise ValueError("S_ab must have the shape (classes, classes, q points).")
    terms = np.sqrt(np.outer(n, n))[:, :, np.newaxis] * amplitude[:, np.newaxis, :] * amplitude[np.newaxis, :, :]
    intensity = _per_centimeter(np.einsum("ijq,ijq->q", terms, structure))
    if S_ab_error is None:
        return intensity, None
    error = np.asarray(S_ab_error, dtype=np.float64)
    if error.shape != structure.shape:
        raise ValueError("S_ab_error must have the shape of S_ab.")
    upper = np.triu(np.ones((n.size, n.size)))[:, :, np.newaxis] * (2.0 - np.eye(n.size)[:, :, np.newaxis])
    return intensity, _per_centimeter(np.sqrt(np.einsum("ijq->q", (upper * terms * error) ** 2)))
