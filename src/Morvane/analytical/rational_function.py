"""Pair correlations of hard-sphere mixtures in closed form: the exact
Percus-Yevick g_ij(r) and the rational-function approximation (RFA).

Both come from one Laplace-space form of r g_ij(r) (see ``_laplace_mixture``)
with a free length alpha. alpha = 0 is the exact Percus-Yevick solution of the
mixture (Lebowitz, Phys. Rev. 133, A895 (1964)); the RFA of Yuste, Santos and
Lopez de Haro (J. Chem. Phys. 108, 3683 (1998)) takes the contact values of a
chosen equation of state and fixes alpha so that the isothermal
compressibility is that of the same equation of state. Unlike the numerical
inversion of ``PercusYevickSolver``, g(r) here is exact at and next to
contact: no ringing, and g_ij(sigma_ij+) is the contact value itself.

Equations of state:

- ``"bmcsl"`` (default): Boublik-Mansoori-Carnahan-Starling-Leland. For
  mixtures it is the standard of accuracy among closed forms at the packing
  fractions of a fluid (Z within about 1% of simulations up to 0.5 for
  moderate size ratios), has closed-form contact values for every pair and a
  closed-form compressibility, and reduces to Carnahan-Starling for one species.
- ``"percus-yevick"``: alpha = 0, the exact PY solution.
- ``"klm"``: Kolafa-Labik-Malijevsky, one species only.
"""

from __future__ import annotations

import itertools
import math
from typing import Any

import numpy as np
import pint

from .._unit_registry import get_ureg
from ..analysis.structure_factor import StructureFactor, number_number_structure_factor
from . import equation_of_state as eos
from ._laplace_mixture import LaplaceMixture

__all__ = ["RationalFunctionApproximation", "percus_yevick_pair_correlation"]

_EQUATIONS_OF_STATE = ("bmcsl", "percus-yevick", "klm")
# Gauss-Legendre nodes per piece of a shell average.
_SHELL_NODES = 24


def _one_dimensional(quantity: Any, unit: str, name: str) -> np.ndarray:
    if not hasattr(quantity, "to"):
        raise TypeError(f"{name} must be a pint.Quantity (numbers without units are not accepted).")
    values = np.asarray(quantity.to(unit).magnitude, dtype=np.float64)
    if values.ndim != 1:
        raise ValueError(f"{name} must be a one dimensional quantity array.")
    return values


def _bmcsl_inverse_compressibility(xi: tuple[float, float, float, float]) -> float:
    """d(beta p)/d rho at fixed composition of BMCSL, over xi0 the sum x_a d(beta p)/d x_a."""
    x0, x1, x2, x3 = xi
    d = 1.0 - x3
    # beta p (pi/6) = x0/d + 3 x1 x2/d^2 + (3 - x3) x2^3/d^3 is homogeneous of degree one in
    # the densities, so d(beta p)/d rho = (1/rho) sum_a xi_a d(beta p)/d xi_a.
    scaled = (
        x0 / d
        + 6.0 * x1 * x2 / d**2
        + 3.0 * (3.0 - x3) * x2**3 / d**3
        + x3 * (x0 / d**2 + 6.0 * x1 * x2 / d**3 + (8.0 - 2.0 * x3) * x2**3 / d**4)
    )
    return scaled / x0


def _klm_inverse_compressibility(eta: float) -> float:
    """d(eta Z)/d eta of the KLM Z = P(eta) / (1 - eta)^3."""
    P = 1.0 + eta + eta**2 - 2.0 / 3.0 * (eta**3 + eta**4)
    dP = 1.0 + 2.0 * eta - 2.0 * eta**2 - 8.0 / 3.0 * eta**3
    return ((P + eta * dP) * (1.0 - eta) + 3.0 * eta * P) / (1.0 - eta) ** 4


class RationalFunctionApproximation:
    """The RFA of an additive hard-sphere mixture.

    Parameters
    ----------
    densities : pint.Quantity, shape (n_species,)
        Number densities, convertible to inverse cubic meters; at least one positive.
    radii : pint.Quantity, shape (n_species,)
        Radii, convertible to meters.
    equation_of_state : {"bmcsl", "percus-yevick", "klm"}, default "bmcsl"
        Source of the contact values and of the compressibility (see the
        module notes); ``"klm"`` needs one species.

    Attributes
    ----------
    alpha : pint.Quantity
        The free length, meters: 0 for ``"percus-yevick"``.
    contact_values : numpy.ndarray, shape (n_species, n_species)
        g_ij(sigma_ij+), those of the equation of state.
    compressibility_factor : float
        Z of the equation of state.
    inverse_compressibility : float
        d(beta p)/d rho at fixed composition of the equation of state, which
        the RFA reproduces: sum_ij sqrt(x_i x_j) [S(0)^-1]_ij, so 1/S(0) for one species.

    Notes
    -----
    Yuste, Santos and Lopez de Haro, J. Chem. Phys. 108, 3683 (1998).
    """

    def __init__(self, densities: pint.Quantity, radii: pint.Quantity, equation_of_state: str = "bmcsl"):
        rho = _one_dimensional(densities, "1/meter**3", "densities")
        radius = _one_dimensional(radii, "meter", "radii")
        if rho.size != radius.size:
            raise ValueError("densities and radii must have the same length.")
        if rho.size == 0:
            raise ValueError("densities must not be empty.")
        if not (np.all(np.isfinite(radius)) and np.all(radius > 0.0)):
            raise ValueError("radii must be positive and finite.")
        if not (np.all(np.isfinite(rho)) and np.all(rho >= 0.0)):
            raise ValueError("densities must be non-negative and finite.")
        if not np.sum(rho) > 0.0:
            raise ValueError("the mixture has no particles: every density is zero.")
        if equation_of_state not in _EQUATIONS_OF_STATE:
            raise ValueError("equation_of_state must be 'bmcsl', 'percus-yevick' or 'klm'.")
        if equation_of_state == "klm" and rho.size != 1:
            raise ValueError("the KLM equation of state is for one species.")
        ureg = get_ureg()
        self._scale = float(2.0 * np.max(radius))
        sigma = 2.0 * radius / self._scale
        reduced = rho * self._scale**3
        xi = tuple(math.pi / 6.0 * float(np.sum(reduced * sigma**a)) for a in range(4))
        if not xi[3] < 1.0:
            raise ValueError("the packing fraction must be below 1.")
        self.equation_of_state = equation_of_state
        self._densities, self._radii = rho, radius
        si_radii, si_densities = radius * ureg.meter, rho / ureg.meter**3
        if equation_of_state == "percus-yevick":
            contact = eos.percus_yevick_contact_values(si_radii, si_densities)
            self.compressibility_factor = eos.percus_yevick_compressibility_factor(si_radii, si_densities, "virial")
            target = None
        elif equation_of_state == "bmcsl":
            contact = eos.bmcsl_contact_values(si_radii, si_densities)
            self.compressibility_factor = eos.bmcsl_compressibility_factor(si_radii, si_densities)
            target = _bmcsl_inverse_compressibility(xi)  # type: ignore[arg-type]
        else:
            contact = np.array([[eos.kolafa_labik_malijevsky_contact_value(xi[3])]])
            self.compressibility_factor = eos.kolafa_labik_malijevsky_compressibility_factor(xi[3])
            target = _klm_inverse_compressibility(xi[3])
        self.contact_values = np.asarray(contact, dtype=float)
        alpha = 0.0 if target is None or xi[3] == 0.0 else self._solve_alpha(sigma, reduced, target)
        self._laplace = LaplaceMixture(sigma, reduced, alpha, self.contact_values)
        self.inverse_compressibility = self._laplace.inverse_compressibility() if target is None else target
        self.alpha = alpha * self._scale * ureg.meter

    def _solve_alpha(self, sigma: np.ndarray, reduced: np.ndarray, target: float) -> float:
        """The smallest alpha >= 0 whose RFA has the target inverse compressibility."""

        def mismatch(alpha: float) -> float:
            return LaplaceMixture(sigma, reduced, alpha, self.contact_values).inverse_compressibility() - target

        low, high = 0.0, 1e-3
        f_low = mismatch(low)
        if f_low == 0.0:
            return 0.0
        # The mismatch falls monotonically from alpha = 0 to its first root,
        # a few hundredths of the largest diameter in the fluid range.
        f_high = mismatch(high)
        while np.sign(f_high) == np.sign(f_low):
            low, f_low, high = high, f_high, 2.0 * high
            if high > 1.0:
                raise ValueError("no rational-function approximation matches this equation of state.")
            f_high = mismatch(high)
        # Regula falsi with the Illinois halving: the bracket shrinks superlinearly.
        side = 0
        for _ in range(200):
            middle = (low * f_high - high * f_low) / (f_high - f_low)
            f_middle = mismatch(middle)
            if f_middle == 0.0 or high - low < 1e-15:
                return middle
            if np.sign(f_middle) == np.sign(f_low):
                low, f_low = middle, f_middle
                if side == -1:
                    f_high *= 0.5
                side = -1
            else:
                high, f_high = middle, f_middle
                if side == 1:
                    f_low *= 0.5
                side = 1
            if abs(f_middle) <= 1e-13 * abs(target):
                return middle
        return middle

    @property
    def densities(self) -> pint.Quantity:
        return self._densities / get_ureg().meter ** 3

    @property
    def radii(self) -> pint.Quantity:
        return self._radii * get_ureg().meter

    def pair_correlation(self, distances: pint.Quantity) -> np.ndarray:
        """g_ij at the distances, shape (n_species, n_species, n_r); 0 inside the core.

        At r = sigma_ij the value is the contact value g_ij(sigma_ij+).
        Within about five largest diameters of contact g is the exact sum of
        the shells of the Laplace-space form (accurate to about 1e-9 in g);
        beyond, the Fourier inversion of the closed-form h_ij(k) (about 1e-5).
        """
        r = _one_dimensional(distances, "meter", "distances")
        if not (np.all(np.isfinite(r)) and np.all(r >= 0.0)):
            raise ValueError("distances must be non-negative and finite.")
        if r.size == 0:
            return np.zeros((self._laplace.n, self._laplace.n, 0))
        return self._laplace.pair_correlation(r / self._scale)

    def shell_averages(self, edges: pint.Quantity) -> np.ndarray:
        """Averages of g_ij over the spherical shells between consecutive edges,
        weighted by r^2 as a histogram of pair distances counts them; shape
        (n_species, n_species, len(edges) - 1)."""
        r = _one_dimensional(edges, "meter", "edges") / self._scale
        if r.size < 2 or not (np.all(np.isfinite(r)) and np.all(r >= 0.0) and np.all(np.diff(r) > 0.0)):
            raise ValueError("edges must be at least two increasing non-negative distances.")
        nodes, weights = np.polynomial.legendre.leggauss(_SHELL_NODES)
        n = self._laplace.n
        out = np.zeros((n, n, r.size - 1))
        contact = self._laplace.contact_distance
        # g jumps at contact: integrate each pair from contact on, piece by piece.
        pieces, owners = [], []
        for b, (lo, hi) in enumerate(itertools.pairwise(r)):
            splits = np.unique(np.concatenate(([lo, hi], contact[(contact > lo) & (contact < hi)])))
            for a, c in itertools.pairwise(splits):
                pieces.append(0.5 * (c - a) * nodes + 0.5 * (c + a))
                owners.append((b, 0.5 * (c - a) * weights))
        points = np.concatenate(pieces)
        g = self._laplace.pair_correlation(points)
        start = 0
        for (b, w), piece in zip(owners, pieces):
            stop = start + piece.size
            out[:, :, b] += g[:, :, start:stop] @ (w * piece**2)
            start = stop
        volume = (r[1:] ** 3 - r[:-1] ** 3) / 3.0
        return out / volume

    def structure_factor(self, k: pint.Quantity) -> StructureFactor:
        """Partial and number-number structure factors at the wavenumbers as given."""
        values = _one_dimensional(k, "1/meter", "k")
        if not (np.all(np.isfinite(values)) and np.all(values >= 0.0)):
            raise ValueError("k must be non-negative and finite.")
        partial = self._laplace.structure_factor(values * self._scale)
        fractions = self._densities / float(np.sum(self._densities))
        return StructureFactor(
            k=values / get_ureg().meter,
            S_ab=partial,
            S=number_number_structure_factor(partial, fractions),
            number_fractions=fractions,
            source="percus-yevick" if self.equation_of_state == "percus-yevick" else "rational-function",
        )

    def __repr__(self) -> str:
        return f"<RationalFunctionApproximation equation_of_state={self.equation_of_state!r} species={self._laplace.n}>"


def percus_yevick_pair_correlation(
    densities: pint.Quantity, radii: pint.Quantity, distances: pint.Quantity
) -> np.ndarray:
    """Exact Percus-Yevick g_ij(r) of the mixture, shape (n_species, n_species, n_r).

    The rational-function form at alpha = 0; free of the ringing of a
    numerical inversion, with the Lebowitz contact values at r = sigma_ij.
    """
    return RationalFunctionApproximation(densities, radii, "percus-yevick").pair_correlation(distances)
