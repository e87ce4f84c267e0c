"""``morvane gr``: partial g_ab(r) averaged over the configurations of ``trajectory.npz``, up to a
largest distance through a cell list, with standard errors from blocks of configurations."""

from __future__ import annotations

import argparse
import pathlib

import numpy as np

from .. import study
from .._unit_registry import get_ureg
from ._common import Progress, add_bins_option, r_max_m, reading

HELP = "partial g_ab(r) averaged over trajectory.npz, with block errors"


def add_arguments(sub: argparse.ArgumentParser) -> None:
    add_bins_option(sub)


def execute(args: argparse.Namespace, out: pathlib.Path, progress: Progress) -> None:
    from ..monte_carlo import PackingDomain

    ureg = get_ureg()
    with reading(out / "trajectory.npz", "equilibrate") as path, np.load(path, allow_pickle=False) as data:
        box = PackingDomain([float(v) * ureg.meter for v in data["box_lengths_m"]], periodic=bool(data["periodic"]))
        radii, labels, snapshots = data["radii_m"], data["classes_index"], data["positions_m"]
        if snapshots.ndim != 3 or snapshots.shape[1:] != (len(radii), 3) or len(labels) != len(radii):
            raise ValueError("positions_m, radii_m and classes_index do not describe one set of spheres")
    study.run_pair_correlation(
        box, radii, labels, list(snapshots), args.bins, out, progress, r_max_m(args), args.threads
    )
    print(f"wrote {out / 'gr_simulation.csv'}")
