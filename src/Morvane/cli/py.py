"""``morvane py``: Percus-Yevick g_ij(r) of the packing's mixture, and the figures of the study."""

from __future__ import annotations

import argparse
import pathlib

import numpy as np

from .. import study
from ._common import Progress, UserError, file_length_unit, length, require

HELP = (
    "Percus-Yevick g_ij(r) of the packing's mixture on the bins of gr_simulation.csv, "
    "and one figure per species pair against the simulation"
)


def add_arguments(sub: argparse.ArgumentParser) -> None:
    sub.add_argument(
        "--radial-resolution",
        default=None,
        help="distance step of the PY inverse transform, a length (default: the smallest radius / 100, as the study)",
    )
    sub.add_argument(
        "--input",
        default=None,
        help="packing whose mixture to use instead of equilibrated.npz or rsa.npz (a Morvane .npz, .gsd or .xyz)",
    )
    sub.add_argument(
        "--length-unit",
        default=None,
        help="unit of the figures' axes, and of the lengths in an --input file that states none",
    )


def composition(
    out: pathlib.Path, source: pathlib.Path | None = None, length_unit: str | None = None
) -> tuple[np.ndarray, np.ndarray]:
    """Class radii (m) and number densities (1/m^3) of the packing."""
    from ..io import read_packing

    candidates = [source] if source is not None else [out / "equilibrated.npz", out / "rsa.npz"]
    for path in candidates:
        if path.is_file():
            try:
                packing = read_packing(path, length_unit=length_unit)
            except ImportError as error:
                raise UserError(str(error)) from None
            configuration = packing.configuration
            radii = np.asarray(configuration.radii.to("meter").magnitude)
            labels = np.asarray(configuration.classes_index)
            classes = packing.number_of_classes
            volume = float(packing.domain.volume.to("meter**3").magnitude)
            counts = np.bincount(labels, minlength=classes)
            return study.class_radii(radii, labels, classes), counts / volume
    if source is not None:
        raise UserError(f"{source} not found.")
    raise UserError(f"{out / 'rsa.npz'} not found (run 'morvane rsa' first).")


def default_radial_resolution(radii_m: np.ndarray) -> float:
    """The PY distance step of the study: fine enough that g is sharp at contact."""
    return float(np.nanmin(radii_m)) / 100.0


def stage_py(
    out: pathlib.Path,
    centers: np.ndarray | None = None,
    radial_resolution_m: float | None = None,
    source: pathlib.Path | None = None,
    length_unit: str | None = None,
) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray]:
    """PY g on the bin centres; returns them, g, and the class radii and densities used."""
    radii, densities = composition(out, source, length_unit)
    if centers is None:
        centers, _ = study.read_gr_csv(require(out / "gr_simulation.csv", "gr"))
    present = ~np.isnan(radii)
    resolution = radial_resolution_m if radial_resolution_m is not None else default_radial_resolution(radii)
    g_present = study.percus_yevick(radii[present], densities[present], centers, resolution)
    g = np.zeros((len(radii), len(radii), len(centers)))
    index = np.flatnonzero(present)
    g[np.ix_(index, index)] = g_present
    study.write_gr_csv(out / "gr_percus_yevick.csv", centers, g)
    return centers, g, radii, densities


def write_figures(
    out: pathlib.Path,
    centers: np.ndarray,
    g_sim: np.ndarray,
    radii: np.ndarray,
    densities: np.ndarray,
    length_unit: str,
) -> None:
    """One figure per pair of classes present: the simulation's points on the PY curve of a fine grid."""
    from ..io import resolve_length_unit

    present = np.flatnonzero(~np.isnan(radii))
    pairs = [(a, b) for a, b in study.species_pairs(len(radii)) if a in present and b in present]
    fine = np.linspace(0.0, float(centers[-1]), 1200)
    g_fine = study.percus_yevick(radii[present], densities[present], fine, default_radial_resolution(radii))
    scale = resolve_length_unit(length_unit, radii[present]).meters
    for a, b in pairs:
        ia, ib = int(np.searchsorted(present, a)), int(np.searchsorted(present, b))
        study.plot_pair(
            out / f"gr_{a}{b}.png",
            a,
            b,
            centers,
            g_sim[a, b],
            fine,
            g_fine[ia, ib],
            length_unit,
            scale,
            float(radii[a] + radii[b]),
        )


def execute(args: argparse.Namespace, out: pathlib.Path, progress: Progress) -> None:
    resolution = None
    if args.radial_resolution is not None:
        resolution = float(length(args.radial_resolution).to("meter").magnitude)
        if not resolution > 0:
            raise UserError(f"--radial-resolution must be positive: {args.radial_resolution!r}")
    source = pathlib.Path(args.input) if args.input else None
    centers, g_sim = study.read_gr_csv(require(out / "gr_simulation.csv", "gr"))
    _, _, radii, densities = stage_py(out, centers, resolution, source, args.length_unit)
    unit = args.length_unit or file_length_unit(args, out)
    write_figures(out, centers, g_sim, radii, densities, unit)
    print(f"wrote {out / 'gr_percus_yevick.csv'} and the figures gr_ab.png")
