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


def smallest_radius(sampler: Any) -> Any:
    """Return the smallest radius a sampler draws, as a quantity.

    Parameters
    ----------
    sampler : ConstantRadiusSampler or DiscreteRadiusSampler
        For a discrete sampler, bins of number fraction zero are never drawn
        and do not count.

    Returns
    -------
    pint.Quantity
        The radius a saturated packing is saturated with respect to.

    Raises
    ------
    TypeError
        For a sampler whose radii this function cannot read.
    """
    import numpy as np

    if hasattr(sampler, "radius"):
        return sampler.radius
    if hasattr(sampler, "radii") and hasattr(sampler, "number_fractions"):
        radii = sampler.radii
        drawn = np.asarray(sampler.number_fractions, dtype=float) > 0
        return radii[drawn].min()
    raise TypeError(f"cannot tell the smallest radius of {type(sampler).__name__}; give saturation_radius.")
