"""``morvane gr``: partial g_ab(r) averaged over the configurations of ``trajectory.npz``, up to a
largest distance through a cell list, with standard errors from blocks of configurations."""

from __future__ import annotations

import argparse
import pathlib

import numpy as np

from .. import study
from .._unit_registry import get_ureg
from ._common import Progress, UserError, add_bins_option, require

HELP = "partial g_ab(r) averaged over trajectory.npz, with block errors"


def add_arguments(sub: argparse.ArgumentParser) -> None:
    add_bins_option(sub)


def gr_range(args: argparse.Namespace, box_lengths_m: np.ndarray, class_radii_m: np.ndarray) -> tuple[float, int]:
    """(r_max in metres, bins) from the options, the study's defaults filling what is not given."""
    r_max, bins = study.default_gr_range(box_lengths_m, class_radii_m)
    if args.r_max is not None:
        r_max = float(args.r_max.to("meter").magnitude)
        half = 0.5 * float(np.min(box_lengths_m))
        if not 0.0 < r_max <= half:
            raise UserError(f"--r-max must be positive and at most half the box side ({half:.6g} m).")
        width = 2.0 * float(np.nanmin(class_radii_m)) / 50.0
        bins = max(1, int(round(r_max / width)))
    if args.bins is not None:
        if args.bins == 0:
            raise UserError("--bins must be positive.")
        bins = args.bins
    return r_max, bins


def stage_gr(
    args: argparse.Namespace, out: pathlib.Path, progress: Progress
) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    from ..monte_carlo import PackingDomain

    ureg = get_ureg()
    with np.load(require(out / "trajectory.npz", "equilibrate"), allow_pickle=False) as data:
        lengths = np.asarray(data["box_lengths_m"], dtype=float)
        box = PackingDomain([float(v) * ureg.meter for v in lengths], periodic=bool(data["periodic"]))
        radii, labels, snapshots = data["radii_m"], data["classes_index"], data["positions_m"]
    r_max, bins = gr_range(args, lengths, study.class_radii(radii, labels, int(np.max(labels)) + 1))
    progress.open("g(r)", len(snapshots), "config")
    try:
        centers, g, error = study.average_pair_correlation(
            box, radii, labels, list(snapshots), bins, progress=progress, r_max_m=r_max, threads=args.threads
        )
    finally:
        progress.close()
    study.write_gr_csv(out / "gr_simulation.csv", centers, g)
    study.write_gr_csv(out / "gr_simulation_error.csv", centers, error)
    return centers, g, error


def execute(args: argparse.Namespace, out: pathlib.Path, progress: Progress) -> None:
    stage_gr(args, out, progress)
    print(f"wrote {out / 'gr_simulation.csv'}")
