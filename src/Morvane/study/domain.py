"""The domain stage: the polydisperse cubic box of the mixture, its record, and the composition of a packing."""

from __future__ import annotations

import math
import pathlib
from typing import Any, Sequence

import numpy as np

from .._unit_registry import get_ureg
from ..analytical import PercusYevickDomain
from ..io import DIAMETER
from .files import write_json
from .parameters import StudyParameters


def cube_side_for(
    radii: Sequence[float], number_fractions: Sequence[float], volume_fraction: float, spheres: int
) -> float:
    """Side of the cube that holds about ``spheres`` spheres of the mixture."""
    fractions = np.asarray(number_fractions, dtype=float)
    fractions = fractions / fractions.sum()
    mean_volume = float(np.sum(fractions * (4.0 / 3.0) * math.pi * np.asarray(radii, dtype=float) ** 3))
    return (spheres * mean_volume / volume_fraction) ** (1.0 / 3.0)


def meters_per_unit(length_unit: str) -> float:
    """Metres in one of the study's length units. Radii without a unit are in units of the smallest
    diameter (``"diameter"``, the smallest radius 0.5), which the study takes as 1 m: hard spheres
    know no other scale."""
    if length_unit == DIAMETER:
        return 1.0
    return float(get_ureg().Quantity(1.0, length_unit).to("meter").magnitude)


def _sum_in_order(values: Sequence[float]) -> float:
    total = 0.0
    for value in values:
        total += value
    return total


def _settle(fractions: list[float], index: int) -> bool:
    """Walk fractions[index] one ulp at a time towards an in-order sum of exactly 1; False if the sum
    steps over 1 (a rounding of the partial sums can skip it)."""
    fractions[index] += 1.0 - _sum_in_order(fractions)
    steps = 8 * math.ceil(math.ulp(1.0) / math.ulp(fractions[index])) + 8
    direction = None
    for _ in range(steps):
        total = _sum_in_order(fractions)
        if total == 1.0:
            return True
        up = total < 1.0
        if direction is not None and up != direction:
            return False
        direction = up
        fractions[index] = math.nextafter(fractions[index], 2.0 if up else 0.0)
    return False


def fractions_summing_to_one(number_fractions: Sequence[float]) -> np.ndarray:
    """The number fractions a domain is built with: scaled by their sum, as the domain scales them, and
    one of them then moved by a few ulps so that the sum taken in order, as the domain takes it, is
    exactly 1.

    The domain divides its fractions by their sum. Fractions whose sum is 1 only to rounding (those of a
    Gauss quadrature) would come out a few ulps different each time: the domain rebuilt from its own
    ``domain.json`` would not be the one that wrote it, and a resumed run would refuse its checkpoint.
    The fraction moved is the largest one for which that works, so that its relative change is least;
    failing all (never seen), the last is set to 1 minus the sum of the others, which always works.
    Fractions that already sum to exactly 1 are kept as they are; invalid ones are left for the domain
    to refuse.
    """
    given = [float(f) for f in number_fractions]
    total = _sum_in_order(given)
    if total == 1.0 or not (math.isfinite(total) and total > 0.0) or any(not f >= 0.0 for f in given):
        return np.asarray(given, dtype=float)
    scaled = [f / total for f in given]
    for index in sorted(range(len(scaled)), key=lambda i: -scaled[i]):
        fractions = list(scaled)
        if _settle(fractions, index):
            return np.asarray(fractions, dtype=float)
    # 1 - s is exact for s >= 1/2 and rounds s + (1 - s) to 1 below, so this sum is 1.
    scaled[-1] = 1.0 - _sum_in_order(scaled[:-1])
    return np.asarray(scaled, dtype=float)


def make_domain(parameters: StudyParameters) -> Any:
    """The polydisperse cubic domain of the study, its fractions from :func:`fractions_summing_to_one`."""
    ureg = get_ureg()
    if parameters.length_unit == DIAMETER and not math.isclose(min(parameters.radii), 0.5, rel_tol=1e-12):
        raise ValueError("radii in units of the smallest diameter make the smallest radius 0.5.")
    unit = meters_per_unit(parameters.length_unit) * ureg.meter
    side = cube_side_for(parameters.radii, parameters.number_fractions, parameters.volume_fraction, parameters.spheres)
    return PercusYevickDomain(
        side * unit,
        np.asarray(parameters.radii, dtype=float) * unit,
        parameters.volume_fraction,
        fractions_summing_to_one(parameters.number_fractions),
    )


def domain_record(domain: Any) -> dict[str, Any]:
    """What the later stages need of a domain, in SI units, for ``domain.json``."""
    return {
        "size_m": float(domain.size.to("meter").magnitude),
        "radii_m": [float(r) for r in domain.radii.to("meter").magnitude],
        "number_fractions": [float(f) for f in domain.number_fractions],
        "volume_fraction": float(domain.volume_fraction),
        "number_of_particles_total": int(domain.number_of_particles_total),
        "number_of_particles_per_radius": [int(c) for c in domain.number_of_particles_per_radius],
    }


def domain_from_record(record: dict[str, Any]) -> Any:

    ureg = get_ureg()
    return PercusYevickDomain(
        record["size_m"] * ureg.meter,
        np.asarray(record["radii_m"], dtype=float) * ureg.meter,
        float(record["volume_fraction"]),
        np.asarray(record["number_fractions"], dtype=float),
    )


def write_domain(domain: Any, parameters: StudyParameters, out: pathlib.Path) -> None:
    record = domain_record(domain)
    record["length_unit"] = parameters.length_unit
    write_json(out / "domain.json", record)
    (out / "domain.txt").write_text(domain.bins_table(), encoding="utf-8")


def class_radii(radii_m: np.ndarray, classes_index: Sequence[int], classes: int) -> np.ndarray:
    """The radius of each class (the first sphere of the class; NaN for an empty class)."""
    labels = np.asarray(classes_index)
    out = np.full(classes, np.nan)
    for c in range(classes):
        members = np.flatnonzero(labels == c)
        if members.size:
            out[c] = radii_m[members[0]]
    return out


def composition(packing: Any) -> tuple[np.ndarray, np.ndarray]:
    """Class radii (m) and number densities (1/m^3) of a packing."""
    configuration = packing.configuration
    radii = np.asarray(configuration.radii.to("meter").magnitude)
    labels = np.asarray(configuration.classes_index)
    classes = packing.number_of_classes
    volume = float(packing.domain.volume.to("meter**3").magnitude)
    counts = np.bincount(labels, minlength=classes)
    return class_radii(radii, labels, classes), counts / volume
