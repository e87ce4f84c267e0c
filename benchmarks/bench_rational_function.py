"""rational_function: exact Percus-Yevick g(r) and the RFA from their Laplace-space form.

Two mixtures: the study's default binary (radii 1 and 1.4, equal numbers) at
packing fraction 0.45 on 1,200 distances up to six largest diameters, and the
eight-species mixture of ``py_mixture`` at 0.3 on 2,000 distances up to 20
largest diameters. Each is timed beside the solver's numerical inversion on
its automatic grid at the study's resolution (the smallest radius / 100), in
the same run; the exact g is also checked against the solver away from contact.
"""

from __future__ import annotations

import numpy as np
from run import median_seconds


def _case(name: str, radii: np.ndarray, fractions: np.ndarray, eta: float, points: int, reach: float) -> dict:
    from Morvane import get_ureg
    from Morvane.analytical import PercusYevickSolver, RationalFunctionApproximation, percus_yevick_pair_correlation

    ureg = get_ureg()
    diameters = 2.0 * radii
    densities = fractions * eta / np.sum(fractions * np.pi / 6.0 * diameters**3) / ureg.meter**3
    distances = np.linspace(0.0, reach * diameters.max(), points) * ureg.meter
    radius_quantity = radii * ureg.meter
    solver = PercusYevickSolver(densities, radius_quantity, radial_resolution=radii.min() / 100 * ureg.meter)

    exact_seconds = median_seconds(lambda: percus_yevick_pair_correlation(densities, radius_quantity, distances), 3)
    solver_seconds = median_seconds(lambda: solver.compute(distances), 3)
    rfa_seconds = median_seconds(
        lambda: RationalFunctionApproximation(densities, radius_quantity).pair_correlation(distances), 3
    )
    exact = percus_yevick_pair_correlation(densities, radius_quantity, distances)
    numerical = solver.compute(distances).g
    r = distances.magnitude
    away = r > diameters.max() * 1.5
    return {
        "name": name,
        "parameters": {
            "species": int(radii.size),
            "packing_fraction": eta,
            "distances": points,
            "largest_distance_diameters": reach,
            "repeats": 3,
        },
        "median_seconds": exact_seconds,
        "distances_per_second": points / exact_seconds,
        "solver_median_seconds": solver_seconds,
        "ratio_to_solver": solver_seconds / exact_seconds,
        "rfa_median_seconds": rfa_seconds,
        "max_difference_to_solver_beyond_1.5_diameters": float(
            np.max(np.abs(exact[:, :, away] - numerical[:, :, away]))
        ),
    }


def _binary() -> dict:
    return _case("rational_function_binary", np.array([1.0, 1.4]) * 1e-6, np.array([0.5, 0.5]), 0.45, 1200, 6.0)


def _eight_species() -> dict:
    return _case("rational_function_eight_species", np.linspace(1.0, 2.0, 8) * 1e-9, np.full(8, 0.125), 0.3, 2000, 20.0)


def cases():
    return [_binary, _eight_species]
