"""``morvane gr``: partial g_ab(r) averaged over the configurations of a trajectory."""

from __future__ import annotations

import argparse
import pathlib

import numpy as np

from .. import study
from ..checkpoints import PairCorrelationCheckpoint
from ..io import read_trajectory
from ._common import Progress, UserError, add_bins_option, add_resume_option, finished, require

HELP = "partial g_ab(r) averaged over trajectory.npz, or over the frames of any packing file (--input)"


def add_arguments(sub: argparse.ArgumentParser) -> None:
    add_bins_option(sub)
    add_resume_option(sub)
    sub.add_argument(
        "--input",
        default=None,
        help="packing or trajectory to read instead of trajectory.npz: a Morvane .npz, a .gsd or an extended .xyz",
    )
    sub.add_argument(
        "--length-unit",
        default=None,
        help="unit of the lengths in an --input file that states none (e.g. um, or 'diameter')",
    )


def stage_gr(args: argparse.Namespace, out: pathlib.Path, progress: Progress) -> tuple[np.ndarray, np.ndarray]:
    if getattr(args, "input", None):
        source = pathlib.Path(args.input)
        if not source.is_file():
            raise UserError(f"{source} not found.")
    else:
        source = require(out / "trajectory.npz", "equilibrate")
    try:
        trajectory = read_trajectory(source, getattr(args, "length_unit", None))
    except ImportError as error:
        raise UserError(str(error)) from None
    box = trajectory.domain()
    settings = {"input": str(source.resolve()), "bins": args.bins, "frames": len(trajectory.frames_m)}
    partial = out / "gr.partial.npz"
    resume = None
    if getattr(args, "resume", False) and partial.is_file():
        checkpoint = PairCorrelationCheckpoint.load(partial, settings)
        classes = trajectory.number_of_classes
        if checkpoint.total.shape[1:] != (classes, args.bins) or checkpoint.configurations > len(trajectory.frames_m):
            raise UserError(f"{partial} does not fit {source}; run without --resume.")
        resume = (checkpoint.total, checkpoint.configurations)
    latest: list[PairCorrelationCheckpoint] = []

    def keep(total: np.ndarray, configurations: int) -> None:
        latest[:] = [PairCorrelationCheckpoint(total, configurations)]

    progress.open("g(r)", len(trajectory.frames_m), "config")
    try:
        centers, g = study.average_pair_correlation(
            box,
            trajectory.radii_m,
            trajectory.classes_index,
            list(trajectory.frames_m),
            args.bins,
            progress=progress,
            resume=resume,
            on_configuration=keep,
        )
    except KeyboardInterrupt:
        if latest:
            latest[-1].save(partial, settings)
        raise
    finally:
        progress.close()
    study.write_gr_csv(out / "gr_simulation.csv", centers, g)
    finished(partial)
    return centers, g


def execute(args: argparse.Namespace, out: pathlib.Path, progress: Progress) -> None:
    stage_gr(args, out, progress)
    print(f"wrote {out / 'gr_simulation.csv'}")
