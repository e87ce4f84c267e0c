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


def make_domain(parameters: StudyParameters) -> Any:
    """The polydisperse cubic domain of the study."""
    ureg = get_ureg()
    if parameters.length_unit == DIAMETER and not math.isclose(min(parameters.radii), 0.5, rel_tol=1e-12):
        raise ValueError("radii in units of the smallest diameter make the smallest radius 0.5.")
    unit = meters_per_unit(parameters.length_unit) * ureg.meter
    side = cube_side_for(parameters.radii, parameters.number_fractions, parameters.volume_fraction, parameters.spheres)
    return PercusYevickDomain(
        side * unit,
        np.asarray(parameters.radii, dtype=float) * unit,
        parameters.volume_fraction,
        np.asarray(parameters.number_fractions, dtype=float),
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
