"""``morvane py``: Percus-Yevick g_ij(r) of the packing's mixture."""

from __future__ import annotations

import argparse
import pathlib

from .. import study
from ._common import Progress, UserError, require

HELP = "Percus-Yevick g_ij(r) of the packing's mixture on the bins of gr_simulation.csv"


def add_arguments(sub: argparse.ArgumentParser) -> None:
    return None


def execute(args: argparse.Namespace, out: pathlib.Path, progress: Progress) -> None:
    from ..monte_carlo import PackingResult

    for name in ("equilibrated.npz", "rsa.npz"):
        if (out / name).is_file():
            radii, densities = study.composition(PackingResult.load(out / name))
            break
    else:
        raise UserError(f"{out / 'rsa.npz'} not found (run 'morvane rsa' first).")
    centers, _ = study.read_gr_csv(require(out / "gr_simulation.csv", "gr"))
    study.run_percus_yevick(radii, densities, centers, out)
    print(f"wrote {out / 'gr_percus_yevick.csv'}")
