"""Interrupted runs saved at a chunk boundary and continued in another process.

A checkpoint is a packing record (``*.partial.npz``, readable with
``PackingResult.load``) with ``checkpoint_*`` fields: the engine state the
record itself does not hold (random engine, largest sampled radius or
accumulated displacements and move counters), where the stage's loop stood,
and the settings the run was started with. Continuing from it reaches exactly
the result of the uninterrupted run, because the engines continue draw for
draw from a restored state.
"""

from __future__ import annotations

import hashlib
import json
import os
import pathlib
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Mapping

import numpy as np

from ..io.npz import Fields, RecordError, read_record
from ..io.records import load_packing, save_packing
from ..monte_carlo import ContactShellSamples, PackingConfiguration, packing
from ..monte_carlo.results import PackingResult

if TYPE_CHECKING:
    from ..monte_carlo import MetropolisSimulator, RSASimulator


def snapshot(
    result: PackingResult, count: int | None = None, statistics_state: tuple[Any, ...] | None = None
) -> PackingResult:
    """A copy of the run (its first ``count`` spheres, with the given statistics) that later runs of its engine
    no longer change."""
    configuration = result.configuration
    keep = slice(None) if count is None else slice(0, count)
    copied = PackingConfiguration.from_arrays(
        configuration.positions[keep], configuration.radii[keep], configuration.classes_index[keep]
    )
    state = result.statistics.__getstate__() if statistics_state is None else statistics_state
    statistics = packing.PackingStatistics._cpp_from_state(state)
    binding = packing.Result(result.domain, copied, result.number_of_classes, statistics)
    return PackingResult(binding=binding, source=result.source, run_metadata=result.run_metadata)


def _settings_field(settings: Mapping[str, Any]) -> np.str_:
    return np.str_(json.dumps(dict(settings), sort_keys=True))


def _read_checkpoint(
    path: str | os.PathLike[str], stage: str, settings: Mapping[str, Any]
) -> tuple[PackingResult, Fields]:
    packing = load_packing(path)
    return packing, read_stage_fields(path, stage, settings)


def stage_fields(stage: str, settings: Mapping[str, Any]) -> dict[str, np.str_]:
    """The fields that mark a checkpoint as the ``stage``'s, made with ``settings``."""
    return {"checkpoint_stage": np.str_(stage), "checkpoint_settings_json": _settings_field(settings)}


def read_stage_fields(path: str | os.PathLike[str], stage: str, settings: Mapping[str, Any]) -> Fields:
    """The fields of a checkpoint of ``stage``, refused when it was made with other settings."""
    file, raw = read_record(path, "Morvane checkpoint")
    fields = Fields(file, raw)
    if not fields.has("checkpoint_stage") or fields.text("checkpoint_stage") != stage:
        raise RecordError(f"{file} is not a checkpoint of the {stage} stage.")
    saved = fields.text("checkpoint_settings_json")
    try:
        saved_settings = json.loads(saved)
    except (ValueError, RecursionError):
        raise fields.error("checkpoint_settings_json", "is not JSON") from None
    wanted = json.loads(json.dumps(dict(settings), sort_keys=True))
    if saved_settings != wanted:
        changed = (
            sorted(key for key in set(saved_settings) | set(wanted) if saved_settings.get(key) != wanted.get(key))
            if isinstance(saved_settings, dict)
            else ["all"]
        )
        raise RecordError(
            f"{file} was saved by a run with other settings ({', '.join(changed)}); "
            "start again without resuming, or resume with the same settings."
        )
    return fields


def read_baselines(fields: Fields) -> dict[str, int]:
    """The move counts an equilibration checkpoint holds for the start of its warm-up and production."""
    try:
        baselines = json.loads(fields.text("checkpoint_baselines_json"))
    except (ValueError, RecursionError):
        raise fields.error("checkpoint_baselines_json", "is not JSON") from None
    if not isinstance(baselines, dict) or not all(
        isinstance(k, str) and isinstance(v, int) for k, v in baselines.items()
    ):
        raise fields.error("checkpoint_baselines_json", "is not a table of move counts")
    return baselines


class RSACheckpoint:
    """An RSA run between two chunks: the packing so far and the engine state beyond it.

    Placed spheres never move, so the packing at a chunk's end is the first
    spheres of the engine's live configuration at any later moment: a capture
    after every chunk keeps only counts, statistics and the engine state, and
    the spheres are copied when the checkpoint is saved or restored.
    """

    def __init__(
        self,
        result: PackingResult,
        largest_sampled_radius_m: float,
        random_engine_state: str,
        chunks: int,
        count: int | None = None,
        statistics_state: tuple[Any, ...] | None = None,
    ) -> None:
        self._result = result
        self._count = count
        self._statistics_state = statistics_state
        self._packing: PackingResult | None = None if count is not None else result
        self.largest_sampled_radius_m = largest_sampled_radius_m
        self.random_engine_state = random_engine_state
        self.chunks = chunks

    @property
    def packing(self) -> PackingResult:
        if self._packing is None:
            self._packing = snapshot(self._result, self._count, self._statistics_state)
        return self._packing

    @classmethod
    def capture(cls, simulator: RSASimulator, result: PackingResult, chunks: int) -> RSACheckpoint:
        largest, state = simulator._cpp_checkpoint()
        statistics = result.statistics.__getstate__()
        return cls(result, float(largest), str(state), int(chunks), int(statistics[4]), statistics)

    def restore(self, simulator: RSASimulator) -> None:
        packing = self.packing
        simulator._cpp_restore(
            packing.configuration, packing.statistics, self.largest_sampled_radius_m, self.random_engine_state
        )

    def save(self, path: str | os.PathLike[str], settings: Mapping[str, Any]) -> None:
        save_packing(
            path,
            self.packing,
            checkpoint_stage=np.str_("rsa"),
            checkpoint_settings_json=_settings_field(settings),
            checkpoint_chunks=np.int64(self.chunks),
            checkpoint_largest_sampled_radius_m=np.float64(self.largest_sampled_radius_m),
            checkpoint_random_engine_state=np.str_(self.random_engine_state),
        )

    @classmethod
    def load(cls, path: str | os.PathLike[str], settings: Mapping[str, Any]) -> RSACheckpoint:
        packing, fields = _read_checkpoint(path, "rsa", settings)
        return cls(
            packing,
            float(fields.array("checkpoint_largest_sampled_radius_m", "f", ())),
            fields.text("checkpoint_random_engine_state"),
            fields.scalar_int("checkpoint_chunks", 0),
        )


@dataclass
class MetropolisCheckpoint:
    """An equilibration between two chunks: where its loop stood and the engine state."""

    packing: PackingResult
    displacements_m: np.ndarray
    counters: tuple[int, int, int, int, float]
    random_engine_state: str
    chunks: int
    maximum_displacement_m: float
    # Move counters at the start of the warm-up and of the production.
    baselines: dict[str, int] = field(default_factory=dict)
    snapshots_m: list[np.ndarray] = field(default_factory=list)
    # Measurements taken during the chunks that the caller keeps (contact-shell samples).
    contact_samples: int = 0

    @classmethod
    def capture(
        cls,
        simulator: MetropolisSimulator,
        result: PackingResult,
        chunks: int,
        maximum_displacement_m: float,
        baselines: Mapping[str, int],
        snapshots_m: list[np.ndarray],
    ) -> MetropolisCheckpoint:
        statistics = simulator.statistics
        counters = (
            int(statistics.attempted_moves),
            int(statistics.accepted_moves),
            int(statistics.rejected_moves),
            int(statistics.completed_sweeps),
            float(statistics.total_runtime_seconds),
        )
        return cls(
            snapshot(result),
            np.asarray(simulator.cumulative_displacements.to("meter").magnitude, dtype=np.float64),
            counters,
            simulator._cpp_random_engine_state,
            int(chunks),
            float(maximum_displacement_m),
            dict(baselines),
            list(snapshots_m),
        )

    def restore(self, simulator: MetropolisSimulator) -> None:
        positions = np.asarray(self.packing.configuration.positions.to("meter").magnitude, dtype=np.float64)
        simulator._cpp_restore(positions.reshape(-1, 3), self.displacements_m, *self.counters, self.random_engine_state)

    def save(self, path: str | os.PathLike[str], settings: Mapping[str, Any]) -> None:
        count = self.packing.configuration.count
        save_packing(
            path,
            self.packing,
            checkpoint_stage=np.str_("equilibrate"),
            checkpoint_settings_json=_settings_field(settings),
            checkpoint_chunks=np.int64(self.chunks),
            checkpoint_maximum_displacement_m=np.float64(self.maximum_displacement_m),
            checkpoint_cumulative_displacements_m=self.displacements_m.reshape(-1, 3),
            checkpoint_attempted_moves=np.uint64(self.counters[0]),
            checkpoint_accepted_moves=np.uint64(self.counters[1]),
            checkpoint_rejected_moves=np.uint64(self.counters[2]),
            checkpoint_completed_sweeps=np.uint64(self.counters[3]),
            checkpoint_total_runtime_seconds=np.float64(self.counters[4]),
            checkpoint_baselines_json=np.str_(json.dumps(self.baselines)),
            checkpoint_snapshots_m=np.asarray(self.snapshots_m, dtype=np.float64).reshape(-1, count, 3),
            checkpoint_contact_samples=np.int64(self.contact_samples),
            checkpoint_random_engine_state=np.str_(self.random_engine_state),
        )

    @classmethod
    def load(cls, path: str | os.PathLike[str], settings: Mapping[str, Any]) -> MetropolisCheckpoint:
        packing, fields = _read_checkpoint(path, "equilibrate", settings)
        count = packing.configuration.count
        baselines = read_baselines(fields)
        counters = tuple(
            fields.scalar_int(f"checkpoint_{name}", 0, 2**64 - 1)
            for name in ("attempted_moves", "accepted_moves", "rejected_moves", "completed_sweeps")
        ) + (float(fields.array("checkpoint_total_runtime_seconds", "f", ())),)
        snapshots = fields.array("checkpoint_snapshots_m", "f", (None, count, 3))
        return cls(
            packing,
            fields.array("checkpoint_cumulative_displacements_m", "f", (count, 3)),
            counters,  # type: ignore[arg-type]
            fields.text("checkpoint_random_engine_state"),
            fields.scalar_int("checkpoint_chunks", 0),
            float(fields.array("checkpoint_maximum_displacement_m", "f", ())),
            baselines,
            list(snapshots),
            fields.scalar_int("checkpoint_contact_samples", 0),
        )


@dataclass
class PairCorrelationCheckpoint:
    """An average of g_ab(r) over configurations, part way: the g of each configuration done."""

    each: list[np.ndarray]

    def save(self, path: str | os.PathLike[str], settings: Mapping[str, Any]) -> None:
        np.savez(
            path,
            format=np.str_("morvane.gr_checkpoint"),
            format_version=np.int64(1),
            checkpoint_settings_json=_settings_field(settings),
            checkpoint_g_of_each_configuration=np.asarray(self.each, dtype=np.float64),
        )

    @classmethod
    def load(cls, path: str | os.PathLike[str], settings: Mapping[str, Any]) -> PairCorrelationCheckpoint:
        file, raw = read_record(path, "Morvane g(r) checkpoint")
        fields = Fields(file, raw)
        if not fields.has("format") or fields.text("format") != "morvane.gr_checkpoint":
            raise RecordError(f"{file} is not a Morvane g(r) checkpoint.")
        if fields.text("checkpoint_settings_json") != str(_settings_field(settings)):
            raise RecordError(
                f"{file} was saved by a run with other settings; start again without resuming, "
                "or resume with the same settings."
            )
        return cls(list(fields.array("checkpoint_g_of_each_configuration", "f", (None, None, None, None))))


# ---------------------------------------------------------------------------
# Where each stage of a study stands in a folder
# ---------------------------------------------------------------------------

RSA_PARTIAL = "rsa.partial.npz"
EQUILIBRATION_PARTIAL = "equilibrated.partial.npz"
CONTACT_SHELLS_PARTIAL = "contact_shells.partial.npz"
PAIR_CORRELATION_PARTIAL = "gr.partial.npz"


def load_contact_samples(path: pathlib.Path, domain: Any, expected: int | None = None) -> Any:
    """The contact-shell samples saved beside an equilibration (``expected`` of them, when given)."""
    if not path.is_file():
        raise RecordError(f"{path} not found: the equilibration cannot continue without its contact samples.")
    try:
        samples = ContactShellSamples.load(path, domain)
    except (ValueError, KeyError, OSError, EOFError) as error:
        raise RecordError(f"{path}: not readable contact samples ({error}).") from None
    if expected is not None and len(samples) != expected:
        raise RecordError(f"{path} holds {len(samples)} contact samples where its checkpoint counts {expected}.")
    return samples


def digest(*arrays: np.ndarray) -> str:
    """A fingerprint of arrays, so a checkpoint continues only the run it was made from."""
    hasher = hashlib.sha256()
    for array in arrays:
        hasher.update(np.ascontiguousarray(array).tobytes())
    return hasher.hexdigest()


def rsa_resume_point(
    out: pathlib.Path, settings: Mapping[str, Any]
) -> tuple[RSACheckpoint | None, PackingResult | None]:
    """The checkpoint to continue, or the packing a completed run left, or neither."""
    partial = out / RSA_PARTIAL
    if partial.is_file():
        return RSACheckpoint.load(partial, settings), None
    done = out / "rsa.npz"
    if done.is_file():
        packing = load_packing(done)
        if packing.run_metadata.get("random_seed") != settings["seed"]:
            raise RecordError(f"{done} was grown with another seed; start again without resuming.")
        return None, packing
    return None, None


def equilibration_settings(
    packing: PackingResult, seed: int, warmup_sweeps: int, production_sweeps: int, snapshots: int
) -> dict[str, Any]:
    positions = np.asarray(packing.configuration.positions.to("meter").magnitude, dtype=np.float64)
    return {
        "seed": seed,
        "warmup_sweeps": warmup_sweeps,
        "production_sweeps": production_sweeps,
        "snapshots": snapshots,
        "packing_sha256": digest(positions),
    }
