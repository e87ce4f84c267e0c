"""An event-chain equilibration saved between two chunks, and which engine wrote a checkpoint.

The record is a packing record (``equilibrated.partial.npz``, the name the Metropolis checkpoint uses)
whose ``checkpoint_stage`` names the event-chain engine, with the chain counters, the random engine
and the spheres' velocities the Newtonian chains carry. A run continued from it reaches the result of
the uninterrupted run bit for bit: the engine goes on draw for draw from the restored state.
"""

from __future__ import annotations

import json
import os
from dataclasses import dataclass, field
from typing import Any, Mapping

import numpy as np

from ..io.npz import Fields, RecordError, read_record
from ..io.records import save_packing
from ..monte_carlo.results import PackingResult
from .checkpoints import _read_checkpoint, _settings_field, read_baselines, snapshot

EVENT_CHAIN_STAGE = "equilibrate-event-chain"
# What each engine's checkpoint names as its stage (the Metropolis name predates the choice of engine).
CHECKPOINT_STAGES = {"metropolis": "equilibrate", "event-chain": EVENT_CHAIN_STAGE}


def checkpoint_engine(path: str | os.PathLike[str]) -> str | None:
    """The engine whose equilibration checkpoint ``path`` is (None: no equilibration checkpoint, or a file
    too damaged to tell, which the engine's own reader then names)."""
    try:
        file, raw = read_record(path, "Morvane checkpoint")
    except RecordError:
        return None
    fields = Fields(file, raw)
    stage = fields.text("checkpoint_stage") if fields.has("checkpoint_stage") else None
    return next((engine for engine, name in CHECKPOINT_STAGES.items() if name == stage), None)


@dataclass
class EventChainCheckpoint:
    """An event-chain equilibration between two chunks: where its loop stood and the engine state."""

    packing: PackingResult
    displacements_m: np.ndarray
    velocities: np.ndarray
    # completed chains, liftings, completed sweeps, chain length (m), lifting distance (m), seconds.
    counters: tuple[int, int, int, float, float, float]
    random_engine_state: str
    chunks: int
    baselines: dict[str, int] = field(default_factory=dict)
    snapshots_m: list[np.ndarray] = field(default_factory=list)
    contact_samples: int = 0

    @classmethod
    def capture(
        cls,
        simulator: Any,
        result: PackingResult,
        chunks: int,
        baselines: Mapping[str, int],
        snapshots_m: list[np.ndarray],
    ) -> EventChainCheckpoint:
        statistics = simulator.statistics
        counters = (
            int(statistics.completed_chains),
            int(statistics.liftings),
            int(statistics.completed_sweeps),
            float(statistics.total_chain_length.to("meter").magnitude),
            float(statistics.total_lifting_distance.to("meter").magnitude),
            float(statistics.total_runtime_seconds),
        )
        return cls(
            snapshot(result),
            np.asarray(simulator.cumulative_displacements.to("meter").magnitude, dtype=np.float64),
            np.array(simulator._cpp_velocities, dtype=np.float64),
            counters,
            simulator._cpp_random_engine_state,
            int(chunks),
            dict(baselines),
            list(snapshots_m),
        )

    def restore(self, simulator: Any) -> None:
        positions = np.asarray(self.packing.configuration.positions.to("meter").magnitude, dtype=np.float64)
        simulator._cpp_restore(
            positions.reshape(-1, 3),
            self.displacements_m,
            *self.counters,
            self.random_engine_state,
            self.velocities.reshape(-1, 3),
        )

    def save(self, path: str | os.PathLike[str], settings: Mapping[str, Any]) -> None:
        count = self.packing.configuration.count
        chains, liftings, sweeps, length, lifting, seconds = self.counters
        save_packing(
            path,
            self.packing,
            checkpoint_stage=np.str_(EVENT_CHAIN_STAGE),
            checkpoint_settings_json=_settings_field(settings),
            checkpoint_chunks=np.int64(self.chunks),
            checkpoint_cumulative_displacements_m=self.displacements_m.reshape(-1, 3),
            checkpoint_velocities=self.velocities.reshape(-1, 3),
            checkpoint_completed_chains=np.uint64(chains),
            checkpoint_liftings=np.uint64(liftings),
            checkpoint_completed_sweeps=np.uint64(sweeps),
            checkpoint_total_chain_length_m=np.float64(length),
            checkpoint_total_lifting_distance_m=np.float64(lifting),
            checkpoint_total_runtime_seconds=np.float64(seconds),
            checkpoint_baselines_json=np.str_(json.dumps(self.baselines)),
            checkpoint_snapshots_m=np.asarray(self.snapshots_m, dtype=np.float64).reshape(-1, count, 3),
            checkpoint_contact_samples=np.int64(self.contact_samples),
            checkpoint_random_engine_state=np.str_(self.random_engine_state),
        )

    @classmethod
    def load(cls, path: str | os.PathLike[str], settings: Mapping[str, Any]) -> EventChainCheckpoint:
        packing, fields = _read_checkpoint(path, EVENT_CHAIN_STAGE, settings)
        count = packing.configuration.count
        counts = tuple(
            fields.scalar_int(f"checkpoint_{name}", 0, 2**64 - 1)
            for name in ("completed_chains", "liftings", "completed_sweeps")
        )
        lengths = tuple(
            float(fields.array(f"checkpoint_{name}", "f", ()))
            for name in ("total_chain_length_m", "total_lifting_distance_m", "total_runtime_seconds")
        )
        return cls(
            packing,
            fields.array("checkpoint_cumulative_displacements_m", "f", (count, 3)),
            fields.array("checkpoint_velocities", "f", (count, 3)),
            counts + lengths,  # type: ignore[arg-type]
            fields.text("checkpoint_random_engine_state"),
            fields.scalar_int("checkpoint_chunks", 0),
            read_baselines(fields),
            list(fields.array("checkpoint_snapshots_m", "f", (None, count, 3))),
            fields.scalar_int("checkpoint_contact_samples", 0),
        )


def refuse_other_engine(path: str | os.PathLike[str], written_by: str, engine: str) -> None:
    """Stop a resume that would continue with one engine what the other engine began."""
    if written_by != engine:
        raise RecordError(
            f"{path} was written by the {written_by} engine and this run asks for the {engine} engine: neither "
            f"continues the other's run; resume with --engine {written_by}, or start again without resuming."
        )
