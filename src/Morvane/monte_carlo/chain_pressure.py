"""Pressure of a hard-sphere fluid from the liftings of event chains.

A chain moving sphere i a distance dl along +x meets a sphere of class b
with probability rho_b g_ab(sigma_ab) pi sigma_ab^2 dl (the contact shell's
cross-section, weighted by the density at contact), and hands the chain on
across a separation sigma_ab n_x whose average over that cross-section is
(2/3) sigma_ab. Per unit chain length the summed lifting separation is thus
(2 pi / 3) sum_b rho_b sigma_ab^3 g_ab(sigma_ab); the active sphere is
uniformly distributed over the spheres, so averaging over its class gives
the virial (contact-value) form of beta P / rho - 1:

    beta P / rho = 1 + (summed lifting separations) / (summed chain lengths)

(Michel, Kapfer and Krauth, J. Chem. Phys. 140, 054116 (2014)). No
extrapolation to contact is needed. Newtonian chains move along the spheres'
velocities; the same argument holds along each flight's direction, with the
summed flight lengths in place of the chain lengths.

The error comes from independent blocks: the run is cut into blocks of
sweeps, each block gives its own ratio, and the error is the standard
deviation of the block values over the square root of their number.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Any

import numpy as np

__all__ = ["ChainPressure", "chain_pressure"]


@dataclass(frozen=True)
class ChainPressure:
    """beta P / rho from the liftings of a run, with its block error.

    Attributes
    ----------
    compressibility_factor : float
        Z = beta P / rho over the whole run.
    error : float
        Standard error from the blocks (NaN with fewer than two).
    block_values : numpy.ndarray
        Z of each block.
    """

    compressibility_factor: float
    error: float
    block_values: np.ndarray


def chain_pressure(simulator: Any, number_of_sweeps: int, blocks: int = 20) -> ChainPressure:
    """Run an ``EventChainSimulator`` on and measure beta P / rho from its liftings.

    Parameters
    ----------
    simulator : EventChainSimulator
        An equilibrated simulator; it is run ``number_of_sweeps`` further
        sweeps without a reset, in ``blocks`` calls of equal length.
    number_of_sweeps : int
        Sweeps to measure over; a multiple of ``blocks``.
    blocks : int
        Independent blocks the error comes from.

    Returns
    -------
    ChainPressure
    """
    if isinstance(blocks, bool) or not isinstance(blocks, int) or blocks < 1:
        raise ValueError("blocks must be a positive integer.")
    if isinstance(number_of_sweeps, bool) or not isinstance(number_of_sweeps, int) or number_of_sweeps < blocks:
        raise ValueError("number_of_sweeps must be an integer of at least one per block.")
    if number_of_sweeps % blocks:
        raise ValueError("number_of_sweeps must be a multiple of blocks.")
    statistics = simulator.statistics
    lifting, length = [], []
    for _ in range(blocks):
        lifting_before = statistics.total_lifting_distance.to("m").magnitude
        length_before = statistics.total_chain_length.to("m").magnitude
        simulator.run_sweeps(number_of_sweeps // blocks)
        lifting.append(statistics.total_lifting_distance.to("m").magnitude - lifting_before)
        length.append(statistics.total_chain_length.to("m").magnitude - length_before)
    lifting_array, length_array = np.asarray(lifting), np.asarray(length)
    values = 1.0 + lifting_array / length_array
    error = float(values.std(ddof=1) / math.sqrt(blocks)) if blocks > 1 else float("nan")
    return ChainPressure(
        compressibility_factor=float(1.0 + lifting_array.sum() / length_array.sum()),
        error=error,
        block_values=values,
    )
