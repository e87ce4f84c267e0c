"""``morvane gr``: partial g_ab(r) averaged over the configurations of ``trajectory.npz`` (or of any
packing file), up to a largest distance through a cell list, with standard errors from blocks of
configurations."""

from __future__ import annotations

import argparse
import pathlib

from .. import study
from ..io import read_trajectory
from ..study.limits import check_histogram
from ._errors import UserError
from ._files import reading
from ._options import add_bins_option, add_resume_option
from ._progress import Progress
from ._settings import r_max_m

HELP = "partial g_ab(r) averaged over trajectory.npz, or the frames of any packing file (--input), with block errors"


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


def execute(args: argparse.Namespace, out: pathlib.Path, progress: Progress) -> None:
    if args.input:
        source = pathlib.Path(args.input)
        if not source.is_file():
            raise UserError(f"{source} not found.")
        try:
            trajectory = read_trajectory(source, args.length_unit)
        except ImportError as error:
            raise UserError(str(error)) from None
        if len(trajectory.radii_m) < 2:
            raise UserError(f"{source} holds {len(trajectory.radii_m)} spheres; g(r) needs at least two.")
    else:
        with reading(out / "trajectory.npz", "equilibrate") as path:
            trajectory = read_trajectory(path)
    labels = trajectory.classes_index
    classes = int(labels.max()) + 1 if labels.size else 0
    check_histogram(
        trajectory.box_lengths_m, study.class_radii(trajectory.radii_m, labels, classes), args.bins, r_max_m(args)
    )
    study.run_pair_correlation(
        trajectory.domain(),
        trajectory.radii_m,
        trajectory.classes_index,
        list(trajectory.frames_m),
        args.bins,
        out,
        progress,
        r_max_m(args),
        args.threads,
        study.StudyFiles(resume=args.resume),
    )
    print(f"wrote {out / 'gr_simulation.csv'}")
