"""Structure factor S(k) of 20,000 spheres with every wave vector up to
k_max = 20/sigma, one thread, against freud's StaticStructureFactorDirect on
one thread in the same run.

freud evaluates one exp(i k.r) per vector and particle in single precision
over one octant of the lattice (n_x, n_y, n_z >= 0); we evaluate half of the
whole sphere (k and -k give the same value), four times as many independent
vectors. Its cost is exactly linear in the number of points, so by default it
runs on the first FREUD_POINTS points (environment variable
MORVANE_BENCH_FREUD_POINTS, 0 for all) and its time is scaled to all of them;
its results on those points are compared with ours vector set by vector set.
"""

from __future__ import annotations

import os
import time

import numpy as np
from run import median_seconds

from Morvane import get_ureg
from Morvane.monte_carlo import PackingDomain
from Morvane.monte_carlo.simulator import PackingConfiguration

COUNT = 20_000
VOLUME_FRACTION = 0.30
SIGMA = 1.0
K_MAX = 20.0 / SIGMA


def _configuration(positions: np.ndarray, length: float):
    ureg = get_ureg()
    count = len(positions)
    configuration = PackingConfiguration.from_arrays(
        positions * ureg.meter, np.full(count, 0.5 * SIGMA) * ureg.meter, np.zeros(count, dtype=np.int64)
    )
    return configuration, PackingDomain(length * ureg.meter)


def _octant_shell_means(result, length: float, k_min: float, bins: int) -> np.ndarray:
    n = result.vector_indices
    k = 2.0 * np.pi / length * np.linalg.norm(n, axis=1)
    octant = np.all(n >= 0, axis=1) & (k >= k_min) & (k < K_MAX)
    shell = np.minimum(np.floor((k[octant] - k_min) / ((K_MAX - k_min) / bins)).astype(int), bins - 1)
    return np.bincount(shell, result.vector_S[octant], bins) / np.bincount(shell, minlength=bins)


def _structure_factor() -> dict:
    length = (COUNT * np.pi / 6.0 * SIGMA**3 / VOLUME_FRACTION) ** (1.0 / 3.0)
    # Single-precision points, so that freud sees exactly the same configuration.
    positions = np.random.default_rng(2026).uniform(0.0, length, size=(COUNT, 3)).astype(np.float32)
    positions = positions.astype(np.float64)
    configuration, domain = _configuration(positions, length)
    ureg = get_ureg()
    result = None

    def ours():
        nonlocal result
        result = configuration.compute_structure_factor(domain, K_MAX / ureg.meter, threads=1)

    seconds = median_seconds(ours, repeats=1)
    vectors = int(result.vector_counts.sum())
    record = {
        "name": "structure_factor",
        "parameters": {
            "points": COUNT,
            "volume_fraction": VOLUME_FRACTION,
            "box_length_sigma": length,
            "k_max_sigma": K_MAX,
            "threads": 1,
        },
        "median_seconds": seconds,
        "independent_vectors": vectors,
        "vector_point_terms_per_second": vectors * COUNT / seconds,
    }
    try:
        import freud
    except ImportError:
        return record

    freud.parallel.set_num_threads(1)
    measured = int(os.environ.get("MORVANE_BENCH_FREUD_POINTS", "2000")) or COUNT
    measured = min(measured, COUNT)
    bins = 100
    k_min = 0.5 * 2.0 * np.pi / length  # keeps freud's k = 0 out of its first bin
    peer = freud.diffraction.StaticStructureFactorDirect(bins=bins, k_max=K_MAX, k_min=k_min)
    box = freud.box.Box.cube(length)
    subset = (positions[:measured] - 0.5 * length).astype(np.float32)
    start = time.perf_counter()
    peer.compute((box, subset))
    freud_measured_seconds = time.perf_counter() - start
    freud_seconds = freud_measured_seconds * COUNT / measured

    # Equal results: ours on the same points, averaged over freud's vectors.
    small, small_domain = _configuration(positions[:measured], length)
    kept = small.compute_structure_factor(small_domain, K_MAX / ureg.meter, threads=1, keep_vectors=True)
    difference = float(np.nanmax(np.abs(_octant_shell_means(kept, length, k_min, bins) - peer.S_k)))
    octant_vectors = int(np.sum(np.all(kept.vector_indices >= 0, axis=1)))
    record.update(
        {
            "freud_points_measured": measured,
            "freud_measured_seconds": freud_measured_seconds,
            "freud_seconds": freud_seconds,
            "freud_vectors": octant_vectors,
            "speedup_over_freud_one_thread": freud_seconds / seconds,
            "speedup_per_vector_point_term": (freud_seconds / (octant_vectors * COUNT)) / (seconds / (vectors * COUNT)),
            "max_abs_difference_from_freud_on_its_vectors": difference,
        }
    )
    return record


def cases():
    return [_structure_factor]
