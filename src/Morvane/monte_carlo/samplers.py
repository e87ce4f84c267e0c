"""Radius samplers built from other descriptions of a population."""

from __future__ import annotations

from typing import Any

from .packing import DiscreteRadiusSampler


def sampler_from_domain(domain: Any) -> DiscreteRadiusSampler:
    """Return a sampler that draws the radius bins of a polydisperse domain.

    Parameters
    ----------
    domain : Morvane.analytical.PercusYevickDomain
        The population: its radius bins and normalized number fractions.

    Returns
    -------
    DiscreteRadiusSampler
        Draws bin i with probability ``domain.number_fractions[i]``; the class
        label of a sphere is its bin index, as in the domain's per-bin counts.
    """
    return DiscreteRadiusSampler(domain.radii, domain.number_fractions)
