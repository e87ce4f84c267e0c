"""``morvane equilibrate``: Metropolis sweeps on ``rsa.npz``, with a trajectory for g(r)."""

from __future__ import annotations

import argparse
import hashlib
import json
import pathlib
from typing import Any

import numpy as np

from .. import study
from ..checkpoints import MetropolisCheckpoint
from ..io import Trajectory, load_trajectory, save_trajectory, write_gsd, write_xyz
from ._common import (
    Progress,
    UserError,
    add_length_unit_option,
    add_resume_option,
    add_sweep_options,
    file_length_unit,
    finished,
    require,
)

HELP = "equilibrate rsa.npz by Metropolis sweeps"
TRAJECTORY_FORMATS = ("gsd", "xyz", "npz")


def add_arguments(sub: argparse.ArgumentParser) -> None:
    add_sweep_options(sub)
    add_resume_option(sub)
    add_length_unit_option(sub, "unit of lengths in the XYZ and GSD files (default: that of the radii)")
    sub.add_argument(
        "--trajectory-format",
        choices=TRAJECTORY_FORMATS,
        default="gsd",
        help="file the snapshots go to besides trajectory.npz: trajectory.gsd (needs the gsd package) "
        "or multi-frame extended trajectory.xyz; npz: none (default: %(default)s)",
    )


def equilibrate_settings(args: argparse.Namespace, packing: Any) -> dict[str, Any]:
    """What decides the equilibration: a checkpoint continues only a run with the same."""
    positions = np.ascontiguousarray(packing.configuration.positions.to("meter").magnitude, dtype=np.float64)
    return {
        "seed": args.seed,
        "warmup_sweeps": args.warmup_sweeps,
        "sweeps": args.sweeps,
        "snapshots": args.snapshots,
        "packing_sha256": hashlib.sha256(positions.tobytes()).hexdigest(),
    }


def stage_equilibrate(
    args: argparse.Namespace, out: pathlib.Path, progress: Progress, packing: Any
) -> study.Equilibration:
    from ..monte_carlo import PackingResult

    settings = equilibrate_settings(args, packing)
    partial = out / "equilibrated.partial.npz"
    resume = None
    if getattr(args, "resume", False):
        if partial.is_file():
            resume = MetropolisCheckpoint.load(partial, settings)
        elif (out / "equilibrated.npz").is_file() and (out / "trajectory.npz").is_file():
            return finished_equilibration(out, settings, PackingResult.load(out / "equilibrated.npz"))
    latest: list[MetropolisCheckpoint] = []

    def keep(checkpoint: MetropolisCheckpoint) -> None:
        latest[:] = [checkpoint]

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
            resume=resume,
        )
    except KeyboardInterrupt:
        if latest:
            latest[-1].save(partial, settings)
        raise
    finally:
        progress.close()
    unit = file_length_unit(args, out)
    run.result.save(out / "equilibrated.npz")
    run.result.to_xyz(out / "equilibrated.xyz", unit)
    snapshots = run.snapshots or [np.asarray(run.result.configuration.positions.to("meter").magnitude)]
    slices = study._chunk_sizes(args.sweeps, max(1, args.sweeps // max(1, args.snapshots)))
    steps = (args.warmup_sweeps + np.cumsum(slices)).tolist() if run.snapshots else [args.warmup_sweeps]
    trajectory = Trajectory.from_result(run.result, snapshots, steps)
    save_trajectory(out / "trajectory.npz", trajectory)
    if args.trajectory_format == "gsd":
        try:
            write_gsd(out / "trajectory.gsd", trajectory, unit)
        except ImportError as error:
            raise UserError(f"{error} (or choose --trajectory-format xyz)") from None
    elif args.trajectory_format == "xyz":
        write_xyz(out / "trajectory.xyz", trajectory, unit)
    study.write_json(
        out / "metropolis.json",
        {
            "maximum_displacement_m": run.maximum_displacement_m,
            "warmup_acceptance": run.warmup_acceptance,
            "production_acceptance": run.production_acceptance,
            "production_sweeps": run.production_sweeps,
            "snapshots": len(snapshots),
            "settings": settings,
        },
    )
    finished(partial)
    return run


def finished_equilibration(out: pathlib.Path, settings: dict[str, Any], result: Any) -> study.Equilibration:
    """The equilibration a completed earlier run left in the folder, if it had these settings."""
    record = json.loads(require(out / "metropolis.json", "equilibrate").read_text(encoding="utf-8"))
    if record.get("settings") != json.loads(json.dumps(settings)):
        raise UserError(f"{out / 'equilibrated.npz'} was made with other settings; run without --resume.")
    trajectory = load_trajectory(out / "trajectory.npz")
    return study.Equilibration(
        result=result,
        snapshots=list(trajectory.frames_m),
        maximum_displacement_m=record["maximum_displacement_m"],
        warmup_acceptance=record["warmup_acceptance"],
        production_acceptance=record["production_acceptance"],
        production_sweeps=record["production_sweeps"],
    )


def execute(args: argparse.Namespace, out: pathlib.Path, progress: Progress) -> None:
    from ..monte_carlo import PackingResult

    run = stage_equilibrate(args, out, progress, PackingResult.load(require(out / "rsa.npz", "rsa")))
    print(f"{run.result}  acceptance={run.production_acceptance:.3f}")
