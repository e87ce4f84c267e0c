"""Replicas: one run of the study for one mixture and one seed, and the small result file each leaves
in its folder, from which a rerun takes it instead of running it again."""

from __future__ import annotations

import dataclasses
import hashlib
import json
import math
import os
import pathlib
import uuid
import zipfile
from dataclasses import dataclass, field
from typing import Any

import numpy as np

from .. import __version__
from ..io.npz import Fields, read_record
from ..study import StudyFiles, StudyParameters, StudySettings, run_study
from ..study.engines import DEFAULT_ENGINE

REPLICA_FILE = "replica.npz"


# Settings that change how fast a replica runs, never what it finds.
_SPEED_SETTINGS = ("threads",)


@dataclass
class Replica:
    """One study to run: a mixture, the run settings and a seed."""

    parameters: StudyParameters
    settings: StudySettings
    seed: int
    # How its study files are written; not part of the replica's identity.
    files: StudyFiles | None = None

    def record(self) -> dict[str, Any]:
        """The replica as JSON: every field of the parameters and settings (so a
        field added later tells replicas apart too), the mixture's numbers as
        floats (so 1 and 1.0 name the same replica), and the package version
        (so an upgrade does not mix old results into new ones)."""
        parameters = dataclasses.asdict(self.parameters)
        parameters["radii"] = [float(r) for r in self.parameters.radii]
        parameters["number_fractions"] = [float(x) for x in self.parameters.number_fractions]
        parameters["volume_fraction"] = float(self.parameters.volume_fraction)
        return plain(
            {
                "parameters": parameters,
                "settings": settings_record(self.settings),
                "seed": int(self.seed),
                "version": __version__,
            }
        )

    @property
    def key(self) -> str:
        """Name of the replica's task and folder: readable, and unique to its parameters, settings and seed."""
        text = json.dumps(self.record(), sort_keys=True)
        digest = hashlib.sha256(text.encode("utf-8")).hexdigest()[:12]
        return f"phi{self.parameters.volume_fraction:.6g}-seed{self.seed}-{digest}"


# The arrays of a replica's result file, by field name.
_REPLICA_ARRAYS = (
    "centers_m",
    "g_simulation",
    "g_percus_yevick",
    "class_radii_m",
    "densities_per_m3",
    "k_per_m",
    "S_ab",
    "S",
)


@dataclass
class ReplicaResult:
    """What one replica measured: its summary and its tables (lengths in metres)."""

    key: str
    seed: int
    summary: dict[str, Any]
    centers_m: np.ndarray
    g_simulation: np.ndarray
    g_percus_yevick: np.ndarray
    class_radii_m: np.ndarray
    densities_per_m3: np.ndarray
    # S_ab(k) and the number-number S(k) on the shells' mean |k| (1/m); empty
    # when the study ran without its reciprocal-space stage.
    k_per_m: np.ndarray = field(default_factory=lambda: np.empty(0))
    S_ab: np.ndarray = field(default_factory=lambda: np.empty((0, 0, 0)))
    S: np.ndarray = field(default_factory=lambda: np.empty(0))

    def save(self, path: pathlib.Path) -> None:
        """Write the result in one step: a reader finds the whole file or none."""
        partial = path.with_name(f".{path.name}.{uuid.uuid4().hex}.partial")
        with open(partial, "wb") as stream:
            np.savez(
                stream,
                key=np.str_(self.key),
                seed=np.int64(self.seed),
                summary_json=np.str_(json.dumps(self.summary)),
                **{name: getattr(self, name) for name in _REPLICA_ARRAYS},
            )
        os.replace(partial, path)

    @classmethod
    def load(cls, path: pathlib.Path) -> ReplicaResult:
        """The result of a file, every field checked: a damaged one raises ``ValueError`` naming the field."""
        file, raw = read_record(path, "replica result")
        fields = Fields(file, raw)
        summary = _summary(fields)
        g = _floats(fields, "g_simulation", (None, None, None))
        classes, _, bins = g.shape
        if g.shape[1] != classes:
            raise fields.error("g_simulation", "is not square in its classes")
        tables = {
            "centers_m": fields.array("centers_m", "f", (bins,)),
            "g_simulation": g,
            "g_percus_yevick": _floats(fields, "g_percus_yevick", (classes, classes, bins)),
            "class_radii_m": _floats(fields, "class_radii_m", (classes,)),
            "densities_per_m3": _floats(fields, "densities_per_m3", (classes,)),
        }
        # A class without spheres has NaN for its radius and its g; every
        # number of the classes present must be finite.
        present = np.isfinite(tables["class_radii_m"])
        pairs = np.outer(present, present)
        for name in ("g_simulation", "g_percus_yevick"):
            if not np.all(np.isfinite(tables[name][pairs])):
                raise fields.error(name, "holds a value that is not finite")
        if not np.all(np.isfinite(tables["densities_per_m3"][present])):
            raise fields.error("densities_per_m3", "holds a value that is not finite")
        # S(k) holds NaN in shells without vectors; only its shape is checked.
        k = _floats(fields, "k_per_m", (None,)) if fields.has("k_per_m") else np.empty(0)
        shells = k.shape[0]
        tables["k_per_m"] = k
        for name, shape in (("S_ab", (classes, classes, shells) if shells else (0, 0, 0)), ("S", (shells,))):
            tables[name] = _floats(fields, name, shape) if fields.has(name) else np.empty(shape)
        return cls(key=fields.text("key"), seed=int(fields.array("seed", "i", ())), summary=summary, **tables)


def _floats(fields: Fields, name: str, shape: tuple[int | None, ...]) -> np.ndarray:
    """A floating-point field of that shape (None: any), NaN allowed."""
    if not fields.has(name):
        raise fields.error(name, "is missing")
    value = fields.fields[name]
    if value.dtype.kind != "f" or value.ndim != len(shape) or any(
        w is not None and w != n for w, n in zip(shape, value.shape)
    ):
        raise fields.error(name, f"has type {value.dtype} and shape {value.shape}, not floating point of {shape}")
    return value


# Parts of a study summary the aggregate and the command's table read.
_SUMMARY_TABLES = ("contact_simulation", "contact_bmcsl", "contact_percus_yevick", "compressibility_factor")


def _summary(fields: Fields) -> dict[str, Any]:
    try:
        summary = json.loads(fields.text("summary_json"))
    except (ValueError, RecursionError):
        raise fields.error("summary_json", "is not JSON") from None
    if not isinstance(summary, dict) or not all(isinstance(summary.get(k), dict) for k in _SUMMARY_TABLES):
        raise fields.error("summary_json", "is not a study summary")
    return summary


def settings_record(settings: StudySettings) -> dict[str, Any]:
    record = {k: v for k, v in dataclasses.asdict(settings).items() if k not in _SPEED_SETTINGS}
    # Replicas and ensembles of Metropolis keep the names and records they had before the engine could be chosen.
    if record.get("engine") == DEFAULT_ENGINE:
        del record["engine"]
    return record


def replica_folder(out: pathlib.Path, replica: Replica) -> pathlib.Path:
    return out / "replicas" / replica.key


def run_replica(replica: Replica, out: str | None) -> ReplicaResult:
    """Run one replica (the body of its task); with a folder, write its study
    files (no figures) and then its result file there."""
    folder = None
    if out is not None:
        folder = replica_folder(pathlib.Path(out), replica)
        folder.mkdir(parents=True, exist_ok=True)
    done = run_study(
        replica.parameters, replica.seed, replica.settings, out=folder, figures=False, files=replica.files
    )
    reciprocal = {}
    if done.reciprocal is not None:
        simulated = done.reciprocal.simulation
        reciprocal = {"k_per_m": simulated["k_mean"], "S_ab": simulated["S_ab"], "S": simulated["S"]}
    result = ReplicaResult(
        key=replica.key,
        seed=replica.seed,
        summary=done.summary,
        centers_m=done.centers_m,
        g_simulation=done.g_simulation,
        g_percus_yevick=done.g_percus_yevick,
        class_radii_m=done.class_radii_m,
        densities_per_m3=done.densities_per_m3,
        **reciprocal,
    )
    if folder is not None:
        result.save(folder / REPLICA_FILE)
    return result


def finished(path: pathlib.Path, replica: Replica) -> ReplicaResult | None:
    """The replica's result on disk, or None to run it: a missing, damaged or
    foreign file is no result."""
    if not path.is_file():
        return None
    try:
        result = ReplicaResult.load(path)
    except (OSError, ValueError, KeyError, EOFError, zipfile.BadZipFile, RecursionError):
        return None
    return result if result.key == replica.key else None


def plain(value: Any) -> Any:
    """JSON-ready: tuples as lists, NumPy numbers as Python ones, NaN as null."""
    if isinstance(value, dict):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, np.generic):
        value = value.item()
    if isinstance(value, float) and not math.isfinite(value):
        return None
    return value
