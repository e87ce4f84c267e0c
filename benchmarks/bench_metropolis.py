"""Metropolis simulator: sweep throughput and its scaling, construction time.

metropolis_sweep         monodisperse spheres of radius 0.5 m grown by RSA to
                         packing fraction 0.3 in periodic cubes, N = 8,000
                         and 16,000, maximum displacement 0.1 m: trial moves
                         per second and seconds per sweep (run_sweeps(10) as
                         a user calls it, hand-off included, after 20 sweeps
                         of warm-up), and the ratio time(16,000)/time(8,000).
                         Goals: 5e6 moves per second, ratio at most 2.3.
metropolis_construction  building a simulator (deep copy, validation with its
                         overlap check, reset) on 100,000 spheres of an RSA
                         packing at fraction 0.3. Goal: well under a second.
"""

from __future__ import annotations

from run import median_seconds

SPHERE_VOLUME = 4.1887902047863905
RADIUS_M = 0.5
PACKING_FRACTION = 0.3


def _rsa_packing(spheres: int):
    import Morvane.monte_carlo as mc
    from Morvane import get_ureg

    ureg = get_ureg()
    side = (spheres * SPHERE_VOLUME * RADIUS_M**3 / PACKING_FRACTION) ** (1.0 / 3.0)
    domain = mc.PackingDomain(side * ureg.m)
    options = mc.RSAOptions()
    options.random_seed = 12345
    options.maximum_spheres = spheres
    options.maximum_attempts = 10**9
    configuration = mc.RSASimulator(domain, mc.ConstantRadiusSampler(RADIUS_M * ureg.m), options).run().configuration
    return domain, configuration


def _metropolis_options(displacement_m: float):
    import Morvane.monte_carlo as mc
    from Morvane import get_ureg

    options = mc.MetropolisOptions()
    options.random_seed = 2024
    options.maximum_displacement = displacement_m * get_ureg().m
    return options


def _seconds_per_sweep(spheres: int, sweeps_per_call: int = 10) -> tuple[float, float]:
    import Morvane.monte_carlo as mc

    domain, configuration = _rsa_packing(spheres)
    simulator = mc.MetropolisSimulator(domain, configuration, _metropolis_options(0.1))
    simulator.run_sweeps(20)
    seconds = median_seconds(lambda: simulator.run_sweeps(sweeps_per_call), 7) / sweeps_per_call
    return seconds, simulator.statistics.acceptance_rate


def _metropolis_sweep() -> dict:
    small, large = 8_000, 16_000
    seconds_small, acceptance_small = _seconds_per_sweep(small)
    seconds_large, acceptance_large = _seconds_per_sweep(large)
    return {
        "name": "metropolis_sweep",
        "parameters": {
            "spheres": [small, large],
            "radius_m": RADIUS_M,
            "packing_fraction": PACKING_FRACTION,
            "maximum_displacement_m": 0.1,
            "periodic": True,
            "seed": 2024,
        },
        "median_seconds": seconds_small,
        "median_seconds_per_sweep": [seconds_small, seconds_large],
        "moves_per_second": [small / seconds_small, large / seconds_large],
        "acceptance_rate": [acceptance_small, acceptance_large],
        "ratio_time_16000_to_8000": seconds_large / seconds_small,
        "goal_moves_per_second": 5.0e6,
        "goal_ratio": 2.3,
    }


def _metropolis_construction() -> dict:
    import Morvane.monte_carlo as mc

    spheres = 100_000
    domain, configuration = _rsa_packing(spheres)
    options = _metropolis_options(0.1)
    seconds = median_seconds(lambda: mc.MetropolisSimulator(domain, configuration, options), 5)
    return {
        "name": "metropolis_construction",
        "parameters": {
            "spheres": spheres,
            "radius_m": RADIUS_M,
            "packing_fraction": PACKING_FRACTION,
            "periodic": True,
        },
        "median_seconds": seconds,
        "spheres_per_second": spheres / seconds,
        "goal_seconds": 1.0,
    }


def cases():
    return [_metropolis_sweep, _metropolis_construction]
