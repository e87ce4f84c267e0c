"""Structure factors of hard-sphere mixtures, from a packing or from theory.

Both routes, ``PackingConfiguration.compute_structure_factor`` and
``Morvane.analytical.percus_yevick_structure_factor``, hand back a
:class:`StructureFactor`, so simulation and theory compare directly.

The partial structure factors are those of Ashcroft and Langreth,

    S_ab(k) = <rho_a(k) rho_b(-k)> / sqrt(N_a N_b),   rho_a(k) = sum_{j in a} exp(i k.r_j),

which tend to delta_ab at large k (and equal delta_ab for an ideal gas at
every k). The number-number structure factor of all spheres together is

    S(k) = <|sum_a rho_a(k)|^2> / N = sum_ab sqrt(x_a x_b) S_ab(k),

with x_a = N_a / N the number fractions.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np
import pint

__all__ = ["StructureFactor", "number_number_structure_factor"]


def number_number_structure_factor(partial: np.ndarray, number_fractions: np.ndarray) -> np.ndarray:
    """S(k) = sum_ab sqrt(x_a x_b) S_ab(k) from partials of shape (n, n, m)."""
    weights = np.sqrt(np.outer(number_fractions, number_fractions))
    return np.einsum("ab,abk->k", weights, partial)


@dataclass(frozen=True, eq=False)
class StructureFactor:
    """Partial and number-number structure factors on a set of wavenumbers.

    Attributes
    ----------
    k : pint.Quantity, shape (m,)
        Wavenumbers, inverse meters: the shell centres of a simulation, the
        requested wavenumbers of a theory.
    S_ab : numpy.ndarray, shape (n_species, n_species, m)
        Partial structure factors in the Ashcroft-Langreth normalisation,
        symmetric in a and b. NaN in a shell without vectors and for a class
        without spheres.
    S : numpy.ndarray, shape (m,)
        Number-number structure factor of all species together.
    number_fractions : numpy.ndarray, shape (n_species,)
        x_a = N_a / N (simulation) or rho_a / rho (theory).
    source : str
        ``"simulation"`` or ``"percus-yevick"``.
    k_mean : pint.Quantity or None, shape (m,)
        Simulation: the mean |k| of the vectors of each shell (NaN when empty),
        the wavenumber a theory is best evaluated at for comparison.
    vector_counts : numpy.ndarray or None, shape (m,)
        Simulation: independent wave vectors averaged per shell (k and -k
        give the same value and count once).
    S_ab_error, S_error : numpy.ndarray or None
        Simulation: standard errors of the shell means, the spread of the
        single-vector values over the square root of the vector count (NaN
        below two vectors). Single-vector values of different vectors are
        nearly independent, so this is the statistical error of one
        configuration.
    vector_indices : numpy.ndarray or None, shape (M, 3)
        Simulation with ``keep_vectors=True``: the integers n of every vector
        used, k = 2 pi (n_x / L_x, n_y / L_y, n_z / L_z), in half of
        reciprocal space.
    vector_shells : numpy.ndarray or None, shape (M,)
        The shell of each kept vector.
    vector_S_ab : numpy.ndarray or None, shape (M, n_species, n_species)
        Single-vector partial structure factors.
    vector_S : numpy.ndarray or None, shape (M,)
        Single-vector number-number structure factor.
    """

    k: pint.Quantity
    S_ab: np.ndarray
    S: np.ndarray
    number_fractions: np.ndarray
    source: str
    k_mean: pint.Quantity | None = None
    vector_counts: np.ndarray | None = None
    S_ab_error: np.ndarray | None = None
    S_error: np.ndarray | None = None
    vector_indices: np.ndarray | None = None
    vector_shells: np.ndarray | None = None
    vector_S_ab: np.ndarray | None = None
    vector_S: np.ndarray | None = None

    @property
    def n_species(self) -> int:
        return int(self.S_ab.shape[0])

    def __repr__(self) -> str:
        return f"<StructureFactor source={self.source!r} species={self.n_species} points={self.S.shape[0]}>"
