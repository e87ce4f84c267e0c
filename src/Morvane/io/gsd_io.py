"""GSD files (the HOOMD schema) through the ``gsd`` package.

Each frame holds the box (``configuration/box``, no tilt), the centres
(``particles/position``, single precision, in the box centred on the origin
as the schema wants), ``particles/diameter``, ``particles/typeid`` with the
class names in ``particles/types``, and the sweep in ``configuration/step``.
GSD has no units: the unit the lengths are in, the exact double-precision
centres in metres and the run's record go in the frame's ``log/morvane/...``
chunks, so Morvane reads its own files back bit for bit.
"""

from __future__ import annotations

import json
import os
from typing import Any

import numpy as np

from .trajectory import FILE_UNIT, LengthUnit, Trajectory, resolve_length_unit, to_meters

_LOG = "morvane/"


def _gsd_hoomd() -> Any:
    try:
        import gsd.hoomd  # type: ignore[import-untyped,unused-ignore]
    except ImportError:  # pragma: no cover - depends on the installation
        raise ImportError("GSD files need the 'gsd' package: pip install 'morvane[files]' (or gsd).") from None
    return gsd.hoomd


def write_gsd(path: str | os.PathLike[str], trajectory: Trajectory, length_unit: str = "meter") -> None:
    """Write every frame of ``trajectory`` to a new GSD file, lengths in ``length_unit``."""
    hoomd = _gsd_hoomd()
    unit = resolve_length_unit(length_unit, trajectory.radii_m)
    box = trajectory.box_lengths_m / unit.meters
    diameters = 2.0 * trajectory.radii_m / unit.meters
    record = {
        "length_unit": unit.name,
        "length_scale_m": np.array([unit.meters]),
        "periodic": np.array([1 if trajectory.periodic else 0], dtype=np.uint8),
        "box_lengths_m": trajectory.box_lengths_m,
        "radius_m": trajectory.radii_m,
        "source": str(trajectory.metadata.get("source", "file")),
        "stopping_criterion": str(trajectory.metadata.get("stopping_criterion") or ""),
        "run_metadata_json": json.dumps(trajectory.metadata.get("run_metadata") or {}),
    }
    frames = []
    for step, positions in zip(trajectory.steps(), trajectory.frames_m):
        frame = hoomd.Frame()
        frame.configuration.step = int(step)
        frame.configuration.dimensions = 3
        frame.configuration.box = [box[0], box[1], box[2], 0.0, 0.0, 0.0]
        frame.particles.N = len(trajectory.radii_m)
        frame.particles.types = list(trajectory.names)
        frame.particles.typeid = trajectory.classes_index.astype(np.uint32)
        frame.particles.diameter = diameters.astype(np.float32)
        frame.particles.position = (positions / unit.meters - 0.5 * box).astype(np.float32)
        # gsd cannot store an empty text chunk; an absent one reads back as empty.
        frame.log = {_LOG + key: value for key, value in record.items() if not (isinstance(value, str) and not value)}
        frame.log[_LOG + "position_m"] = positions
        frames.append(frame)
    with hoomd.open(os.fspath(path), "w") as stream:
        stream.extend(frames)


def _log_text(log: dict[str, Any], key: str) -> str | None:
    value = log.get(_LOG + key)
    return None if value is None else str(value)


def _log_number(log: dict[str, Any], key: str, name: str) -> float | None:
    """The first number of a log chunk, or None when the chunk is absent."""
    value = log.get(_LOG + key)
    if value is None:
        return None
    values = np.asarray(value).ravel()
    if values.size == 0 or not np.issubdtype(values.dtype, np.number):
        raise ValueError(f"{name}: the log chunk {_LOG + key} holds no number.")
    return float(values[0])


def _check_declared_particles(stream: Any, name: str) -> None:
    """Refuses a first frame whose particle count its file cannot hold.

    The reader fills chunks a frame lacks with defaults of the declared size,
    so a few bytes declaring 2^26 particles would allocate gigabytes.
    """
    file = stream.file
    count = 0
    if file.chunk_exists(0, "particles/N"):
        count = int(np.asarray(file.read_chunk(0, "particles/N")).ravel()[0])
    # A chunk equal to its default is left out, and positions default to
    # the origin: more than one sphere there would overlap anyway.
    stored = file.chunk_exists(0, "particles/position")
    if (count > 1 and not stored) or 12 * count > os.path.getsize(name):
        raise ValueError(f"{name}: declares {count} particles but does not hold their positions.")


def read_gsd(path: str | os.PathLike[str], length_unit: str | None = None) -> Trajectory:
    """All frames of a GSD file of spheres in a rectangular box.

    A file Morvane wrote states its unit and holds the exact centres; any
    other file is taken as periodic, in ``length_unit`` (required then), with
    the centres as stored (the origin does not matter in a periodic box).
    Every frame must hold the same spheres in the same box.

    Raises
    ------
    ValueError
        Naming the file, for anything that cannot be read.
    """
    hoomd = _gsd_hoomd()
    name = os.fspath(path)
    try:
        stream = hoomd.open(name, "r")
    except (RuntimeError, OSError, ValueError) as error:
        if isinstance(error, FileNotFoundError):
            raise
        raise ValueError(f"{name}: not a readable GSD file ({error}).") from None
    frames: list[np.ndarray] = []
    with stream:
        if len(stream) == 0:
            raise ValueError(f"{name}: holds no frame.")
        _check_declared_particles(stream, name)
        first = stream[0]
        log = dict(first.log)
        box = np.asarray(first.configuration.box, dtype=np.float64)
        if box.shape != (6,) or np.any(box[3:] != 0):
            raise ValueError(f"{name}: only rectangular boxes (no tilt) can be read.")
        if int(first.configuration.dimensions) != 3:
            raise ValueError(f"{name}: only three-dimensional systems can be read.")
        diameters = np.asarray(first.particles.diameter, dtype=np.float64)
        scale = _log_number(log, "length_scale_m", name)
        if scale is not None:
            if not (np.isfinite(scale) and scale > 0.0):
                raise ValueError(f"{name}: the log chunk {_LOG}length_scale_m must be positive and finite.")
            unit = LengthUnit(_log_text(log, "length_unit") or FILE_UNIT, scale)
        elif length_unit is None:
            raise ValueError(f"{name}: the file states no length unit; give one.")
        else:
            unit = resolve_length_unit(length_unit, 0.5 * diameters)
        exact_box = log.get(_LOG + "box_lengths_m")
        box_m = np.asarray(exact_box, dtype=np.float64) if exact_box is not None else to_meters(box[:3], unit)
        # The box as the writer shifted the centres by: before single precision.
        file_box = box_m / unit.meters if exact_box is not None else box[:3]
        exact_radii = log.get(_LOG + "radius_m")
        if exact_radii is not None and np.array_equal((2.0 * exact_radii / unit.meters).astype(np.float32), diameters):
            radii_m = np.asarray(exact_radii, dtype=np.float64)
        else:
            radii_m = to_meters(0.5 * diameters, unit)
        labels = np.asarray(first.particles.typeid, dtype=np.int64)
        names = tuple(str(t) for t in first.particles.types)
        periodic_flag = _log_number(log, "periodic", name)
        periodic = True if periodic_flag is None else bool(periodic_flag)
        steps = []
        for index, frame in enumerate(stream):
            steps.append(int(frame.configuration.step))
            if not np.array_equal(frame.configuration.box, first.configuration.box) or not np.array_equal(
                frame.particles.diameter, first.particles.diameter
            ):
                raise ValueError(f"{name}: frame {index} changes the box or the spheres of the first frame.")
            if not np.array_equal(frame.particles.typeid, first.particles.typeid):
                raise ValueError(f"{name}: frame {index} changes the classes of the first frame.")
            stored = np.asarray(frame.particles.position)
            exact = frame.log.get(_LOG + "position_m")
            # The double-precision centres are used only while they still
            # describe the stored ones, not after another program moved them.
            if exact is not None and np.array_equal(
                (np.asarray(exact) / unit.meters - 0.5 * file_box).astype(np.float32), stored
            ):
                frames.append(np.asarray(exact, dtype=np.float64))
            else:
                frames.append(to_meters(stored.astype(np.float64), unit))
    metadata: dict[str, Any] = {"source": _log_text(log, "source") or "file", "steps": steps}
    if _log_text(log, "stopping_criterion"):
        metadata["stopping_criterion"] = _log_text(log, "stopping_criterion")
    recorded = _log_text(log, "run_metadata_json")
    if recorded:
        try:
            value = json.loads(recorded)
        except (ValueError, RecursionError):
            value = None
        if isinstance(value, dict):
            metadata["run_metadata"] = value
    try:
        return Trajectory(
            box_lengths_m=box_m,
            periodic=periodic,
            radii_m=radii_m,
            classes_index=labels,
            frames_m=np.asarray(frames),
            names=names,
            metadata=metadata,
        )
    except ValueError as error:
        raise ValueError(f"{name}: {error}") from None
