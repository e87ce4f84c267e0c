"""Repeated calls of the main entry points, errors included, do not grow the process."""

import gc

import numpy as np
import pytest

import Morvane.monte_carlo as mc
from Morvane import get_ureg
from Morvane.analytical import PercusYevickDomain, PercusYevickSolver


def resident_bytes():
    with open("/proc/self/statm") as statm:
        pages = int(statm.read().split()[1])
    import resource

    return pages * resource.getpagesize()


def entry_points():
    ureg = get_ureg()
    domain = mc.PackingDomain(3.0 * ureg.m)
    sampler = mc.DiscreteRadiusSampler(np.array([0.2, 0.3]) * ureg.m, np.array([1.0, 1.0]))
    options = mc.RSAOptions()
    options.random_seed = 3
    options.maximum_spheres = 12
    packing = mc.RSASimulator(domain, sampler, options).run()
    metropolis_options = mc.MetropolisOptions()
    metropolis_options.random_seed = 4
    metropolis_options.maximum_displacement = 0.1 * ureg.m
    simulator = mc.MetropolisSimulator(domain, packing.configuration, metropolis_options)
    solver = PercusYevickSolver(np.array([1e-2, 1e-2]) / ureg.m**3, np.array([0.2, 0.3]) * ureg.m)
    distances = np.linspace(0.0, 2.0, 16) * ureg.m
    positions, radii, labels = (
        packing.configuration.positions,
        packing.configuration.radii,
        np.asarray(packing.configuration.classes_index),
    )

    def refused(make):
        try:
            make()
        except (ValueError, TypeError):
            return
        raise AssertionError("expected a refusal")

    return [
        lambda: mc.PackingDomain([1.0, 2.0, 3.0] * ureg.m).volume,
        lambda: mc.ConstantRadiusSampler(np.array([0.1]) * ureg.m).maximum_radius,
        lambda: mc.PackingConfiguration.from_arrays(positions, radii, labels).positions,
        lambda: mc.RSASimulator(domain, sampler, options).run().configuration.count,
        lambda: simulator.run_sweeps(1).configuration.positions,
        lambda: packing.configuration.compute_partial_pair_correlation_function(domain, 20),
        lambda: PercusYevickDomain(3.0 * ureg.m, [0.2, 0.3] * ureg.m, 0.2, [1, 1]).number_of_particles_total,
        lambda: solver.compute(distances).g,
        lambda: refused(lambda: mc.PackingDomain(-1.0 * ureg.m)),
        lambda: refused(lambda: mc.PackingConfiguration.from_arrays(positions, radii, labels + 2**32)),
        lambda: refused(lambda: mc.RSASimulator.__new__(mc.RSASimulator).run()),
    ]


@pytest.mark.slow
def test_no_growth_over_a_hundred_thousand_calls():
    calls = entry_points()
    for _ in range(200):  # caches, registries and allocator pools settle first
        for entry_point in calls:
            entry_point()
    gc.collect()
    before = resident_bytes()
    for i in range(100_000):
        calls[i % len(calls)]()
    gc.collect()
    growth = resident_bytes() - before
    # A leak of even a few dozen bytes per call would show as megabytes.
    assert growth < 4 * 2**20, f"resident memory grew by {growth / 2**20:.1f} MiB"
