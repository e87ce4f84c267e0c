"""``morvane py``: Percus-Yevick g_ij(r) of the packing's mixture."""

from __future__ import annotations

import argparse
import pathlib

from .. import study
from ._common import Progress, UserError, reading

HELP = "Percus-Yevick g_ij(r) of the packing's mixture on the bins of gr_simulation.csv"


def add_arguments(sub: argparse.ArgumentParser) -> None:
    return None


def execute(args: argparse.Namespace, out: pathlib.Path, progress: Progress) -> None:
    from ..monte_carlo import PackingResult

    for name in ("equilibrated.npz", "rsa.npz"):
        if (out / name).is_file():
            with reading(out / name, "equilibrate" if name == "equilibrated.npz" else "rsa") as path:
                radii, densities = study.composition(PackingResult.load(path))
            break
    else:
        raise UserError(f"{out / 'rsa.npz'} not found (run 'morvane rsa' first).")
    with reading(out / "gr_simulation.csv", "gr") as path:
        centers, _ = study.read_gr_csv(path)
        if centers.size == 0:
            raise ValueError("no rows")
    study.run_percus_yevick(radii, densities, centers, out)
    print(f"wrote {out / 'gr_percus_yevick.csv'}")
