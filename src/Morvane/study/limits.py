"""What a study asks of its box, checked from the domain before any stage runs.

A study that cannot give a meaningful answer (a box too small for the largest
contact distance), or whose later stages would exceed the ceilings of the
native estimators, is refused up front in the study's own terms, instead of
after minutes of growth and equilibration, in terms of a class attribute.
"""

from __future__ import annotations

import math
from typing import Any

import numpy as np

from ..monte_carlo import PackingConfiguration
from .pair_correlation import gr_range
from .parameters import StudySettings


def reciprocal_lattice_points(box_lengths_m: Any, k_max_per_m: float) -> int:
    """Points of a box's reciprocal lattice the S(k) estimator visits up to ``k_max``."""
    steps = [math.floor(k_max_per_m * float(length) / (2.0 * math.pi)) for length in np.ravel(box_lengths_m)]
    return (steps[0] + 1) * (2 * steps[1] + 1) * (2 * steps[2] + 1)


def check_wave_vectors(box_lengths_m: Any, mean_diameter_m: float, k_max_diameters: float) -> None:
    """Refuses an S(k) whose wave vectors up to ``k_max_diameters`` over the mean diameter exceed the ceiling."""
    points = reciprocal_lattice_points(box_lengths_m, k_max_diameters / mean_diameter_m)
    if points > PackingConfiguration.maximum_wave_vectors:
        side = " x ".join(f"{float(v):.4g}" for v in np.ravel(box_lengths_m))
        raise ValueError(
            f"S(k) up to {k_max_diameters:g} over the mean diameter would visit {points} wave vectors of the "
            f"box of side {side} m, more than {PackingConfiguration.maximum_wave_vectors}; lower k_max, use "
            "fewer spheres or a higher volume fraction, or skip S(k) with no configurations."
        )


def check_histogram(
    box_lengths_m: np.ndarray, class_radii_m: np.ndarray, bins: int | None, r_max_m: float | None
) -> None:
    """Refuses a g(r) whose histogram (classes x classes x bins) would exceed its ceiling, saying why."""
    present = np.asarray(class_radii_m, dtype=np.float64)
    present = present[np.isfinite(present)]
    if present.size == 0:
        return
    r_max, bins = gr_range(np.asarray(box_lengths_m, dtype=np.float64), present, bins, r_max_m)
    classes = int(np.asarray(class_radii_m).size)
    if classes * classes * bins > PackingConfiguration.maximum_histogram_entries:
        raise ValueError(
            f"g(r) would need {classes} x {classes} classes x {bins} bins up to {r_max:.4g} m, more than "
            f"{PackingConfiguration.maximum_histogram_entries} entries: the radii span "
            f"{float(present.max() / present.min()):.3g} to 1 for bins of 1/50 of the smallest diameter; "
            "give fewer bins or a shorter r_max."
        )


def check_study_size(domain: Any, settings: StudySettings) -> None:
    """Refuses, with a ``ValueError`` naming the figures, a domain the study cannot measure.

    - The half box side must reach the largest contact distance, or g(r)
      and the contact values of the largest pair are not measured at all.
    - The g(r) histogram (classes x classes x bins) must fit under its
      ceiling; bins of 1/50 of the smallest diameter up to 6 largest
      diameters can exceed it when the radii span orders of magnitude.
    - The S(k) stage's reciprocal lattice up to k_max must fit under its
      ceiling; a dilute mixture's large box holds billions of wave vectors.
    """
    side = float(domain.size.to("meter").magnitude)
    radii = np.asarray(domain.radii.to("meter").magnitude, dtype=np.float64)
    counts = np.asarray(domain.number_of_particles_per_radius, dtype=np.float64)
    present = radii[counts > 0]
    if present.size == 0:
        return
    contact = 2.0 * float(present.max())
    if 0.5 * side < contact:
        raise ValueError(
            f"the box side {side:.4g} m holds too few spheres: half of it is shorter than the largest contact "
            f"distance {contact:.4g} m, so g(r) cannot reach contact; ask for more spheres."
        )
    check_histogram(np.full(3, side), present, settings.bins, settings.r_max_m)
    # None takes every snapshot; zero skips S(k).
    if settings.structure_factor_configurations != 0:
        mean_diameter = 2.0 * float(np.sum(counts * radii) / np.sum(counts))
        check_wave_vectors(np.full(3, side), mean_diameter, settings.k_max_diameters)
