"""``morvane gr``: partial g_ab(r) averaged over the configurations of ``trajectory.npz``."""

from __future__ import annotations

import argparse
import pathlib

import numpy as np

from .. import study
from .._unit_registry import get_ureg
from ._common import Progress, add_bins_option, require

HELP = "partial g_ab(r) averaged over trajectory.npz"


def add_arguments(sub: argparse.ArgumentParser) -> None:
    add_bins_option(sub)


def stage_gr(args: argparse.Namespace, out: pathlib.Path, progress: Progress) -> tuple[np.ndarray, np.ndarray]:
    from ..monte_carlo import PackingDomain

    ureg = get_ureg()
    with np.load(require(out / "trajectory.npz", "equilibrate"), allow_pickle=False) as data:
        box = PackingDomain([float(v) * ureg.meter for v in data["box_lengths_m"]], periodic=bool(data["periodic"]))
        radii, labels, snapshots = data["radii_m"], data["classes_index"], data["positions_m"]
    progress.open("g(r)", len(snapshots), "config")
    try:
        centers, g = study.average_pair_correlation(box, radii, labels, list(snapshots), args.bins, progress=progress)
    finally:
        progress.close()
    study.write_gr_csv(out / "gr_simulation.csv", centers, g)
    return centers, g


def execute(args: argparse.Namespace, out: pathlib.Path, progress: Progress) -> None:
    stage_gr(args, out, progress)
    print(f"wrote {out / 'gr_simulation.csv'}")
