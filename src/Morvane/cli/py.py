"""``morvane py``: Percus-Yevick g_ij(r) of the packing's mixture."""

from __future__ import annotations

import argparse
import pathlib

import numpy as np

from .. import study
from ._common import Progress, UserError, require

HELP = "Percus-Yevick g_ij(r) of the packing's mixture on the bins of gr_simulation.csv"


def add_arguments(sub: argparse.ArgumentParser) -> None:
    return None


def composition(out: pathlib.Path) -> tuple[np.ndarray, np.ndarray]:
    """Class radii (m) and number densities (1/m^3) of the packing."""
    from ..monte_carlo import PackingResult

    for name in ("equilibrated.npz", "rsa.npz"):
        if (out / name).is_file():
            packing = PackingResult.load(out / name)
            configuration = packing.configuration
            radii = np.asarray(configuration.radii.to("meter").magnitude)
            labels = np.asarray(configuration.classes_index)
            classes = packing.number_of_classes
            volume = float(packing.domain.volume.to("meter**3").magnitude)
            counts = np.bincount(labels, minlength=classes)
            return study.class_radii(radii, labels, classes), counts / volume
    raise UserError(f"{out / 'rsa.npz'} not found (run 'morvane rsa' first).")


def stage_py(
    out: pathlib.Path, centers: np.ndarray | None = None
) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray]:
    """PY g on the bin centres; returns them, g, and the class radii and densities used."""
    radii, densities = composition(out)
    if centers is None:
        centers, _ = study.read_gr_csv(require(out / "gr_simulation.csv", "gr"))
    present = ~np.isnan(radii)
    g_present = study.percus_yevick(radii[present], densities[present], centers)
    g = np.zeros((len(radii), len(radii), len(centers)))
    index = np.flatnonzero(present)
    g[np.ix_(index, index)] = g_present
    study.write_gr_csv(out / "gr_percus_yevick.csv", centers, g)
    return centers, g, radii, densities


def execute(args: argparse.Namespace, out: pathlib.Path, progress: Progress) -> None:
    stage_py(out)
    print(f"wrote {out / 'gr_percus_yevick.csv'}")
