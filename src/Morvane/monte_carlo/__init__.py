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
from .simulator import PackingConfiguration, RSAOptions, RSASimulator
from .metropolis import (
    CompressionOptions,
    CompressionStatistics,
    MetropolisCompressor,
    MetropolisOptions,
    MetropolisSimulator,
    MetropolisStatistics,
)
from .compression import CompressionError
from .results import PackingResult
from .samplers import sampler_from_domain

__all__ = [
    "CompressionError",
    "CompressionOptions",
    "CompressionStatistics",
    "ConstantRadiusSampler",
    "DiscreteRadiusSampler",
    "FixedCountRadiusSampler",
    "MetropolisCompressor",
    "MetropolisOptions",
    "MetropolisSimulator",
    "MetropolisStatistics",
    "PackingConfiguration",
    "PackingDomain",
    "PackingResult",
    "PackingStatistics",
    "RSAOptions",
    "RSASimulator",
    "RadiusSampler",
    "Result",
    "sampler_from_domain",
]
