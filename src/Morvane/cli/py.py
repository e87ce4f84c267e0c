"""``morvane py``: Percus-Yevick g_ij(r) of the packing's mixture, and the study's figures."""

from __future__ import annotations

import argparse
import pathlib

import numpy as np

from .. import study
from ._errors import UserError
from ._files import reading
from ._progress import Progress
from ._settings import file_length_unit
from ._types import length

HELP = (
    "Percus-Yevick and RFA g_ij(r) of the packing's mixture on the bins of gr_simulation.csv, "
    "and one figure for each pair of classes against the simulation"
)


def add_arguments(sub: argparse.ArgumentParser) -> None:
    sub.add_argument(
        "--radial-resolution",
        default=None,
        help="instead of the exact PY g averaged over each bin (as the study), the solver's inverse transform "
        "at the bin centres with this distance step, a length",
    )
    sub.add_argument(
        "--input",
        default=None,
        help="packing whose mixture to use instead of equilibrated.npz or rsa.npz (a Morvane .npz, .gsd or .xyz)",
    )
    sub.add_argument(
        "--length-unit",
        default=None,
        help="unit of the figures' axes (default: that of the radii), and of an --input file that states none",
    )


def execute(args: argparse.Namespace, out: pathlib.Path, progress: Progress) -> None:
    from ..io import read_packing

    resolution = None
    if args.radial_resolution is not None:
        resolution = float(length(args.radial_resolution).to("meter").magnitude)
        if not resolution > 0:
            raise UserError(f"--radial-resolution must be positive: {args.radial_resolution!r}")
    if args.input:
        source = pathlib.Path(args.input)
        if not source.is_file():
            raise UserError(f"{source} not found.")
        try:
            packing = read_packing(source, length_unit=args.length_unit)
        except ImportError as error:
            raise UserError(str(error)) from None
    else:
        for name in ("equilibrated.npz", "rsa.npz"):
            if (out / name).is_file():
                with reading(out / name, "equilibrate" if name == "equilibrated.npz" else "rsa") as path:
                    packing = read_packing(path)
                break
        else:
            raise UserError(f"{out / 'rsa.npz'} not found (run 'morvane rsa' first).")
    radii, densities = study.composition(packing)
    with reading(out / "gr_simulation.csv", "gr") as path:
        centers, g_sim = study.read_gr_csv(path)
        if centers.size == 0:
            raise ValueError("no rows")
    errors = out / "gr_simulation_error.csv"
    g_error = np.full_like(g_sim, np.nan)
    if errors.is_file():
        with reading(errors, "gr") as path:
            g_error = study.read_gr_csv(path)[1]
    study.run_percus_yevick(radii, densities, centers, out, resolution)
    study.run_rational_function(radii, densities, centers, out)
    # The block means stay with the study, so the total g(r) of many classes is drawn without its error band.
    measured = study.PairCorrelation(centers, g_sim, g_error, np.empty((0, *g_sim.shape)))
    study.draw_figures(out, measured, radii, densities, packing, file_length_unit(args, out))
    print(
        f"wrote {out / 'gr_percus_yevick.csv'}, {out / 'gr_rational_function.csv'} "
        "and one figure for each pair of classes"
    )
