"""``morvane equilibrate``: Metropolis sweeps on ``compressed.npz`` (or ``rsa.npz``), with a trajectory for g(r)."""

from __future__ import annotations

import argparse
import pathlib
from typing import Any, Sequence

import numpy as np

from .. import study
from ._common import Progress, add_sweep_options, require

HELP = "equilibrate compressed.npz (rsa.npz when there is none) by Metropolis sweeps"


def add_arguments(sub: argparse.ArgumentParser) -> None:
    add_sweep_options(sub)


def stage_equilibrate(
    args: argparse.Namespace, out: pathlib.Path, progress: Progress, packing: Any
) -> study.Equilibration:
    latest: list[Any] = []

    def keep(result: Any, snapshots: list[np.ndarray]) -> None:
        latest[:] = [result, list(snapshots)]

    progress.open("warm-up", args.warmup_sweeps, "sweep")
    progress.open("production", args.sweeps, "sweep")
    try:
        run = study.equilibrate(
            packing,
            args.seed,
            warmup_sweeps=args.warmup_sweeps,
            production_sweeps=args.sweeps,
            snapshots=args.snapshots,
            progress=progress,
            on_chunk=keep,
        )
    except KeyboardInterrupt:
        if latest:
            latest[0].save(out / "equilibrated.partial.npz")
            if latest[1]:
                save_trajectory(out / "trajectory.partial.npz", latest[0], latest[1])
        raise
    finally:
        progress.close()
    run.result.save(out / "equilibrated.npz")
    run.result.to_xyz(out / "equilibrated.xyz")
    snapshots = run.snapshots or [np.asarray(run.result.configuration.positions.to("meter").magnitude)]
    save_trajectory(out / "trajectory.npz", run.result, snapshots)
    study.write_json(
        out / "metropolis.json",
        {
            "maximum_displacement_m": run.maximum_displacement_m,
            "warmup_acceptance": run.warmup_acceptance,
            "production_acceptance": run.production_acceptance,
            "production_sweeps": run.production_sweeps,
            "snapshots": len(snapshots),
        },
    )
    return run


def save_trajectory(path: pathlib.Path, result: Any, snapshots: Sequence[np.ndarray]) -> None:
    configuration = result.configuration
    np.savez(
        path,
        box_lengths_m=np.asarray(result.domain.lengths.to("meter").magnitude),
        periodic=np.bool_(result.domain.periodic),
        radii_m=np.asarray(configuration.radii.to("meter").magnitude),
        classes_index=np.asarray(configuration.classes_index, dtype=np.int32),
        positions_m=np.asarray(snapshots, dtype=np.float64).reshape(len(snapshots), -1, 3),
    )


def execute(args: argparse.Namespace, out: pathlib.Path, progress: Progress) -> None:
    from ..monte_carlo import PackingResult

    compressed = out / "compressed.npz"
    source = compressed if compressed.is_file() else require(out / "rsa.npz", "rsa")
    run = stage_equilibrate(args, out, progress, PackingResult.load(source))
    print(f"{run.result}  acceptance={run.production_acceptance:.3f}")
