"""Absolute I(q) of hard spheres with a continuous radius distribution.

The exact intensity of the mixture splits into the spheres' own scattering and
their interference,

    I(q) = <n F(q)^2> + sum_ij sqrt(n_i n_j) F_i(q) F_j(q) (S_ij(q) - delta_ij).

By default both are averages over the continuous distribution, taken together
with the trapezoid rule in ln R: Baxter's factor of the Percus-Yevick mixture
is the identity minus a matrix of rank two, so the whole sum costs one 2 x 2
determinant per q and sums over the nodes (``_low_rank_intensity``), and the
node count is chosen for a relative accuracy of about 1e-10 at every q. This
is the exact polydisperse Percus-Yevick limit.

With an explicit number of classes the interference comes instead from the
Percus-Yevick partial structure factors of that many Gauss quadrature classes
of the distribution (the matrix solution of the discrete mixture), and only
the spheres' own scattering from the trapezoid rule. Its own part oscillates in
R with period pi / q under the weight R^6 p(R), which a Gauss rule of n classes
resolves with only about sqrt(n) nodes across a wide distribution; the
interference is small where the Gauss rule stops resolving the oscillation
(a few percent of I beyond q <R> ~ 5), and :func:`quadrature_classes` gives a
class count for which the whole I(q) stays within ``TARGET_RELATIVE_ERROR`` of
its converged value.
"""

from __future__ import annotations

import math

import numpy as np
import pint

from .._unit_registry import get_ureg
from ._low_rank_intensity import continuous_intensity
from .scattering import form_factor_intensity, scattering_intensity, sphere_form_factor
from .size_distribution import lognormal_distribution, schulz_distribution

__all__ = ["TARGET_RELATIVE_ERROR", "polydisperse_scattering_intensity", "quadrature_classes"]

# The accuracy the Gauss class count is chosen for, relative to I(q) at every q.
TARGET_RELATIVE_ERROR = 1e-3
# Beyond this the Gauss classes cost more than the time a fit can spend per
# call. Past the cap the largest q of a wide distribution is less accurate
# than the target.
MAXIMUM_CLASSES = 64
# The log-normal moment of order 2n grows like exp(n (2n - 1) s^2): past this
# exponent its Gauss rule no longer holds even the sixth moment in doubles.
_LOGNORMAL_MOMENT_EXPONENT = 400.0
_MAKERS = {"schulz": schulz_distribution, "lognormal": lognormal_distribution}
_SPHERE_VOLUME = 4.1887902047863905


def _weighted_spread(kind: str, width: float) -> float:
    """std(R) / <R> under the weight R^6 p(R), where the intensity lives."""
    if kind == "schulz":
        return width * math.sqrt(1.0 + 6.0 * width * width)
    return width * (1.0 + width * width) ** 6


def quadrature_classes(kind: str, relative_width: float, largest_q_mean_radius: float) -> int:
    """Number of Gauss classes for the interference part of I(q) up to q <R> = ``largest_q_mean_radius``.

    The rule n = 3 + (3 y + y^2)(1 + 3 w), y = q_max std_6(R), w the relative
    width and std_6 the spread under the weight R^6 p(R), was fitted to the
    class counts that bring the maximum relative error of I(q) below a third of
    ``TARGET_RELATIVE_ERROR`` for widths 0.02-0.5 and q <R> up to 40 at volume
    fraction 0.4; it is capped at ``MAXIMUM_CLASSES``, and for the log-normal
    distribution where its Gauss rule loses the moments it is built on.
    """
    if kind not in _MAKERS:
        raise ValueError("kind must be 'schulz' or 'lognormal'.")
    if relative_width == 0.0:
        return 1
    y = largest_q_mean_radius * _weighted_spread(kind, relative_width)
    count = 3 + (3.0 * y + y * y) * (1.0 + 3.0 * relative_width)
    cap = MAXIMUM_CLASSES
    if kind == "lognormal":
        s2 = math.log1p(relative_width * relative_width)
        cap = min(cap, int((1.0 + math.sqrt(1.0 + 8.0 * _LOGNORMAL_MOMENT_EXPONENT / s2)) / 4.0))
    return int(min(math.ceil(count), cap))


def _log_weight(kind: str, width: float, u: np.ndarray) -> np.ndarray:
    """ln of the number density of u = ln(R / <R>), up to a constant.

    The continuous route has its own, rounded more carefully for narrow Schulz
    distributions; this one stays as it was so that an explicit class count
    gives the same bits as before.
    """
    if kind == "schulz":
        shape = 1.0 / (width * width)
        return shape * (u - np.exp(u))
    s2 = math.log1p(width * width)
    return -0.5 * (u + 0.5 * s2) ** 2 / s2


def _self_term(kind: str, mean: float, width: float, volume_fraction: float, contrast: float, q: np.ndarray):
    """<n F^2> in 1/m: trapezoid rule in u = ln(R / <R>) for mean, contrast and q in SI."""
    s = math.sqrt(math.log1p(width * width))
    # Where R^6 p(R) is more than e^-36 of its peak (the rest is below rounding).
    coarse = np.linspace(-60.0 * s - 2.0, 60.0 * s + 2.0, 24001)
    weight = _log_weight(kind, width, coarse) + 6.0 * coarse
    inside = coarse[weight > weight.max() - 36.0]
    low, high = float(inside[0]), float(inside[-1])
    # The aliasing error of the rule for exp(i w u) times a bump of width s is
    # about exp(-(2 pi / h - w) s); w = 2 q R reaches its largest at the top.
    highest_frequency = 2.0 * float(q.max(initial=0.0)) * mean * math.exp(high)
    step = 2.0 * math.pi / (highest_frequency + 40.0 / s)
    u = np.linspace(low, high, math.ceil((high - low) / step) + 1)
    log_weight = _log_weight(kind, width, u)
    weights = np.exp(log_weight - log_weight.max())
    weights /= weights.sum()
    radius = mean * np.exp(u)
    volume = _SPHERE_VOLUME * radius**3
    amplitude = volume[:, np.newaxis] * sphere_form_factor(np.outer(radius, q))
    mean_volume = float(weights @ volume)
    return volume_fraction / mean_volume * contrast**2 * (weights @ amplitude**2)


def polydisperse_scattering_intensity(
    kind: str,
    mean_radius: pint.Quantity,
    relative_width: float,
    volume_fraction: float,
    contrast: pint.Quantity,
    q: pint.Quantity,
    classes: int | None = None,
) -> pint.Quantity:
    """I(q) of Percus-Yevick hard spheres with a Schulz or log-normal number distribution, in 1/cm.

    Parameters
    ----------
    kind : str
        ``"schulz"`` or ``"lognormal"``.
    mean_radius : pint.Quantity
        Number-mean radius <R>.
    relative_width : float
        std(R) / <R>, from 0 (one size) to 1.
    volume_fraction : float
        Total volume fraction of the spheres, in [0, 0.74).
    contrast : pint.Quantity
        Scattering-length-density difference particle minus solvent.
    q : pint.Quantity, shape (m,)
        Scattering vector magnitudes.
    classes : int, optional
        Gauss classes of the interference part (the matrix solution of the
        discrete mixture); by default none: the continuous distribution,
        interference included, through the rank-two factor.

    Returns
    -------
    pint.Quantity, shape (m,)
        Absolute intensity in inverse centimeters. At width 0 this is
        ``scattering_intensity`` of the single class; otherwise the average
        over the continuous distribution, or with ``classes`` the spheres' own
        scattering averaged over it and the interference over its Gauss
        classes (see the module notes).
    """
    if kind not in _MAKERS:
        raise ValueError("kind must be 'schulz' or 'lognormal'.")
    mean = float(mean_radius.to("meter").magnitude)
    width = float(relative_width)
    phi = float(volume_fraction)
    if not (math.isfinite(mean) and mean > 0.0):
        raise ValueError("mean_radius must be positive and finite.")
    if not (math.isfinite(width) and 0.0 <= width <= 1.0):
        raise ValueError("relative_width must be between 0 and 1.")
    if not (math.isfinite(phi) and 0.0 <= phi < 0.74):
        raise ValueError("volume_fraction must be at least 0 and below 0.74.")
    wavenumber = np.asarray(q.to("1/meter").magnitude, dtype=np.float64)
    drho = float(contrast.to("1/meter**2").magnitude)
    ureg = get_ureg()
    if width == 0.0:
        radii = np.array([mean]) * ureg.meter
        densities = np.array([phi / (_SPHERE_VOLUME * mean**3)]) / ureg.meter**3
        return scattering_intensity(densities, radii, contrast, q)
    if classes is None:
        # The messages of the matrix route, which checks the same.
        if wavenumber.ndim != 1:
            raise ValueError("q must be a one dimensional quantity array.")
        if not (np.all(np.isfinite(wavenumber)) and np.all(wavenumber >= 0.0)):
            raise ValueError("q must be non-negative and finite.")
        intensity, _ = continuous_intensity(kind, mean, width, phi, drho, wavenumber)
        return (intensity / 100.0) / ureg.centimeter
    distribution = _MAKERS[kind](mean * ureg.meter, width, classes)
    densities = distribution.densities(phi)
    interference = (
        scattering_intensity(densities, distribution.radii, contrast, q).to("1/centimeter").magnitude
        - form_factor_intensity(densities, distribution.radii, contrast, q).to("1/centimeter").magnitude
    )
    own = _self_term(kind, mean, width, phi, drho, wavenumber) / 100.0
    return (interference + own) / ureg.centimeter
