"""PercusYevickDomain: radius sampling and per-bin derived quantities."""

from __future__ import annotations

import numpy as np

from run import median_seconds

from Morvane import get_ureg
from Morvane.analytical import PercusYevickDomain


def _domain(number_of_bins: int) -> PercusYevickDomain:
    ureg = get_ureg()
    radii = np.linspace(1.0, 2.0, number_of_bins) * ureg.micrometer
    fractions = np.arange(1, number_of_bins + 1, dtype=float)
    return PercusYevickDomain(1 * ureg.mm, radii, 0.3, fractions)


def _sample_radii() -> dict:
    domain = _domain(16)
    samples = 1_000_000
    seconds = median_seconds(lambda: domain.sample_radii(samples, 12345), repeats=5)
    return {
        "name": "domain.sample_radii",
        "parameters": {"bins": 16, "samples": samples},
        "median_seconds": seconds,
        "samples_per_second": samples / seconds,
    }


def _bins_table() -> dict:
    domain = _domain(16)
    calls = 1000

    def run() -> None:
        for _ in range(calls):
            domain.bins_table(6)

    seconds = median_seconds(run, repeats=5)
    return {
        "name": "domain.bins_table",
        "parameters": {"bins": 16, "calls": calls, "precision": 6},
        "median_seconds": seconds,
        "tables_per_second": calls / seconds,
    }


def cases():
    return [_sample_radii, _bins_table]
