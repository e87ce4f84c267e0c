"""Monte Carlo packings of hard spheres.

The companion module ``packing`` is imported first: it registers the box,
sampler and run-record types that the simulator modules find by identity.
"""

from .packing import (
    ConstantRadiusSampler,
    DiscreteRadiusSampler,
    PackingDomain,
    PackingStatistics,
    RadiusSampler,
    Result,
)
from .simulator import PackingConfiguration, RSAOptions, RSASaturation, RSASimulator
from .metropolis import MetropolisOptions, MetropolisSimulator, MetropolisStatistics
from .results import PackingResult
from .contact_values import ContactShellSamples, ContactValues, contact_values
from .samplers import sampler_from_domain, smallest_radius

__all__ = [
    "ConstantRadiusSampler",
    "ContactShellSamples",
    "ContactValues",
    "DiscreteRadiusSampler",
    "MetropolisOptions",
    "MetropolisSimulator",
    "MetropolisStatistics",
    "PackingConfiguration",
    "PackingDomain",
    "PackingResult",
    "PackingStatistics",
    "RSAOptions",
    "RSASaturation",
    "RSASimulator",
    "RadiusSampler",
    "Result",
    "contact_values",
    "sampler_from_domain",
    "smallest_radius",
]
