"""``morvane study``: the whole workflow, with one figure for each pair of classes and a summary."""

from __future__ import annotations

import argparse
import math
import pathlib
from typing import Any

from .. import study
from ..study.domain import meters_per_unit
from ._options import add_resume_option, add_study_options
from ._progress import Progress, format_table
from ._settings import files_from, parameters_from, settings_from

HELP = "the whole workflow with figures and a summary"


def add_arguments(sub: argparse.ArgumentParser) -> None:
    add_study_options(sub)
    add_resume_option(sub)


def _measured(value: float | None) -> str:
    """A measured number, or n/a where there was too little to measure (NaN, or null in JSON)."""
    return "n/a" if value is None or not math.isfinite(value) else f"{value:.3f}"


def format_summary(summary: dict[str, Any]) -> str:
    unit_scale = meters_per_unit(summary["length_unit"])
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
        ("engine", summary.get("engine", "metropolis")),
        ("warm-up sweeps", str(summary["warmup_sweeps"])),
        *engine_rows(summary, unit_scale),
    ]
    rows.append(("contact values", "RSA / MC +- error / BMCSL / PY"))
    unmeasured = summary.get("contact_unmeasured", {})
    for key in summary["contact_simulation"]:
        rows.append(
            (
                f"g_{key}(contact)",
                f"{_measured(summary['contact_rsa'][key])} / {_measured(summary['contact_simulation'][key])} +- "
                f"{_contact_error(summary, key)} / {summary['contact_bmcsl'][key]:.3f} / "
                f"{summary['contact_percus_yevick'][key]:.3f}",
            )
        )
        for stage, name in (("rsa", "RSA"), ("simulation", "MC")):
            if f"{stage}.{key}" in unmeasured:
                rows.append((f"g_{key}(contact) {name} n/a", unmeasured[f"{stage}.{key}"]))
    z = summary["compressibility_factor"]
    rows.append(("Z = beta P / rho (MC, virial)", f"{z['simulation']:.3f} +- {_error(z['simulation_error'])}"))
    rows.append(("Z (BMCSL; CS for one species)", f"{z['bmcsl']:.3f}"))
    rows.append(
        (
            "Z (PY virial / compressibility)",
            f"{z['percus_yevick_virial']:.3f} / {z['percus_yevick_compressibility']:.3f}",
        )
    )
    rows.extend(relaxation_rows(summary))
    if summary["structure_factor"] is not None:
        deviation = summary["structure_factor"]["S_nn_rms_deviation_beyond_first_peak_in_errors"]
        rows.append(("S(k) MC - PY beyond peak (rms, errors)", f"{deviation:.2f}"))
        zero = summary["structure_factor"].get("zero_wavenumber")
        if zero is not None:
            rows.append(
                (
                    "S(0) (MC fit / PY / BMCSL)",
                    f"{zero['S_nn']:.4f} +- {zero['S_nn_error']:.4f} / {zero['S_nn_percus_yevick']:.4f} / "
                    f"{zero['S_nn_bmcsl']:.4f}",
                )
            )
    for stage, seconds in summary["seconds"].items():
        # Relaxation times in seconds appear beside their sweeps above.
        if stage not in ("per_sweep", "tau_alpha") and not stage.startswith("integrated_time_"):
            rows.append((f"time: {stage}", f"{seconds:.1f} s"))
    return format_table(rows)


def engine_rows(summary: dict[str, Any], unit_scale: float) -> list[tuple[str, str]]:
    """How the engine moved the spheres: Metropolis' step and acceptance, or the event chains' length,
    number per sweep and the share of flights that ended a chain (their analogue of an acceptance)."""
    unit = summary["length_unit"]
    if summary.get("engine", "metropolis") == "metropolis":
        return [
            ("max displacement", f"{summary['maximum_displacement_m'] / unit_scale:.4g} {unit}"),
            ("acceptance (production)", f"{summary['acceptance_production']:.3f}"),
        ]
    return [
        ("chains", f"{summary['chains_per_sweep']} a sweep, {summary['chain_length_m'] / unit_scale:.4g} {unit} each"),
        ("chain ends per flight (production)", f"{summary['acceptance_production']:.3f}"),
    ]


def _contact_error(summary: dict[str, Any], key: str) -> str:
    """The error of a measured contact value; n/a beside a value too sparse to measure."""
    if _measured(summary["contact_simulation"][key]) == "n/a":
        return "n/a"
    return _error(summary["contact_simulation_error"][key])


def _error(value: float | None) -> str:
    # No plateau of the blocking analysis: the run is too short for an honest error.
    return "? (too short for an error)" if value is None else f"{value:.3f}"


def relaxation_rows(summary: dict[str, Any]) -> list[tuple[str, str]]:
    relaxation = summary.get("relaxation")
    if not relaxation or "observables" not in relaxation:
        return []
    tau = relaxation.get("tau_alpha_sweeps")
    z = relaxation["observables"]["z"]
    seconds = summary["seconds"]
    in_seconds = f" ({seconds['tau_alpha']:.3g} s)" if "tau_alpha" in seconds else ""
    return [
        ("tau_alpha (F_s = 1/e)", "beyond the production" if tau is None else f"{tau:.0f} sweeps{in_seconds}"),
        (
            "Z: integrated autocorrelation time",
            f"{z['integrated_time_sweeps']:.0f} sweeps ({z['effective_samples']:.0f} independent samples)",
        ),
        ("equilibrated", "yes" if summary.get("equilibrated", True) else "NO (below)"),
    ]


def verdict_line(record: dict[str, Any]) -> str:
    """The verdict on equilibrium in one line: its reasons, or tau_alpha against the production."""
    if record["reasons"]:
        return "not equilibrated: " + "; ".join(record["reasons"])
    tau = record.get("tau_alpha_sweeps")
    if tau is None:
        return "equilibrated: yes"
    return f"equilibrated: yes (tau_alpha {tau:.0f} sweeps, production {record['production_sweeps']:.0f} sweeps)"


def print_composition_note(record: dict[str, Any]) -> None:
    """A warning when the production was too short for the errors of the contact values to be trusted."""
    note = record.get("composition", {}).get("note")
    if note:
        print(f"warning: {note}")


def execute(args: argparse.Namespace, out: pathlib.Path, progress: Progress) -> None:
    parameters = parameters_from(args)
    files = files_from(args, out, parameters.length_unit)
    summary = study.run_study(parameters, args.seed, settings_from(args), out, progress, files=files).summary
    print(format_summary(summary))
    for reason in summary.get("relaxation", {}).get("reasons", []):
        print(f"not equilibrated: {reason}")
    print_composition_note(summary.get("relaxation", {}))
    print(f"results in {out}/")
