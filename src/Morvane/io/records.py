"""Morvane's own records: packing runs and trajectories as labelled, versioned ``.npz`` files.

Every field has a name; ``format`` says which record a file is and
``format_version`` which layout it has. Version 1 files (statistics as two
anonymous arrays, no stopping criterion; trajectories without a format
field) are still read.
"""

from __future__ import annotations

import json
import os
from typing import TYPE_CHECKING, Any, Sequence

import numpy as np

from .._unit_registry import get_ureg
from .npz import Fields, RecordError, read_record
from .trajectory import Trajectory, class_names

if TYPE_CHECKING:
    from ..monte_carlo.results import PackingResult

PACKING_FORMAT = "morvane.packing"
TRAJECTORY_FORMAT = "morvane.trajectory"
FORMAT_VERSION = 2
# Size classes a record may declare: far beyond any mixture, small enough
# that per-class tables stay cheap.
MAXIMUM_CLASSES = 1 << 16

STATISTICS_COUNTS = (
    "attempted_insertions",
    "accepted_insertions",
    "rejected_insertions",
    "consecutive_rejections",
    "sphere_count",
)
STATISTICS_FIGURES = (
    "radius_min",
    "radius_max",
    "radius_mean",
    "radius_median",
    "radius_std",
    "packing_fraction_geometry",
    "packing_fraction_simulator",
    "total_runtime",
    "start_time",
    "end_time",
)

_PACKING = "saved Morvane packing run"
_TRAJECTORY = "saved Morvane trajectory"


def packing_fields(result: PackingResult) -> dict[str, Any]:
    """The fields of a packing record (lengths in metres, bit for bit)."""
    domain = result.domain
    configuration = result.configuration
    state = result.statistics.__getstate__()
    fields: dict[str, Any] = {
        "format": np.str_(PACKING_FORMAT),
        "format_version": np.int64(FORMAT_VERSION),
        "box_lengths_m": np.asarray(domain.lengths.to("meter").magnitude, dtype=np.float64),
        "box_volume_m3": np.float64(domain.volume.to("meter**3").magnitude),
        "periodic": np.bool_(domain.periodic),
        "positions_m": np.asarray(configuration.positions.to("meter").magnitude, dtype=np.float64).reshape(-1, 3),
        "radii_m": np.asarray(configuration.radii.to("meter").magnitude, dtype=np.float64),
        "classes_index": np.asarray(configuration.classes_index, dtype=np.int32),
        "number_of_classes": np.uint64(result.number_of_classes),
        "source": np.str_(result.source),
        "stopping_criterion": np.str_(result.stopping_criterion),
        "run_metadata_json": np.str_(json.dumps(dict(result.run_metadata))),
    }
    for name, value in zip(STATISTICS_COUNTS, state[:5]):
        fields[f"statistics_{name}"] = np.uint64(value)
    for name, value in zip(STATISTICS_FIGURES, state[5:]):
        fields[f"statistics_{name}"] = np.float64(value)
    return fields


def save_packing(path: str | os.PathLike[str], result: PackingResult, **extra: Any) -> None:
    """Write the packing record of ``result`` (and ``extra`` named fields) with ``np.savez``."""
    np.savez(path, **packing_fields(result), **extra)


def _version(fields: Fields, expected_format: str, what: str) -> int:
    if not fields.has("format_version"):
        raise RecordError(f"{fields.file} is not a {what}.")
    version = int(fields.array("format_version", "i", ()))
    if version == 1:
        return 1
    if not fields.has("format") or fields.text("format") != expected_format:
        raise RecordError(f"{fields.file} is not a {what}.")
    if version > FORMAT_VERSION:
        raise RecordError(
            f"{fields.file}: field 'format_version' is {version}; this Morvane reads versions 1 to "
            f"{FORMAT_VERSION} (a newer Morvane wrote it)."
        )
    if version < 1:
        raise fields.error("format_version", f"is {version}, not a version")
    return version


def _metadata(fields: Fields) -> dict[str, Any]:
    text = fields.text("run_metadata_json")
    try:
        metadata = json.loads(text)
    except (ValueError, RecursionError):
        raise fields.error("run_metadata_json", "is not JSON") from None
    if not isinstance(metadata, dict):
        raise fields.error("run_metadata_json", "is not a JSON object")
    return metadata


def _spheres(fields: Fields) -> tuple[np.ndarray, np.ndarray, np.ndarray, bool]:
    """Box, positions, radii, labels and periodicity, each checked."""
    box = fields.array("box_lengths_m", "f", (3,))
    if not np.all(box > 0):
        raise fields.error("box_lengths_m", "holds a length that is not positive")
    periodic = bool(fields.array("periodic", "b", ()))
    radii = fields.array("radii_m", "f", (None,))
    count = radii.shape[0]
    if not np.all(radii > 0):
        raise fields.error("radii_m", "holds a radius that is not positive")
    labels = fields.array("classes_index", "i", (count,))
    if count and (int(labels.min()) < 0 or int(labels.max()) >= MAXIMUM_CLASSES):
        raise fields.error("classes_index", f"holds a label outside [0, {MAXIMUM_CLASSES})")
    return box, radii, labels.astype(np.int32), periodic


def _check_no_overlap(fields: Fields, domain: Any, configuration: Any, field: str) -> None:
    """Refuse spheres that overlap or leave a walled box, decided as a Metropolis run decides."""
    from ..monte_carlo import MetropolisOptions, MetropolisSimulator

    if configuration.count == 0:
        return
    options = MetropolisOptions()
    options.random_seed = 1
    options.maximum_displacement = configuration.radii.min()
    try:
        MetropolisSimulator(domain, configuration, options)
    except ValueError as error:
        message = str(error).replace("initial configuration ", "")
        raise fields.error(field, f"does not describe a packing: {message.rstrip('.')}") from None


def load_packing(path: str | os.PathLike[str]) -> PackingResult:
    """Read and check a packing record (any version)."""
    from ..monte_carlo import PackingConfiguration, PackingDomain, packing
    from ..monte_carlo.results import PackingResult

    ureg = get_ureg()
    file, raw = read_record(path, _PACKING)
    fields = Fields(file, raw)
    version = _version(fields, PACKING_FORMAT, _PACKING)
    box, radii, labels, periodic = _spheres(fields)
    count = radii.shape[0]
    positions = fields.array("positions_m", "f", (count, 3))
    classes = fields.scalar_int("number_of_classes", 0, MAXIMUM_CLASSES)
    if count and classes <= int(labels.max()):
        raise fields.error("number_of_classes", f"is {classes}, but a sphere has label {int(labels.max())}")
    criterion: str | None = None
    if version == 1:
        counts = fields.array("statistics_counts", "i", (5,))
        figures = fields.array("statistics_figures", "f", (10,))
        if np.any(counts < 0):
            raise fields.error("statistics_counts", "holds a negative count")
        state = tuple(int(v) for v in counts) + tuple(float(v) for v in figures)
    else:
        state = tuple(fields.scalar_int(f"statistics_{name}", 0, 2**64 - 1) for name in STATISTICS_COUNTS) + tuple(
            float(fields.array(f"statistics_{name}", "f", ())) for name in STATISTICS_FIGURES
        )
        criterion = fields.text("stopping_criterion")
    if state[4] != count:
        raise fields.error(
            f"statistics_{'sphere_count'}" if version > 1 else "statistics_counts",
            f"counts {state[4]} spheres, but the record holds {count}",
        )
    source = fields.text("source")
    metadata = _metadata(fields)
    try:
        domain = PackingDomain([float(v) * ureg.meter for v in box], periodic=periodic)
    except ValueError as error:
        raise fields.error("box_lengths_m", f"is not a box ({str(error).rstrip('.')})") from None
    volume = fields.array("box_volume_m3", "f", ())
    if float(volume) != float(domain.volume.to("meter**3").magnitude):
        raise fields.error("box_volume_m3", "does not match box_lengths_m")
    try:
        configuration = PackingConfiguration.from_arrays(positions * ureg.meter, radii * ureg.meter, labels)
    except ValueError as error:
        raise fields.error("classes_index", f"is refused ({str(error).rstrip('.')})") from None
    _check_no_overlap(fields, domain, configuration, "positions_m")
    statistics = packing.PackingStatistics._cpp_from_state(state)
    binding = packing.Result(domain, configuration, classes, statistics)
    result = PackingResult(binding=binding, source=source, run_metadata=metadata)
    # A criterion the metadata and statistics do not show is kept with the run.
    return result.with_metadata(stopping_criterion=criterion) if criterion != result.stopping_criterion else result


# ---------------------------------------------------------------------------
# Trajectories
# ---------------------------------------------------------------------------


def save_trajectory(path: str | os.PathLike[str], trajectory: Trajectory) -> None:
    """Write a trajectory record: the spheres once, the centres of every frame (metres) and the step of each."""
    metadata = dict(trajectory.metadata)
    np.savez(
        path,
        format=np.str_(TRAJECTORY_FORMAT),
        format_version=np.int64(FORMAT_VERSION),
        box_lengths_m=trajectory.box_lengths_m,
        periodic=np.bool_(trajectory.periodic),
        radii_m=trajectory.radii_m,
        classes_index=trajectory.classes_index.astype(np.int32),
        class_names=np.array(trajectory.names, dtype=np.str_).reshape(-1),
        positions_m=trajectory.frames_m,
        steps=np.asarray(trajectory.steps(), dtype=np.int64),
        source=np.str_(str(metadata.get("source", "file"))),
        stopping_criterion=np.str_(str(metadata.get("stopping_criterion") or "")),
        run_metadata_json=np.str_(json.dumps(metadata.get("run_metadata") or {})),
    )


def is_packing_record(path: str | os.PathLike[str]) -> bool:
    """Whether ``path`` looks like a packing record (its statistics fields), without reading any array."""
    import zipfile

    try:
        with zipfile.ZipFile(path) as archive:
            names = set(archive.namelist())
    except (zipfile.BadZipFile, EOFError, ValueError, OSError):
        return False
    return "statistics_counts.npy" in names or "statistics_sphere_count.npy" in names


def load_trajectory(path: str | os.PathLike[str]) -> Trajectory:
    """Read a trajectory record; a packing record reads as a trajectory of one frame."""
    file, raw = read_record(path, _TRAJECTORY)
    fields = Fields(file, raw)
    if fields.has("statistics_counts") or fields.has("statistics_sphere_count"):
        return Trajectory.from_result(load_packing(file))
    # Version 1 trajectories carried no format fields.
    version = 1 if not fields.has("format") and not fields.has("format_version") else None
    if version is None:
        version = _version(fields, TRAJECTORY_FORMAT, _TRAJECTORY)
    box, radii, labels, periodic = _spheres(fields)
    count = radii.shape[0]
    frames = fields.array("positions_m", "f", (None, count, 3))
    if frames.shape[0] == 0:
        raise fields.error("positions_m", "holds no frame")
    metadata: dict[str, Any] = {"source": "metropolis"}
    names: Sequence[str] = ()
    if version > 1:
        steps = fields.array("steps", "i", (frames.shape[0],))
        names_array = fields.array("class_names", "U", (None,))
        names = tuple(str(n) for n in names_array)
        if count and len(names) <= int(labels.max()):
            raise fields.error("class_names", "names fewer classes than the labels use")
        metadata = {
            "source": fields.text("source"),
            "stopping_criterion": fields.text("stopping_criterion"),
            "run_metadata": _metadata(fields),
            "steps": [int(s) for s in steps],
        }
    return Trajectory(
        box_lengths_m=box,
        periodic=periodic,
        radii_m=radii,
        classes_index=labels,
        frames_m=frames,
        names=tuple(names) or class_names(int(labels.max()) + 1 if count else 0),
        metadata=metadata,
    )
