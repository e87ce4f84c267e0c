"""``morvane study``: the whole workflow, with one figure per species pair and a summary."""

from __future__ import annotations

import argparse
import pathlib
import time
from typing import Any

import numpy as np

from .. import study
from .._unit_registry import get_ureg
from ._common import Progress, add_bins_option, add_mixture_options, add_sweep_options, parameters_from
from .domain import stage_domain
from .equilibrate import stage_equilibrate
from .gr import stage_gr
from .py import stage_py
from .rsa import stage_rsa

HELP = "the whole workflow with figures and a summary"


def add_arguments(sub: argparse.ArgumentParser) -> None:
    add_mixture_options(sub)
    add_sweep_options(sub)
    add_bins_option(sub)


def stage_study(args: argparse.Namespace, out: pathlib.Path, progress: Progress) -> dict[str, Any]:
    from ..monte_carlo import ContactShellSamples, contact_values
    from ..monte_carlo.contact_values import FIT_ORDER

    started = time.perf_counter()
    timings: dict[str, float] = {}

    def lap(name: str, since: float) -> float:
        now = time.perf_counter()
        timings[name] = round(now - since, 3)
        return now

    parameters = parameters_from(args)
    domain = stage_domain(parameters, out)
    mark = lap("domain", started)
    packing = stage_rsa(args, out, progress, domain)
    mark = lap("rsa", mark)
    run = stage_equilibrate(args, out, progress, packing)
    mark = lap("equilibrate", mark)
    centers, g_sim, g_error = stage_gr(args, out, progress)
    mark = lap("gr", mark)
    _, _, radii, densities = stage_py(out, centers)
    classes = len(radii)
    scale = float(get_ureg().Quantity(1.0, parameters.length_unit).to("meter").magnitude)
    final = run.result
    spheres = final.configuration.count
    phi = float(final.statistics.packing_fraction_geometry)

    # PY on a fine grid for the figures.
    present = np.flatnonzero(~np.isnan(radii))
    pairs = [(a, b) for a, b in study.species_pairs(classes) if a in present and b in present]
    fine = np.linspace(0.0, float(centers[-1]), 1200)
    g_fine = study.percus_yevick(radii[present], densities[present], fine, float(np.nanmin(radii)) / 100.0)
    theory = study.equation_of_state_theory(radii[present], densities[present])
    simulated = ContactShellSamples.load(out / "contact_shells.npz", final.domain).contact_values()
    # The RSA packing before equilibration, for comparison: RSA is no
    # equilibrium ensemble, and its contact values fall below the fluid's.
    rsa = contact_values(packing.domain, [packing.configuration])
    contact: dict[str, dict[str, float]] = {name: {} for name in ("rsa", "simulation", "error", "py", "bmcsl")}
    for a, b in pairs:
        ia, ib = int(np.searchsorted(present, a)), int(np.searchsorted(present, b))
        key = f"{a}{b}"
        contact["simulation"][key] = float(simulated.values[a, b])
        contact["error"][key] = float(simulated.errors[a, b])
        contact["rsa"][key] = float(rsa.values[a, b])
        contact["py"][key] = float(theory["contact_percus_yevick"][ia, ib])
        contact["bmcsl"][key] = float(theory["contact_bmcsl"][ia, ib])
        study.plot_pair(
            out / f"gr_{a}{b}.png",
            a,
            b,
            centers,
            g_sim[a, b],
            fine,
            g_fine[ia, ib],
            parameters.length_unit,
            scale,
            float(radii[a] + radii[b]),
            g_error=g_error[a, b],
            radii=(float(radii[a]), float(radii[b])),
            packing_fraction=phi,
            spheres=spheres,
        )
    if len(present) > 3:
        counts = np.bincount(np.asarray(final.configuration.classes_index), minlength=classes)
        study.plot_total(
            out / "gr_total.png",
            centers,
            study.total_pair_correlation(g_sim[np.ix_(present, present)], counts[present]),
            fine,
            study.total_pair_correlation(g_fine, counts[present]),
            parameters.length_unit,
            scale,
            2.0 * float(np.nanmax(radii)),
            g_error=study.total_pair_correlation(g_error[np.ix_(present, present)], counts[present]),
            packing_fraction=phi,
            spheres=spheres,
        )
    lap("py_and_figures", mark)

    summary = {
        "spheres": spheres,
        "box_side_m": float(domain.size.to("meter").magnitude),
        "length_unit": parameters.length_unit,
        "class_radii_m": [float(r) for r in radii],
        "counts_domain": [int(c) for c in domain.number_of_particles_per_radius],
        "counts_packing": [
            int(c) for c in np.bincount(np.asarray(final.configuration.classes_index), minlength=classes)
        ],
        "volume_fraction_target": float(domain.volume_fraction),
        "packing_fraction_rsa": float(packing.statistics.packing_fraction_geometry),
        "packing_fraction_final": float(final.statistics.packing_fraction_geometry),
        "rsa_attempted_insertions": int(packing.statistics.attempted_insertions),
        "maximum_displacement_m": run.maximum_displacement_m,
        "acceptance_warmup": run.warmup_acceptance,
        "acceptance_production": run.production_acceptance,
        "production_sweeps": run.production_sweeps,
        "snapshots": len(run.snapshots),
        "contact_rsa": contact["rsa"],
        "contact_simulation": contact["simulation"],
        "contact_simulation_error": contact["error"],
        "contact_percus_yevick": contact["py"],
        "contact_bmcsl": contact["bmcsl"],
        "contact_samples": simulated.configurations,
        "contact_fit": {
            "shell_width": simulated.shell_width,
            "shells": int(simulated.reduced_distances.size),
            "order": FIT_ORDER,
            "blocks": simulated.blocks,
        },
        "compressibility_factor": {
            "simulation": simulated.compressibility_factor,
            "simulation_error": simulated.compressibility_factor_error,
            "percus_yevick_virial": theory["z_percus_yevick_virial"],
            "percus_yevick_compressibility": theory["z_percus_yevick_compressibility"],
            "bmcsl": theory["z_bmcsl"],
        },
        "seconds": timings,
        "seed": args.seed,
    }
    study.write_json(out / "summary.json", summary)
    return summary


def format_summary(summary: dict[str, Any]) -> str:
    unit_scale = float(get_ureg().Quantity(1.0, summary["length_unit"]).to("meter").magnitude)
    rows = [
        ("spheres", str(summary["spheres"])),
        ("box side", f"{summary['box_side_m'] / unit_scale:.4g} {summary['length_unit']}"),
        (
            "class radii",
            ", ".join(f"{r / unit_scale:.4g}" for r in summary["class_radii_m"]) + f" {summary['length_unit']}",
        ),
        ("counts (domain)", ", ".join(map(str, summary["counts_domain"]))),
        ("counts (packing)", ", ".join(map(str, summary["counts_packing"]))),
        ("volume fraction (target)", f"{summary['volume_fraction_target']:.4f}"),
        ("packing fraction (RSA)", f"{summary['packing_fraction_rsa']:.4f}"),
        ("packing fraction (final)", f"{summary['packing_fraction_final']:.4f}"),
        ("max displacement", f"{summary['maximum_displacement_m'] / unit_scale:.4g} {summary['length_unit']}"),
        ("acceptance (production)", f"{summary['acceptance_production']:.3f}"),
    ]
    rows.append(("contact values", "RSA / MC +- error / BMCSL / PY"))
    for key in summary["contact_simulation"]:
        rows.append(
            (
                f"g_{key}(contact)",
                f"{summary['contact_rsa'][key]:.3f} / {summary['contact_simulation'][key]:.3f} +- "
                f"{summary['contact_simulation_error'][key]:.3f} / {summary['contact_bmcsl'][key]:.3f} / "
                f"{summary['contact_percus_yevick'][key]:.3f}",
            )
        )
    z = summary["compressibility_factor"]
    rows.append(("Z = beta P / rho (MC, virial)", f"{z['simulation']:.3f} +- {z['simulation_error']:.3f}"))
    rows.append(("Z (BMCSL; CS for one species)", f"{z['bmcsl']:.3f}"))
    rows.append(
        (
            "Z (PY virial / compressibility)",
            f"{z['percus_yevick_virial']:.3f} / {z['percus_yevick_compressibility']:.3f}",
        )
    )
    width = max(len(label) for label, _ in rows)
    value_width = max(len(value) for _, value in rows)
    border = "+" + "-" * (width + 2) + "+" + "-" * (value_width + 2) + "+"
    lines = [border] + [f"| {label:<{width}} | {value:>{value_width}} |" for label, value in rows] + [border]
    return "\n".join(lines)


def execute(args: argparse.Namespace, out: pathlib.Path, progress: Progress) -> None:
    summary = stage_study(args, out, progress)
    print(format_summary(summary))
    print(f"results in {out}/")
