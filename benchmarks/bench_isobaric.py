"""Isobaric simulator: the cost of a sweep against a Metropolis sweep on the same fluid.

isobaric_sweep  monodisperse spheres of radius 0.5 m grown by RSA to packing
                fraction 0.3 in a periodic cube, compressed to 0.45, N = 4,000;
                maximum displacement 0.1 m for both engines; the isobaric one at
                the Carnahan-Starling pressure of 0.45 with one volume move per
                sweep (default step). Seconds per sweep (run_sweeps(10), after
                20 sweeps of warm-up) of each, and their ratio. Goal: ratio at
                most 1.5 (the volume move scans every pair within reach once).
"""

from __future__ import annotations

import math

from run import median_seconds

RADIUS_M = 0.5
PACKING_FRACTION = 0.45
SPHERES = 4_000


def _fluid():
    import Morvane.monte_carlo as mc
    from Morvane import get_ureg

    ureg = get_ureg()
    side = (SPHERES * 4.0 / 3.0 * math.pi * RADIUS_M**3 / 0.3) ** (1.0 / 3.0)
    domain = mc.PackingDomain(side * ureg.m)
    options = mc.RSAOptions()
    options.random_seed = 12345
    options.maximum_spheres = SPHERES
    options.maximum_attempts = 10**9
    rsa = mc.RSASimulator(domain, mc.ConstantRadiusSampler(RADIUS_M * ureg.m), options).run()
    compression = mc.CompressionOptions()
    compression.random_seed = 12345
    compression.target_packing_fraction = PACKING_FRACTION
    compression.maximum_displacement = 0.1 * ureg.m
    compressed = mc.MetropolisCompressor(rsa.domain, rsa.configuration, compression).run()
    return compressed.domain, compressed.configuration


def _isobaric_sweep() -> dict:
    import Morvane.monte_carlo as mc
    from Morvane import get_ureg
    from Morvane.analytical.equation_of_state import carnahan_starling_compressibility_factor

    ureg = get_ureg()
    domain, configuration = _fluid()
    density = PACKING_FRACTION / (4.0 / 3.0 * math.pi * RADIUS_M**3)
    beta_pressure = density * carnahan_starling_compressibility_factor(PACKING_FRACTION)
    isobaric = mc.IsobaricSimulator(
        domain, configuration, beta_pressure / ureg.m**3, maximum_displacement=0.1 * ureg.m, random_seed=2024
    )
    options = mc.MetropolisOptions()
    options.random_seed = 2024
    options.maximum_displacement = 0.1 * ureg.m
    metropolis = mc.MetropolisSimulator(domain, configuration, options)
    isobaric.run_sweeps(20)
    metropolis.run_sweeps(20)
    seconds_isobaric = median_seconds(lambda: isobaric.run_sweeps(10), 5) / 10
    seconds_metropolis = median_seconds(lambda: metropolis.run_sweeps(10), 5) / 10
    return {
        "name": "isobaric_sweep",
        "parameters": {
            "spheres": configuration.count,
            "radius_m": RADIUS_M,
            "packing_fraction": PACKING_FRACTION,
            "beta_pressure_per_m3": beta_pressure,
            "maximum_displacement_m": 0.1,
            "volume_moves_per_sweep": 1,
            "seed": 2024,
        },
        "median_seconds": seconds_isobaric,
        "median_seconds_per_sweep": seconds_isobaric,
        "metropolis_seconds_per_sweep": seconds_metropolis,
        "sweeps_per_second": 1.0 / seconds_isobaric,
        "ratio_isobaric_to_metropolis": seconds_isobaric / seconds_metropolis,
        "volume_acceptance_rate": isobaric.statistics["volume_acceptance_rate"],
        "goal_ratio": 1.5,
    }


def cases():
    return [_isobaric_sweep]
