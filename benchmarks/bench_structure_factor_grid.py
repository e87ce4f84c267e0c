"""Structure factor of 100,000 spheres at packing fraction 0.30 on every box
vector up to k_max = 20/sigma, one thread: the grid method (a non-uniform FFT
per class) against the direct sum of ``compute_structure_factor`` on the same
configuration, in the same run.

The configuration is a random sequential addition of equal spheres (diameter
sigma = 1 m) to packing fraction 0.30 in a periodic cube.

The direct sum over all 1.2e7 vectors would take many minutes, so it is timed
over every vector on subsets of the spheres and scaled: its cost is a fixed
part per vector plus a part per sphere and vector, so two subsets
(MORVANE_BENCH_DIRECT_POINTS, default "1000,3000") fix the line that is
extrapolated to all the spheres. Wall and CPU seconds are both given: on a
shared machine the CPU seconds of the one thread are the steadier figure. Agreement is checked on the whole
configuration, on a random sample of MORVANE_BENCH_SAMPLED_VECTORS (default
20) vectors of every shell (the direct sum's own maximum_vectors_per_shell
sample) and on every vector of the shells below k = MORVANE_BENCH_EXACT_K
(default 2.5) / sigma: shell means over the same vectors, relative
differences; the off-diagonal partial, which crosses zero, relative to
sqrt(S_aa S_bb).
"""

from __future__ import annotations

import os
import time

import numpy as np
from run import median_seconds

from Morvane import get_ureg

COUNT = 100_000
VOLUME_FRACTION = 0.30
SIGMA = 1.0
K_MAX = 20.0 / SIGMA


def _configuration():
    import Morvane.monte_carlo as mc

    ureg = get_ureg()
    length = (COUNT * np.pi / 6.0 * SIGMA**3 / VOLUME_FRACTION) ** (1.0 / 3.0)
    options = mc.RSAOptions()
    options.random_seed = 2026
    options.maximum_spheres = COUNT
    domain = mc.PackingDomain(length * ureg.meter)
    simulator = mc.RSASimulator(domain, mc.ConstantRadiusSampler(0.5 * SIGMA * ureg.meter), options)
    return simulator.run().configuration, domain, length


def _subset(configuration, count: int):
    from Morvane.monte_carlo.simulator import PackingConfiguration

    return PackingConfiguration.from_arrays(
        configuration.positions[:count], configuration.radii[:count], configuration.classes_index[:count]
    )


def _relative_difference(reference: np.ndarray, other: np.ndarray) -> float:
    """Largest |difference| over the scale of each shell's value."""
    return float(np.nanmax(np.abs(other - reference) / np.abs(reference)))


def _structure_factor_grid() -> dict:
    from Morvane.analysis.structure_factor_grid import DEFAULT_TOLERANCE, compute_structure_factor

    ureg = get_ureg()
    configuration, domain, length = _configuration()
    k_max = K_MAX / ureg.meter
    tolerance = float(os.environ.get("MORVANE_BENCH_TOLERANCE", DEFAULT_TOLERANCE))
    grid = None
    grid_cpu = []

    def run_grid():
        nonlocal grid
        start = time.process_time()
        grid = compute_structure_factor(configuration, domain, k_max, method="grid", threads=1, tolerance=tolerance)
        grid_cpu.append(time.process_time() - start)

    grid_seconds = median_seconds(run_grid, repeats=3)
    grid_cpu_seconds = float(np.median(grid_cpu))
    vectors = int(grid.vector_counts.sum())

    points = [int(p) for p in os.environ.get("MORVANE_BENCH_DIRECT_POINTS", "1000,3000").split(",")]
    measured, measured_cpu = [], []
    for count in points:
        subset = _subset(configuration, count)
        start, start_cpu = time.perf_counter(), time.process_time()
        subset.compute_structure_factor(domain, k_max, threads=1)
        measured.append(time.perf_counter() - start)
        measured_cpu.append(time.process_time() - start_cpu)

    def extrapolated(seconds):
        return seconds[1] + (seconds[1] - seconds[0]) / (points[1] - points[0]) * (COUNT - points[1])

    direct_seconds = extrapolated(measured)
    direct_cpu_seconds = extrapolated(measured_cpu)

    # Agreement on a per-shell sample of vectors of the whole configuration.
    per_shell = int(os.environ.get("MORVANE_BENCH_SAMPLED_VECTORS", "20"))
    sampled = configuration.compute_structure_factor(
        domain, k_max, maximum_vectors_per_shell=per_shell, random_seed=7, keep_vectors=True, threads=1
    )
    every = compute_structure_factor(
        configuration, domain, k_max, method="grid", threads=1, keep_vectors=True, tolerance=tolerance
    )
    limits = np.floor(K_MAX * length / (2.0 * np.pi)).astype(np.int64)
    widths = 2 * limits + 1

    def key(indices):
        return (indices[:, 0] * widths + indices[:, 1] + limits) * widths + indices[:, 2] + limits

    where = np.searchsorted(key(every.vector_indices), key(sampled.vector_indices))
    assert np.array_equal(every.vector_indices[where], sampled.vector_indices)
    shells = sampled.vector_shells.astype(np.int64)
    counts = np.bincount(shells, minlength=len(grid.S))
    used = counts > 0
    sample_direct = np.bincount(shells, sampled.vector_S, len(grid.S))[used] / counts[used]
    sample_grid = np.bincount(shells, every.vector_S[where], len(grid.S))[used] / counts[used]
    sampled_difference = _relative_difference(sample_direct, sample_grid)
    del every, sampled

    # Agreement with every vector of the first shells.
    width = K_MAX / len(grid.S)
    first = int(float(os.environ.get("MORVANE_BENCH_EXACT_K", "2.5")) / SIGMA / width)
    exact = configuration.compute_structure_factor(domain, first * width / ureg.meter, first, threads=1)
    shells_difference = _relative_difference(exact.S, grid.S[:first])
    assert np.array_equal(exact.vector_counts, grid.vector_counts[:first])
    return {
        "name": "structure_factor_grid",
        "parameters": {
            "points": COUNT,
            "volume_fraction": VOLUME_FRACTION,
            "box_length_sigma": length,
            "k_max_sigma": K_MAX,
            "threads": 1,
            "tolerance": tolerance,
        },
        "median_seconds": grid_seconds,
        "cpu_seconds": grid_cpu_seconds,
        "independent_vectors": vectors,
        "vector_point_terms_per_second": vectors * COUNT / grid_seconds,
        "direct_points_measured": points,
        "direct_measured_seconds": measured,
        "direct_measured_cpu_seconds": measured_cpu,
        "direct_seconds_extrapolated": direct_seconds,
        "direct_cpu_seconds_extrapolated": direct_cpu_seconds,
        "speedup_over_direct": direct_seconds / grid_seconds,
        "cpu_speedup_over_direct": direct_cpu_seconds / grid_cpu_seconds,
        "sampled_vectors_per_shell": per_shell,
        "max_relative_difference_sampled_shells": sampled_difference,
        "exact_shells": first,
        "max_relative_difference_exact_shells": shells_difference,
    }


def cases():
    return [_structure_factor_grid]
