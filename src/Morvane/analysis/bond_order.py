"""Crystalline order in a hard-sphere configuration: solid-like spheres and their clusters.

Each sphere's local bond order q_6m(i) (Steinhardt, Nelson and Ronchetti,
Phys. Rev. B 28, 784 (1983)) is built from the directions to its 12 nearest
neighbours. Two neighbours are joined by a solid-like bond when their
normalised q_6 vectors point alike, sum_m q_6m(i) q_6m(j)* > 0.7, and a
sphere with at least 7 solid-like bonds is solid-like (P. R. ten Wolde,
M. J. Ruiz-Montero and D. Frenkel, J. Chem. Phys. 104, 9932 (1996); the
thresholds of L. Filion et al., J. Chem. Phys. 133, 244115 (2010), which
separate FCC, HCP and BCC from a dense fluid). Solid-like neighbours form
clusters; in a fluid they stay small, while a growing crystal forms one
cluster of a sizeable fraction of the box. The computation is ``freud``'s
(``freud.order.SolidLiquid``).

Twelve nearest neighbours rather than a cutoff distance keep the criterion
free of the mixture's sizes.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np

__all__ = ["Crystallinity", "crystallinity"]

NEIGHBOURS = 12
Q_THRESHOLD = 0.7
SOLID_BONDS = 7


@dataclass(frozen=True)
class Crystallinity:
    """Solid-like spheres of one configuration.

    Attributes
    ----------
    solid_fraction : float
        Fraction of spheres that are solid-like.
    largest_cluster : int
        Spheres in the largest cluster of solid-like neighbours.
    spheres : int
    """

    solid_fraction: float
    largest_cluster: int
    spheres: int

    @property
    def largest_cluster_fraction(self) -> float:
        return self.largest_cluster / self.spheres if self.spheres else 0.0


def crystallinity(box_lengths_m: np.ndarray, positions_m: np.ndarray) -> Crystallinity:
    """Solid-like spheres and the largest solid cluster of a configuration in a periodic box."""
    try:
        import freud
    except ImportError:
        raise ImportError("crystal detection needs the freud package: pip install 'morvane[analysis]'.") from None
    lengths = np.asarray(box_lengths_m, dtype=float)
    positions = np.asarray(positions_m, dtype=float).reshape(-1, 3)
    count = positions.shape[0]
    if count <= NEIGHBOURS:
        return Crystallinity(0.0, 0, count)
    # Work in units of the box side: freud's cell lists prefer lengths of order one.
    scale = float(lengths.max())
    box = freud.box.Box(*(lengths / scale))
    points = box.wrap(positions / scale - 0.5 * lengths / scale)
    solid = freud.order.SolidLiquid(l=6, q_threshold=Q_THRESHOLD, solid_threshold=SOLID_BONDS)
    solid.compute((box, points), neighbors={"num_neighbors": NEIGHBOURS, "exclude_ii": True})
    connections = np.asarray(solid.num_connections)
    solid_like = connections >= SOLID_BONDS
    if not solid_like.any():
        return Crystallinity(0.0, 0, count)
    # Clusters of solid-like spheres: freud clusters every sphere, liquid ones alone; keep solid ones only.
    clusters = np.asarray(solid.cluster_idx)[solid_like]
    largest = int(np.bincount(clusters).max())
    return Crystallinity(float(np.mean(solid_like)), largest, count)
