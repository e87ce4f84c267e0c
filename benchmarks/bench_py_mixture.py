"""py_mixture: the Percus-Yevick solver on an eight-species mixture.

Automatic grid with the default resolution, 2,000 distances up to 20 largest
diameters. The radial transform is timed in its fast form and in the plain
per-pair form (each pair evaluating its own sinc values) on the same H, in
the same run, and the two results are checked to be bit for bit equal.
"""

from __future__ import annotations

import numpy as np

from run import median_seconds

N_SPECIES = 8
N_DISTANCES = 2000
PACKING_FRACTION = 0.3


def _py_mixture() -> dict:
    from Morvane import get_ureg
    from Morvane.analytical import PercusYevickSolver

    ureg = get_ureg()
    radii = np.linspace(1.0, 2.0, N_SPECIES) * 1e-9
    diameters = 2.0 * radii
    # Equal number densities at the chosen total packing fraction.
    density = PACKING_FRACTION / (np.pi / 6.0 * np.sum(diameters**3))
    densities = np.full(N_SPECIES, density)
    distances = np.linspace(0.0, 20.0 * diameters.max(), N_DISTANCES)

    solver = PercusYevickSolver(densities / ureg.meter**3, radii * ureg.meter)
    distance_quantity = distances * ureg.meter
    result = solver.compute(distance_quantity)
    compute_seconds = median_seconds(lambda: solver.compute(distance_quantity), 3)

    arguments = (
        result.H.ravel(),
        result.distances.to("meter").magnitude,
        result.wavenumber.to("1/meter").magnitude,
        result.densities.to("1/meter**3").magnitude,
        N_SPECIES,
    )
    fast = PercusYevickSolver._cpp_radial_fourier_h_from_H
    plain = PercusYevickSolver._cpp_radial_fourier_h_from_H_reference
    fast_seconds = median_seconds(lambda: fast(*arguments), 3)
    plain_seconds = median_seconds(lambda: plain(*arguments), 1)
    if not np.array_equal(fast(*arguments).view(np.uint64), plain(*arguments).view(np.uint64)):
        raise AssertionError("fast and per-pair radial transforms differ")

    m = result.wavenumber.shape[0]
    return {
        "name": "py_mixture",
        "parameters": {
            "species": N_SPECIES,
            "radii_nm": [round(r * 1e9, 6) for r in radii],
            "packing_fraction": PACKING_FRACTION,
            "distances": N_DISTANCES,
            "largest_distance_diameters": 20,
            "wavenumber_points": m,
            "repeats": {"compute": 3, "transform": 3, "per_pair_transform": 1},
        },
        "median_seconds": compute_seconds,
        "kernel_terms_per_second": N_SPECIES**2 * N_DISTANCES * m / compute_seconds,
        "transform_median_seconds": fast_seconds,
        "per_pair_transform_median_seconds": plain_seconds,
        "ratio_to_per_pair_form": plain_seconds / fast_seconds,
    }


def cases():
    return [_py_mixture]
