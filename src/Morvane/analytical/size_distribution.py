"""Continuous radius distributions turned into a few size classes.

A number distribution of radii is replaced by n classes whose radii and number
fractions are the nodes and weights of the n-point Gauss quadrature of that
distribution: every average of a polynomial in R of degree below 2n (all the
moments the Percus-Yevick solution is built from, for n >= 2) is reproduced
exactly, and smooth averages such as I(q) and S(k) converge quickly as n
grows.

- Schulz (Gamma) distribution, p(R) ~ R^(z) exp(-(z + 1) R / <R>), with
  relative width p = std(R) / <R> = 1 / sqrt(z + 1): generalised Gauss-Laguerre.
- Log-normal distribution of the given mean and relative width: the Gauss rule
  in R itself (not in ln R, which would miss even the mean), with the
  recurrence of its orthogonal polynomials found by the Lanczos procedure on a
  fine trapezoid discretisation of the distribution in ln R.

Nodes and weights come from the eigenvalues of the Jacobi matrix of the
orthogonal polynomials (Golub-Welsch).
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Any

import numpy as np
import pint

from .._unit_registry import get_ureg

__all__ = ["SizeDistribution", "schulz_distribution", "lognormal_distribution", "parse_size_distribution"]


@dataclass(frozen=True, eq=False)
class SizeDistribution:
    """Size classes standing for a continuous radius distribution.

    Attributes
    ----------
    radii : pint.Quantity, shape (n,)
        Class radii, ascending.
    number_fractions : numpy.ndarray, shape (n,)
        Number fractions of the classes, summing to 1.
    kind : str
        ``"schulz"`` or ``"lognormal"``.
    mean_radius : pint.Quantity
        The distribution's number-mean radius.
    relative_width : float
        Its standard deviation over its mean.
    """

    radii: pint.Quantity
    number_fractions: np.ndarray
    kind: str
    mean_radius: pint.Quantity
    relative_width: float

    def densities(self, volume_fraction: float) -> pint.Quantity:
        """Number densities of the classes at a total volume fraction."""
        radius = np.asarray(self.radii.to("meter").magnitude)
        mean_volume = float(np.sum(self.number_fractions * 4.1887902047863905 * radius**3))
        return self.number_fractions * (float(volume_fraction) / mean_volume) / get_ureg().meter ** 3

    def domain(self, size: pint.Quantity, volume_fraction: float, **options: Any) -> Any:
        """A ``PercusYevickDomain`` of the classes in a cube of side ``size``."""
        from .domain import PercusYevickDomain

        return PercusYevickDomain(size, self.radii, float(volume_fraction), self.number_fractions, **options)

    def radius_sampler(self) -> Any:
        """A ``DiscreteRadiusSampler`` drawing class i with its number fraction."""
        from ..monte_carlo import DiscreteRadiusSampler

        return DiscreteRadiusSampler(self.radii, self.number_fractions)


def _gauss_from_jacobi(diagonal: np.ndarray, off_diagonal: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    matrix = np.diag(diagonal) + np.diag(off_diagonal, 1) + np.diag(off_diagonal, -1)
    nodes, vectors = np.linalg.eigh(matrix)
    weights = vectors[0, :] ** 2
    return nodes, weights / weights.sum()


def _lanczos_gauss(points: np.ndarray, masses: np.ndarray, classes: int) -> tuple[np.ndarray, np.ndarray]:
    """n-point Gauss rule of a discrete measure (points, masses) with many more points than n.

    Lanczos with full reorthogonalisation: stable where the moment route is not.
    """
    basis = np.zeros((classes, points.size))
    diagonal = np.zeros(classes)
    off_diagonal = np.zeros(max(classes - 1, 0))
    q = np.ones_like(points) / math.sqrt(masses.sum())
    for j in range(classes):
        basis[j] = q
        v = points * q
        diagonal[j] = np.sum(masses * q * v)
        for _ in range(2):
            v = v - basis[: j + 1].T @ (basis[: j + 1] @ (masses * v))
        if j + 1 < classes:
            off_diagonal[j] = math.sqrt(np.sum(masses * v * v))
            q = v / off_diagonal[j]
    return _gauss_from_jacobi(diagonal, off_diagonal)


# Gauss rules of more classes than this lose their smallest weights to
# rounding, and the polydisperse solvers gain nothing from them.
MAXIMUM_CLASSES = 256


# Narrower widths put the classes closer than doubles resolve; wider ones
# put most of the number in radii the quadratures cannot reach.
RELATIVE_WIDTH_RANGE = (1e-6, 10.0)


def _checked(mean_radius: pint.Quantity, relative_width: float, classes: int) -> tuple[float, float, int]:
    if not isinstance(mean_radius, pint.Quantity):
        raise TypeError("mean_radius must be a pint.Quantity (numbers without units are not accepted).")
    mean = float(mean_radius.to("meter").magnitude)
    width = float(relative_width)
    if isinstance(classes, bool) or not isinstance(classes, (int, np.integer)):
        raise TypeError("classes must be an integer.")
    if not (math.isfinite(mean) and mean > 0.0):
        raise ValueError("mean_radius must be positive and finite.")
    if not (math.isfinite(width) and width > 0.0):
        raise ValueError("relative_width must be positive and finite.")
    lowest, highest = RELATIVE_WIDTH_RANGE
    if not lowest <= width <= highest:
        raise ValueError(f"relative_width must lie between {lowest:g} and {highest:g}.")
    if classes < 1:
        raise ValueError("classes must be at least 1.")
    if classes > MAXIMUM_CLASSES:
        raise ValueError(f"classes must be at most {MAXIMUM_CLASSES}.")
    return mean, width, int(classes)


def _distribution(kind: str, radii_m: np.ndarray, fractions: np.ndarray, mean: float, width: float):
    ureg = get_ureg()
    keep = fractions > 0.0
    # Weights of far nodes underflow to zero for large n; such a class would
    # hold no particle.
    radii_kept = radii_m[keep]
    kept = fractions[keep] / fractions[keep].sum() if np.any(keep) else fractions[keep]
    # A rule that broke down (classes lost to rounding where they carry
    # weight, nodes that are no distinct positive radii) no longer gives the
    # distribution's mean and variance: it would silently describe another
    # mixture.
    with np.errstate(all="ignore"):
        moments = [np.sum(kept * radii_kept) / mean]
        if radii_m.size > 1:  # one node gives the mean only
            moments.append(np.sum(kept * radii_kept**2) / (mean * mean * (1.0 + width * width)))
    sound = (
        radii_kept.size > 0
        and np.all(np.isfinite(radii_kept))
        and np.all(radii_kept > 0.0)
        and np.all(np.diff(radii_kept) > 0.0)
        and all(abs(m - 1.0) < 1e-6 for m in moments)
    )
    if not sound:
        raise ValueError(
            f"the Gauss quadrature of this {kind} distribution breaks down at {radii_m.size} classes; "
            "ask for fewer classes or a narrower width."
        )
    return SizeDistribution(
        radii=radii_kept * ureg.meter,
        number_fractions=kept,
        kind=kind,
        mean_radius=mean * ureg.meter,
        relative_width=width,
    )


def schulz_distribution(mean_radius: pint.Quantity, relative_width: float, classes: int) -> SizeDistribution:
    """Gauss quadrature classes of a Schulz (Gamma) number distribution.

    Parameters
    ----------
    mean_radius : pint.Quantity
        Number-mean radius <R>.
    relative_width : float
        std(R) / <R>; the Gamma shape is 1 / relative_width**2.
    classes : int
        Number of classes n.

    Returns
    -------
    SizeDistribution
        Radii theta x_i and fractions w_i of the n-point generalised
        Gauss-Laguerre rule with alpha = shape - 1, theta = <R> / shape.
    """
    mean, width, n = _checked(mean_radius, relative_width, classes)
    shape = 1.0 / width**2
    alpha = shape - 1.0
    i = np.arange(n, dtype=np.float64)
    diagonal = 2.0 * i + alpha + 1.0
    off_diagonal = np.sqrt((i[1:]) * (i[1:] + alpha))
    with np.errstate(all="ignore"):
        try:
            nodes, weights = _gauss_from_jacobi(diagonal, off_diagonal)
        except (np.linalg.LinAlgError, ValueError):
            nodes, weights = np.full(n, np.nan), np.full(n, np.nan)
    return _distribution("schulz", nodes * (mean / shape), weights, mean, width)


def lognormal_distribution(mean_radius: pint.Quantity, relative_width: float, classes: int) -> SizeDistribution:
    """Gauss quadrature classes of a log-normal number distribution.

    Parameters
    ----------
    mean_radius : pint.Quantity
        Number-mean radius <R> (not the median).
    relative_width : float
        std(R) / <R>; ln R has standard deviation s = sqrt(ln(1 + width**2)).
    classes : int
        Number of classes n.

    Returns
    -------
    SizeDistribution
        Radii and fractions of the n-point Gauss rule of the log-normal
        distribution in R: the averages of every polynomial in R of degree
        below 2n are those of the distribution.
    """
    mean, width, n = _checked(mean_radius, relative_width, classes)
    s = math.sqrt(math.log1p(width**2))
    # The fine measure is the trapezoid rule in t = (ln R - mu) / s, whose
    # error for these entire integrands falls like exp(-2 pi^2 / h^2); its
    # range reaches ten standard deviations past the peak of R**(2n) p(R),
    # and its masses come from the closed-form density, exact to rounding
    # also in the tails (eigenvector-based masses have an absolute noise
    # floor there that the large radii would magnify).
    step = 0.1
    t = np.arange(-12.0, 2.0 * n * s + 12.0 + step, step)
    masses = step * np.exp(-0.5 * t * t) / math.sqrt(2.0 * math.pi)
    # Points whose mass underflows carry nothing, but their growing powers
    # would overflow the recurrence's vectors into inf * 0.
    t, masses = t[masses > 0.0], masses[masses > 0.0]
    # Radii in units of the mean keep the numbers near 1.
    with np.errstate(all="ignore"):
        try:
            nodes, weights = _lanczos_gauss(np.exp(s * t - 0.5 * s * s), masses, n)
        except (np.linalg.LinAlgError, ValueError):
            nodes, weights = np.full(n, np.nan), np.full(n, np.nan)
    return _distribution("lognormal", nodes * mean, weights, mean, width)


def parse_size_distribution(text: str, length_unit: str = "micrometer") -> SizeDistribution:
    """``KIND:MEAN:WIDTH:N`` (e.g. ``schulz:1.0:0.1:8`` or ``schulz:50nm:0.1:6``).

    A MEAN without a unit is in ``length_unit``.
    """
    import pint

    parts = text.split(":")
    makers = {"schulz": schulz_distribution, "lognormal": lognormal_distribution}
    usage = "a size distribution is KIND:MEAN:WIDTH:N with KIND schulz or lognormal."
    if len(parts) != 4 or parts[0].strip().lower() not in makers:
        raise ValueError(usage)
    try:
        width, classes = float(parts[2]), int(parts[3])
    except ValueError:
        raise ValueError(usage) from None
    ureg = get_ureg()
    try:
        mean = float(parts[1]) * ureg(length_unit).units
    except ValueError:
        try:
            mean = ureg.Quantity(parts[1].strip())
        except Exception:
            raise ValueError(f"the mean radius {parts[1]!r} is not a length.") from None
        if not isinstance(mean, pint.Quantity) or not mean.check("[length]"):
            raise ValueError(f"the mean radius {parts[1]!r} is not a length.")
    return makers[parts[0].strip().lower()](mean, width, classes)
