"""Radius samplers built from other descriptions of a population."""

from __future__ import annotations

from typing import Any

from .packing import DiscreteRadiusSampler, FixedCountRadiusSampler


def sampler_from_domain(domain: Any, *, exact: bool = False) -> DiscreteRadiusSampler | FixedCountRadiusSampler:
    """Return a sampler that draws the radius bins of a polydisperse domain.

    Parameters
    ----------
    domain : Morvane.analytical.PercusYevickDomain
        The population: its radius bins, normalized number fractions and
        integer counts per bin.
    exact : bool, default False
        False: draw bin i with probability ``domain.number_fractions[i]``, so
        a packing's counts scatter around the domain's. True: deal exactly
        ``domain.number_of_particles_per_radius`` spheres in a random order
        (a :class:`FixedCountRadiusSampler`); an RSA run with
        ``maximum_spheres = domain.number_of_particles_total`` then holds
        the domain's counts.

    Returns
    -------
    DiscreteRadiusSampler or FixedCountRadiusSampler
        The class label of a sphere is its bin index, as in the domain's
        per-bin counts.
    """
    if exact:
        return FixedCountRadiusSampler(domain.radii, [int(count) for count in domain.number_of_particles_per_radius])
    return DiscreteRadiusSampler(domain.radii, domain.number_fractions)
