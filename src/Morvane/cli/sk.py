"""``morvane sk``: partial structure factors S_ab(k) of the configurations of
``trajectory.npz``, the Percus-Yevick S_ab(k) of the same mixture, and the
scattering intensity I(q)."""

from __future__ import annotations

import argparse
import json
import pathlib

import numpy as np

from ..study import reciprocal
from ..study.limits import check_wave_vectors
from ._errors import UserError
from ._files import load_trajectory, packing_composition
from ._options import add_structure_factor_options
from ._progress import Progress
from ._settings import structure_factor_method
from ._types import contrast_per_m2

HELP = "partial S_ab(k) averaged over trajectory.npz, Percus-Yevick S_ab(k) and I(q) with figures"


def add_arguments(sub: argparse.ArgumentParser) -> None:
    add_structure_factor_options(sub)


def execute(args: argparse.Namespace, out: pathlib.Path, progress: Progress) -> None:
    contrast = contrast_per_m2(args.contrast)
    method = structure_factor_method(args)
    if args.sk_configurations == 0:
        raise UserError("--sk-configurations must be at least 1 here.")
    box, radii, labels, snapshots = load_trajectory(out)
    if len(radii):
        check_wave_vectors(box.lengths.to("meter").magnitude, 2.0 * float(np.mean(radii)), args.k_max)
    class_radii, densities = packing_composition(out)
    domain_file = out / "domain.json"
    length_unit = "micrometer"
    if domain_file.is_file():
        length_unit = str(json.loads(domain_file.read_text(encoding="utf-8")).get("length_unit", length_unit))
    reciprocal.run_reciprocal(
        box,
        radii,
        labels,
        reciprocal.evenly_spaced(list(snapshots), args.sk_configurations),
        class_radii,
        densities,
        args.k_max,
        args.vectors_per_shell,
        0 if args.threads is None else args.threads,
        contrast,
        length_unit,
        out,
        progress,
        method=method,
    )
    names = ("sk_simulation.csv", "sk_percus_yevick.csv", "iq.csv", "iq_simulation.csv")
    print("wrote " + ", ".join(str(out / name) for name in names))
