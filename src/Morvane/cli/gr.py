"""``morvane gr``: partial g_ab(r) averaged over the configurations of ``trajectory.npz``, up to a
largest distance through a cell list, with standard errors from blocks of configurations."""

from __future__ import annotations

import argparse
import pathlib

from .. import study
from ._common import Progress, add_bins_option, load_trajectory, r_max_m

HELP = "partial g_ab(r) averaged over trajectory.npz, with block errors"


def add_arguments(sub: argparse.ArgumentParser) -> None:
    add_bins_option(sub)


def execute(args: argparse.Namespace, out: pathlib.Path, progress: Progress) -> None:
    box, radii, labels, snapshots = load_trajectory(out)
    study.run_pair_correlation(
        box, radii, labels, list(snapshots), args.bins, out, progress, r_max_m(args), args.threads
    )
    print(f"wrote {out / 'gr_simulation.csv'}")
