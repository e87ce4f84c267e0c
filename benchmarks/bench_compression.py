"""Metropolis compression of a dense fluid.

metropolis_compress  a binary mixture (radii 0.5 m and 0.7 m, ratio 1.4,
                     equal numbers) of 16,000 spheres grown by RSA with
                     exact counts to packing fraction 0.30 in a periodic
                     cube, compressed to 0.50 (MetropolisCompressor,
                     defaults: one sweep per shrink, rigid gap 0.005,
                     starting displacement 0.05 m) within a budget of
                     3,000 sweeps; seconds, sweeps and the packing fraction
                     reached (one run: a second would double a long case),
                     and the plain form, rigid_gap 0 (every centre scaled
                     with the box), run for the same wall time, reported as
                     the packing fraction it reaches; and the seconds of a
                     plain Metropolis sweep of the compressed packing, the
                     share of a step that is not the shrink. Goal: under
                     30 s.
"""

from __future__ import annotations

import time

SPHERE_VOLUME = 4.1887902047863905
RADII_M = (0.5, 0.7)
SPHERES = 16_000
START, TARGET = 0.30, 0.50
BUDGET = 3_000


def _rsa_packing():
    import Morvane.monte_carlo as mc
    from Morvane import get_ureg

    ureg = get_ureg()
    counts = [SPHERES // 2, SPHERES - SPHERES // 2]
    volume = sum(count * SPHERE_VOLUME * radius**3 for count, radius in zip(counts, RADII_M))
    domain = mc.PackingDomain((volume / START) ** (1.0 / 3.0) * ureg.m)
    options = mc.RSAOptions()
    options.random_seed = 5
    options.maximum_spheres = SPHERES
    options.maximum_attempts = 10**9
    sampler = mc.FixedCountRadiusSampler(list(RADII_M) * ureg.m, counts)
    return mc.RSASimulator(domain, sampler, options).run()


def _compressor(packing, rigid_gap: float):
    import Morvane.monte_carlo as mc
    from Morvane import get_ureg

    options = mc.CompressionOptions()
    options.random_seed = 3
    options.target_packing_fraction = TARGET
    options.maximum_displacement = 0.05 * get_ureg().m
    options.rigid_gap = rigid_gap
    options.maximum_sweeps = BUDGET
    return mc.MetropolisCompressor(packing.domain, packing.configuration, options)


def _metropolis_compress() -> dict:
    packing = _rsa_packing()
    import Morvane.monte_carlo as mc

    compressor = _compressor(packing, 0.005)
    start = time.perf_counter()
    try:
        compressor.run()
    except mc.CompressionError:
        pass
    seconds = time.perf_counter() - start
    sweeps = compressor.statistics.completed_sweeps
    # What a step costs beyond its sweep: plain Metropolis sweeps of the
    # compressed packing, with the displacement the compression ended with.
    metropolis_options = mc.MetropolisOptions()
    metropolis_options.random_seed = 3
    metropolis_options.maximum_displacement = compressor.maximum_displacement
    simulator = mc.MetropolisSimulator(compressor.domain, compressor.sphere_configuration, metropolis_options)
    start = time.perf_counter()
    simulator.run_sweeps(50)
    metropolis_sweep_seconds = (time.perf_counter() - start) / 50
    # Every centre scaled with the box, for the same wall time, in slices.
    plain = _compressor(packing, 0.0)
    start = time.perf_counter()
    while time.perf_counter() - start < seconds and not plain.target_reached:
        try:
            plain.run_sweeps(20)
        except mc.CompressionError:
            break
    return {
        "name": "metropolis_compress",
        "parameters": {
            "spheres": SPHERES,
            "radii_m": list(RADII_M),
            "number_fractions": [0.5, 0.5],
            "packing_fraction_start": START,
            "packing_fraction_target": TARGET,
            "periodic": True,
            "seed": 3,
        },
        "median_seconds": seconds,
        "sweeps": sweeps,
        "sweep_budget": BUDGET,
        "target_reached": compressor.target_reached,
        "packing_fraction_reached": compressor.packing_fraction,
        "seconds_per_sweep": seconds / sweeps,
        "metropolis_seconds_per_sweep_at_target": metropolis_sweep_seconds,
        "moves_per_second": SPHERES * sweeps / seconds,
        "affine_same_seconds_packing_fraction": plain.packing_fraction,
        "affine_same_seconds_sweeps": plain.statistics.completed_sweeps,
        "goal_seconds": 30.0,
    }


def cases():
    return [_metropolis_compress]
