"""Partial pair correlation g_ab(r): the all-pairs loop (against freud's RDF
on one thread, timed in the same run), the capped, sampled estimate, and the
cell-list path up to a chosen distance (against freud's RDF on one and two
threads)."""

from __future__ import annotations

import numpy as np

from run import median_seconds

from Morvane import get_ureg
from Morvane.monte_carlo import PackingDomain
from Morvane.monte_carlo.simulator import PackingConfiguration


def _uniform_configuration(count: int, length: float, seed: int):
    ureg = get_ureg()
    positions = np.random.default_rng(seed).uniform(0.0, length, size=(count, 3))
    configuration = PackingConfiguration.from_arrays(
        positions * ureg.meter, np.full(count, 0.01) * ureg.meter, np.zeros(count, dtype=np.int64)
    )
    return configuration, PackingDomain(length * ureg.meter), positions


def _freud_seconds(positions: np.ndarray, length: float, n_bins: int, repeats: int) -> float | None:
    try:
        import freud
    except ImportError:
        return None
    freud.parallel.set_num_threads(1)
    box = freud.box.Box.cube(length)
    # freud needs r_max strictly below half the box; its points are centred.
    rdf = freud.density.RDF(bins=n_bins, r_max=0.5 * length * (1 - 1e-7), normalization_mode="finite_size")
    centred = positions - 0.5 * length
    return median_seconds(lambda: rdf.compute(system=(box, centred), reset=True), repeats=repeats)


def _all_pairs() -> dict:
    count, length, n_bins = 20_000, 30.0, 200
    configuration, domain, positions = _uniform_configuration(count, length, 2024)
    seconds = median_seconds(
        lambda: configuration.compute_partial_pair_correlation_function(domain, n_bins, maximum_pairs=0), repeats=5
    )
    pairs = count * (count - 1) // 2
    # One freud call takes tens of seconds; a single timing is enough for the ratio.
    freud_seconds = _freud_seconds(positions, length, n_bins, repeats=1)
    return {
        "name": "gr_all_pairs",
        "parameters": {"points": count, "box_length": length, "classes": 1, "n_bins": n_bins, "maximum_pairs": 0},
        "median_seconds": seconds,
        "pairs_per_second": pairs / seconds,
        "freud_seconds": freud_seconds,
        "speedup_over_freud_one_thread": None if freud_seconds is None else freud_seconds / seconds,
    }


def _sampled() -> dict:
    count, length, n_bins = 100_000, 30.0, 200
    configuration, domain, _ = _uniform_configuration(count, length, 7)
    seconds = median_seconds(lambda: configuration.compute_partial_pair_correlation_function(domain, n_bins), repeats=5)
    return {
        "name": "gr_sampled",
        "parameters": {
            "points": count,
            "box_length": length,
            "classes": 1,
            "n_bins": n_bins,
            "maximum_pairs": 1_000_000,
        },
        "median_seconds": seconds,
        "seconds_per_call": seconds,
        "pairs_per_second": 1_000_000 / seconds,
    }


def cases():
    return [_all_pairs, _sampled, _within_range]


def _within_range() -> dict:
    """g(r) up to 5 diameters of 100,000 spheres at volume fraction 0.3, against freud's RDF
    with the same r_max on one and on two threads."""
    count, diameter, eta, n_bins = 100_000, 1.0, 0.3, 250
    length = (count * np.pi / 6 * diameter**3 / eta) ** (1 / 3)
    r_max = 5.0 * diameter
    configuration, domain, positions = _uniform_configuration(count, length, 11)
    ureg = get_ureg()
    one = median_seconds(
        lambda: configuration.compute_partial_pair_correlation_function_within(
            domain, n_bins, r_max * ureg.meter, threads=1
        ),
        repeats=3,
    )
    two = median_seconds(
        lambda: configuration.compute_partial_pair_correlation_function_within(
            domain, n_bins, r_max * ureg.meter, threads=2
        ),
        repeats=3,
    )
    freud_seconds = {}
    try:
        import freud
    except ImportError:
        freud = None
    if freud is not None:
        box = freud.box.Box.cube(length)
        centred = positions - 0.5 * length
        for threads in (1, 2):
            freud.parallel.set_num_threads(threads)
            rdf = freud.density.RDF(bins=n_bins, r_max=r_max, normalization_mode="finite_size")
            freud_seconds[threads] = median_seconds(
                lambda rdf=rdf: rdf.compute(system=(box, centred), reset=True), repeats=1
            )
    pairs_in_range = count / 2 * (count / length**3) * 4 / 3 * np.pi * r_max**3
    return {
        "name": "gr_rmax",
        "parameters": {"points": count, "volume_fraction": eta, "r_max_diameters": 5, "n_bins": n_bins},
        "median_seconds": one,
        "median_seconds_two_threads": two,
        "pairs_in_range_per_second": pairs_in_range / one,
        "freud_seconds_one_thread": freud_seconds.get(1),
        "freud_seconds_two_threads": freud_seconds.get(2),
        "speedup_over_freud_one_thread": freud_seconds[1] / one if freud_seconds else None,
        "speedup_over_freud_two_threads": freud_seconds[2] / two if freud_seconds else None,
        "speedup_one_thread_over_freud_two_threads": freud_seconds[2] / one if freud_seconds else None,
    }
