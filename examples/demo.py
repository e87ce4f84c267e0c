"""A first look at Morvane: a box and a binary radius sampler."""

import Morvane.monte_carlo as mc
from Morvane import get_ureg

ureg = get_ureg()
domain = mc.PackingDomain(20 * ureg.micrometer, periodic=True)
sampler = mc.DiscreteRadiusSampler([1.0, 1.4] * ureg.micrometer, [0.5, 0.5])
print(domain)
print(sampler, "radii:", sampler.radii, "fractions:", sampler.number_fractions)
