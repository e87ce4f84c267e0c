"""Monte Carlo packings of hard spheres.

The companion module ``packing`` is imported first: it registers the box,
sampler and run-record types that the simulator modules find by identity.
"""

from .packing import (
    ConstantRadiusSampler,
    DiscreteRadiusSampler,
    FixedCountRadiusSampler,
    PackingDomain,
    PackingStatistics,
    RadiusSampler,
    Result,
)
from .simulator import PackingConfiguration, RSAOptions, RSASaturation, RSASimulator
from .metropolis import (
    CompressionOptions,
    CompressionStatistics,
    EventChainOptions,
    EventChainSimulator,
    EventChainStatistics,
    MetropolisCompressor,
    MetropolisOptions,
    MetropolisSimulator,
    MetropolisStatistics,
)
from .compression import CompressionError
from .isobaric import IsobaricSimulator
from .chain_pressure import ChainPressure, chain_pressure
from .results import PackingResult
from ..analysis.contact_values import ContactShellSamples, ContactValues, contact_values
from .samplers import sampler_from_domain, smallest_radius

__all__ = [
    "ChainPressure",
    "CompressionError",
    "CompressionOptions",
    "CompressionStatistics",
    "ConstantRadiusSampler",
    "ContactShellSamples",
    "ContactValues",
    "DiscreteRadiusSampler",
    "EventChainOptions",
    "EventChainSimulator",
    "EventChainStatistics",
    "FixedCountRadiusSampler",
    "IsobaricSimulator",
    "MetropolisCompressor",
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
    "chain_pressure",
    "contact_values",
    "sampler_from_domain",
    "smallest_radius",
]
