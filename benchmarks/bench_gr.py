"""Partial pair correlation g_ab(r): the all-pairs loop (against freud's RDF
on one thread, timed in the same run) and the capped, sampled estimate."""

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
    return [_all_pairs, _sampled]
