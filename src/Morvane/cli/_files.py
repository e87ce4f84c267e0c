"""Files an earlier command wrote: found, read, and answered in one line when missing or damaged."""

from __future__ import annotations

import contextlib
import gc
import pathlib
import traceback
import warnings
import zipfile
from collections.abc import Iterator
from typing import Any

import numpy as np

from .._unit_registry import get_ureg
from ..monte_carlo import PackingDomain, PackingResult
from ..study import composition
from ._errors import UserError


def require(path: pathlib.Path, made_by: str) -> pathlib.Path:
    if not path.is_file():
        raise UserError(f"{path} not found (run 'morvane {made_by}' first).")
    return path


@contextlib.contextmanager
def reading(path: pathlib.Path, made_by: str) -> Iterator[pathlib.Path]:
    """Reads a file an earlier stage wrote; an empty, truncated or foreign one is one line of error."""
    require(path, made_by)
    try:
        yield path
    except (OSError, ValueError, KeyError, IndexError, TypeError, EOFError, zipfile.BadZipFile) as error:
        detail = str(error).splitlines()[0] if str(error) else type(error).__name__
        # A reader that failed half-way may have left its file open in one of
        # its frames; close it now rather than warn at some later collection.
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", ResourceWarning)
            traceback.clear_frames(error.__traceback__)
            gc.collect()
        raise UserError(f"{path} is damaged or incomplete ({detail}); run 'morvane {made_by}' again.") from None


def load_trajectory(out: pathlib.Path) -> tuple[Any, Any, Any, Any]:
    """The box, radii (m), class labels and configurations (m) of ``trajectory.npz``."""

    ureg = get_ureg()
    with reading(out / "trajectory.npz", "equilibrate") as path, np.load(path, allow_pickle=False) as data:
        box = PackingDomain([float(v) * ureg.meter for v in data["box_lengths_m"]], periodic=bool(data["periodic"]))
        radii, labels, snapshots = data["radii_m"], data["classes_index"], data["positions_m"]
        if snapshots.ndim != 3 or snapshots.shape[1:] != (len(radii), 3) or len(labels) != len(radii):
            raise ValueError("positions_m, radii_m and classes_index do not describe one set of spheres")
    return box, radii, labels, snapshots


def packing_composition(out: pathlib.Path) -> tuple[Any, Any]:
    """Class radii (m) and number densities (1/m^3) of the folder's packing:
    the equilibrated one, else the RSA one."""

    for name in ("equilibrated.npz", "rsa.npz"):
        if (out / name).is_file():
            with reading(out / name, "equilibrate" if name == "equilibrated.npz" else "rsa") as path:
                return composition(PackingResult.load(path))
    raise UserError(f"{out / 'rsa.npz'} not found (run 'morvane rsa' first).")
