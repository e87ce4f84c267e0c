"""Packings and trajectories in files other programs read, and back.

========================  ============================================  =========================
file                      what                                          read by
========================  ============================================  =========================
``*.npz`` (packing)       one run, exact, labelled and versioned        Morvane, NumPy
``*.npz`` (trajectory)    frames of one run, exact                      Morvane, NumPy
``*.gsd``                 frames in the HOOMD schema                    HOOMD, freud, OVITO, MDAnalysis
``*.xyz``                 frames as extended XYZ                        OVITO, ASE, VMD
========================  ============================================  =========================

:func:`read_trajectory` and :func:`read_packing` read any of them.
"""

from __future__ import annotations

import os
import pathlib
from typing import TYPE_CHECKING

from .gsd_io import read_gsd, write_gsd
from .npz import RecordError, record_path
from .records import FORMAT_VERSION, is_packing_record, load_packing, load_trajectory, save_packing, save_trajectory
from .trajectory import DIAMETER, LengthUnit, Trajectory, class_names, resolve_length_unit
from .xyz import read_xyz, write_xyz

if TYPE_CHECKING:
    from ..monte_carlo.results import PackingResult

__all__ = [
    "DIAMETER",
    "FORMAT_VERSION",
    "LengthUnit",
    "RecordError",
    "Trajectory",
    "class_names",
    "load_packing",
    "load_trajectory",
    "read_gsd",
    "read_packing",
    "read_trajectory",
    "read_xyz",
    "resolve_length_unit",
    "save_packing",
    "save_trajectory",
    "write_gsd",
    "write_xyz",
]

_XYZ_SUFFIXES = (".xyz", ".extxyz")


def read_trajectory(path: str | os.PathLike[str], length_unit: str | None = None) -> Trajectory:
    """Every frame of a ``.npz`` record, a ``.gsd`` or an extended ``.xyz`` file, chosen by the suffix.

    ``length_unit`` gives the unit of a file that states none (GSD and XYZ
    files written by other programs).
    """
    suffix = pathlib.Path(path).suffix.lower()
    if suffix == ".gsd":
        return _packings_checked(read_gsd(path, length_unit), path)
    if suffix in _XYZ_SUFFIXES:
        return _packings_checked(read_xyz(path, length_unit), path)
    return load_trajectory(record_path(path))


def _packings_checked(trajectory: Trajectory, path: str | os.PathLike[str]) -> Trajectory:
    """Refuses frames that are no packing (overlaps, spheres through walls), as the .npz reader does."""
    from ..monte_carlo import MetropolisOptions, MetropolisSimulator

    if len(trajectory.radii_m) == 0:
        return trajectory
    domain = trajectory.domain()
    options = MetropolisOptions()
    options.random_seed = 1
    for index in range(len(trajectory.frames_m)):
        configuration = trajectory.configuration(index)
        options.maximum_displacement = configuration.radii.min()
        try:
            MetropolisSimulator(domain, configuration, options)
        except ValueError as error:
            message = str(error).replace("initial configuration ", "").rstrip(".")
            raise ValueError(f"{os.fspath(path)}: frame {index} is not a packing: {message}.") from None
    return trajectory


def read_packing(path: str | os.PathLike[str], frame: int = -1, length_unit: str | None = None) -> PackingResult:
    """One packing from any file :func:`read_trajectory` reads (a packing record exactly as saved)."""
    suffix = pathlib.Path(path).suffix.lower()
    if suffix not in (".gsd",) + _XYZ_SUFFIXES and is_packing_record(record_path(path)):
        return load_packing(path)
    return read_trajectory(path, length_unit).packing(frame)
