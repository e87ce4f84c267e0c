"""What the single-packing commands (``rsa``, ``compress``) write besides their own stage files, and the
line they print about the packing."""

from __future__ import annotations

import pathlib
from typing import Any

import numpy as np

from .._unit_registry import get_ureg
from ..io import DIAMETER


def write_gsd_copy(packing: Any, path: pathlib.Path, trajectory_format: str, length_unit: str) -> list[str]:
    """The packing as GSD too, as the study writes its trajectory, unless another format was chosen."""
    if trajectory_format != "gsd":
        return []
    packing.to_gsd(path, length_unit)
    return [path.name]


def format_packing(stage: str, packing: Any, length_unit: str, written: list[str]) -> str:
    """One line: the stage, the spheres per class, the box and the packing fraction, and the files."""
    counts = np.bincount(np.asarray(packing.configuration.classes_index, dtype=np.int64))
    lengths = np.asarray(packing.domain.lengths.to("meter").magnitude, dtype=np.float64)
    if length_unit == DIAMETER:
        scale, unit = 2.0 * float(np.min(packing.configuration.radii.to("meter").magnitude)), "diameters"
    else:
        scale, unit = float(get_ureg().Quantity(1.0, length_unit).to("meter").magnitude), length_unit
    side = " x ".join(f"{v / scale:.4g}" for v in lengths) if np.ptp(lengths) else f"{lengths[0] / scale:.4g}"
    box = "periodic" if packing.domain.periodic else "walled"
    return (
        f"{stage}: {int(counts.sum())} spheres ({', '.join(map(str, counts))} per class) in a {box} box of side "
        f"{side} {unit}, packing fraction {packing.packing_fraction:.4f}; wrote {', '.join(written)}"
    )
