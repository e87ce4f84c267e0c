"""``morvane study``: the whole workflow, with one figure per species pair and a summary."""

from __future__ import annotations

import argparse
import pathlib
import time
from typing import Any

import numpy as np

from .. import study
from .._unit_registry import get_ureg
from ._common import (
    Progress,
    add_bins_option,
    add_compression_options,
    add_mixture_options,
    add_sweep_options,
    parameters_from,
)
from .compress import stage_compress
from .domain import stage_domain
from .equilibrate import stage_equilibrate
from .gr import stage_gr
from .py import stage_py
from .rsa import stage_rsa

HELP = "the whole workflow with figures and a summary"


def add_arguments(sub: argparse.ArgumentParser) -> None:
    add_mixture_options(sub)
    add_compression_options(sub)
    add_sweep_options(sub)
    add_bins_option(sub)


def stage_study(args: argparse.Namespace, out: pathlib.Path, progress: Progress) -> dict[str, Any]:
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
    compressed = stage_compress(args, out, progress, packing, float(domain.volume_fraction))
    mark = lap("compression", mark)
    run = stage_equilibrate(args, out, progress, compressed)
    mark = lap("equilibrate", mark)
    centers, g_sim = stage_gr(args, out, progress)
    mark = lap("gr", mark)
    _, _, radii, densities = stage_py(out, centers)
    classes = len(radii)
    scale = float(get_ureg().Quantity(1.0, parameters.length_unit).to("meter").magnitude)

    # PY on a fine grid for the figures; its contact values in closed form.
    present = np.flatnonzero(~np.isnan(radii))
    pairs = [(a, b) for a, b in study.species_pairs(classes) if a in present and b in present]
    fine = np.linspace(0.0, float(centers[-1]), 1200)
    g_fine = study.percus_yevick(radii[present], densities[present], fine, float(np.nanmin(radii)) / 100.0)
    contact = study.percus_yevick_contact_values(radii[present], densities[present])
    # The RSA packing before equilibration, for comparison: RSA is no
    # equilibrium ensemble, and its contact values fall below the fluid's.
    _, g_rsa = packing.configuration.compute_partial_pair_correlation_function(
        packing.domain, len(centers), maximum_pairs=0
    )
    contact_rsa: dict[str, float] = {}
    contact_py: dict[str, float] = {}
    contact_sim: dict[str, float] = {}
    for a, b in pairs:
        ia, ib = int(np.searchsorted(present, a)), int(np.searchsorted(present, b))
        key = f"{a}{b}"
        contact_sim[key] = study.contact_value_from_histogram(centers, g_sim[a, b], float(radii[a] + radii[b]))
        contact_py[key] = float(contact[ia, ib])
        contact_rsa[key] = study.contact_value_from_histogram(centers, g_rsa[a, b], float(radii[a] + radii[b]))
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
        )
    lap("py_and_figures", mark)

    final = run.result
    summary = {
        "spheres": final.configuration.count,
        "box_side_m": float(final.domain.lengths[0].to("meter").magnitude),
        "length_unit": parameters.length_unit,
        "class_radii_m": [float(r) for r in radii],
        "counts_domain": [int(c) for c in domain.number_of_particles_per_radius],
        "counts_packing": [
            int(c) for c in np.bincount(np.asarray(final.configuration.classes_index), minlength=classes)
        ],
        "volume_fraction_target": float(domain.volume_fraction),
        "packing_fraction_rsa": float(packing.statistics.packing_fraction_geometry),
        "packing_fraction_compressed": float(compressed.statistics.packing_fraction_geometry),
        "packing_fraction_final": float(final.statistics.packing_fraction_geometry),
        "compression_sweeps": int(compressed.run_metadata["completed_sweeps"]),
        "rsa_attempted_insertions": int(packing.statistics.attempted_insertions),
        "maximum_displacement_m": run.maximum_displacement_m,
        "acceptance_warmup": run.warmup_acceptance,
        "acceptance_production": run.production_acceptance,
        "production_sweeps": run.production_sweeps,
        "snapshots": len(run.snapshots),
        "contact_rsa": contact_rsa,
        "contact_simulation": contact_sim,
        "contact_percus_yevick": contact_py,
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
        ("packing fraction (reached)", f"{summary['packing_fraction_final']:.4f}"),
        ("compression sweeps", str(summary["compression_sweeps"])),
        ("max displacement", f"{summary['maximum_displacement_m'] / unit_scale:.4g} {summary['length_unit']}"),
        ("acceptance (production)", f"{summary['acceptance_production']:.3f}"),
    ]
    for key in summary["contact_simulation"]:
        rows.append(
            (
                f"g_{key}(contact) RSA / MC / PY",
                f"{summary['contact_rsa'][key]:.3f} / {summary['contact_simulation'][key]:.3f} / "
                f"{summary['contact_percus_yevick'][key]:.3f}",
            )
        )
    for stage, seconds in summary["seconds"].items():
        rows.append((f"time: {stage}", f"{seconds:.1f} s"))
    width = max(len(label) for label, _ in rows)
    value_width = max(len(value) for _, value in rows)
    border = "+" + "-" * (width + 2) + "+" + "-" * (value_width + 2) + "+"
    lines = [border] + [f"| {label:<{width}} | {value:>{value_width}} |" for label, value in rows] + [border]
    return "\n".join(lines)


def execute(args: argparse.Namespace, out: pathlib.Path, progress: Progress) -> None:
    summary = stage_study(args, out, progress)
    print(format_summary(summary))
    print(f"results in {out}/")
