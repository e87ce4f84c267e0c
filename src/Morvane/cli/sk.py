"""``morvane sk``: partial structure factors S_ab(k) of the configurations of
``trajectory.npz``, the Percus-Yevick S_ab(k) of the same mixture, and the
scattering intensity I(q)."""

from __future__ import annotations

import argparse
import pathlib
from typing import Any

import numpy as np

from .. import study, study_reciprocal
from .._unit_registry import get_ureg
from ._common import Progress, UserError, fraction, positive_int, require
from .py import composition

HELP = "partial S_ab(k) averaged over trajectory.npz, Percus-Yevick S_ab(k) and I(q) with figures"


def contrast(text: str) -> Any:
    """A scattering-length-density contrast such as '1e-6 1/angstrom**2'."""
    try:
        quantity = get_ureg().Quantity(text)
    except Exception:
        raise UserError(f"not a contrast: {text!r} (give a number and an inverse area, e.g. '1e-6 1/angstrom**2')")
    if not quantity.check("1/[length]**2"):
        raise UserError(f"not a contrast: {text!r} (give a number and an inverse area, e.g. '1e-6 1/angstrom**2')")
    return quantity


def _length_unit_of(out: pathlib.Path) -> str:
    import json

    path = out / "domain.json"
    if path.is_file():
        return str(json.loads(path.read_text(encoding="utf-8")).get("length_unit", "micrometer"))
    return "micrometer"


def add_structure_factor_options(sub: argparse.ArgumentParser) -> None:
    sub.add_argument(
        "--k-max",
        type=fraction,
        default=20.0,
        help="largest wavenumber, in units of one over the number-mean diameter (default: %(default)s)",
    )
    sub.add_argument(
        "--vectors-per-shell",
        type=positive_int,
        default=0,
        help="wave vectors sampled per shell, 0 for all of them (default: %(default)s)",
    )
    sub.add_argument(
        "--threads", type=positive_int, default=0, help="threads for S(k), 0 for every core (default: %(default)s)"
    )
    sub.add_argument(
        "--contrast",
        default=f"{study_reciprocal.DEFAULT_CONTRAST_PER_SQUARE_ANGSTROM} 1/angstrom**2",
        help="scattering-length-density contrast of every class against the solvent (default: %(default)s)",
    )


def add_arguments(sub: argparse.ArgumentParser) -> None:
    add_structure_factor_options(sub)


def stage_sk(
    args: argparse.Namespace, out: pathlib.Path, progress: Progress, length_unit: str | None = None
) -> dict[str, Any]:
    from ..monte_carlo import PackingDomain

    ureg = get_ureg()
    contrast_per_m2 = float(contrast(args.contrast).to("1/meter**2").magnitude)
    if not args.k_max > 0.0:
        raise UserError("--k-max must be positive.")
    with np.load(require(out / "trajectory.npz", "equilibrate"), allow_pickle=False) as data:
        box = PackingDomain([float(v) * ureg.meter for v in data["box_lengths_m"]], periodic=bool(data["periodic"]))
        radii, labels, snapshots = data["radii_m"], data["classes_index"], data["positions_m"]
    class_radii, densities = composition(out)
    present = np.flatnonzero(~np.isnan(class_radii))
    mean_diameter = 2.0 * float(np.mean(radii))
    k_max = args.k_max / mean_diameter

    progress.open("S(k)", len(snapshots), "config")
    try:
        simulated = study_reciprocal.average_structure_factor(
            box, radii, labels, list(snapshots), k_max, args.vectors_per_shell, args.threads, progress=progress
        )
    finally:
        progress.close()
    study_reciprocal.write_sk_csv(
        out / "sk_simulation.csv",
        simulated["k"],
        simulated["S_ab"],
        simulated["S"],
        simulated["k_mean"],
        simulated["vector_counts"],
        simulated["S_ab_error"],
        simulated["S_error"],
    )

    # Theory at each shell's mean |k|, the wavenumber its average stands for.
    shells = ~np.isnan(simulated["k_mean"])
    k_theory = simulated["k_mean"][shells]
    classes = len(class_radii)
    theory = study_reciprocal.percus_yevick_structure_factor_at(class_radii[present], densities[present], k_theory)
    S_ab = np.full((classes, classes, len(k_theory)), np.nan)
    S_ab[np.ix_(present, present)] = theory.S_ab
    study_reciprocal.write_sk_csv(out / "sk_percus_yevick.csv", k_theory, S_ab, theory.S)

    # The figures: PY on a fine grid under the simulation shells.
    unit = length_unit or _length_unit_of(out)
    scale = float(ureg.Quantity(1.0, unit).to("meter").magnitude)
    k_fine = np.linspace(0.0, k_max, 600)
    fine = study_reciprocal.percus_yevick_structure_factor_at(class_radii[present], densities[present], k_fine)
    figures = []
    for a, b in study.species_pairs(classes):
        if a not in present or b not in present:
            continue
        ia, ib = int(np.searchsorted(present, a)), int(np.searchsorted(present, b))
        path = out / f"sk_{a}{b}.png"
        study_reciprocal.plot_structure_factor_pair(
            path,
            a,
            b,
            simulated["k_mean"],
            simulated["S_ab"][a, b],
            simulated["S_ab_error"][a, b],
            k_fine,
            fine.S_ab[ia, ib],
            unit,
            scale,
        )
        figures.append(path.name)

    # I(q) from well below the first peak to k_max, evenly in log q.
    q = np.geomspace(0.02 / mean_diameter, k_max, 400)
    with_structure, form_only = study_reciprocal.intensity(class_radii[present], densities[present], q, contrast_per_m2)
    study_reciprocal.write_iq_csv(out / "iq.csv", q, with_structure, form_only)
    study_reciprocal.plot_intensity(out / "iq.png", q, with_structure, form_only, unit, scale)

    # How far simulation and theory lie apart, in standard errors, beyond the first peak.
    beyond = shells & (simulated["k_mean"] * mean_diameter > 8.5)
    deviation = (simulated["S"][beyond] - theory.S[beyond[shells]]) / simulated["S_error"][beyond]
    return {
        "k_max_per_m": k_max,
        "contrast_per_m2": contrast_per_m2,
        "shells": len(simulated["k"]),
        "S_nn_rms_deviation_beyond_first_peak_in_errors": float(np.sqrt(np.mean(deviation**2)))
        if deviation.size
        else float("nan"),
        "figures": figures + ["iq.png"],
    }


def execute(args: argparse.Namespace, out: pathlib.Path, progress: Progress) -> None:
    stage_sk(args, out, progress)
    print(f"wrote {out / 'sk_simulation.csv'}, {out / 'sk_percus_yevick.csv'} and {out / 'iq.csv'}")
