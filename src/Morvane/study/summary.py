"""What a study measured: the summary record that ``summary.json`` holds, and the study's result."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

import numpy as np

from ..analysis.contact_values import FIT_ORDER
from .contact import ContactComparison
from .equilibration import Equilibration
from .parameters import StudyParameters
from .reciprocal import ReciprocalResult


@dataclass
class StudyResult:
    """Everything a study measured. ``summary`` is what ``summary.json`` holds."""

    summary: dict[str, Any]
    domain: Any
    packing: Any
    equilibration: Equilibration
    centers_m: np.ndarray
    g_simulation: np.ndarray
    g_simulation_error: np.ndarray
    g_percus_yevick: np.ndarray
    contact: Any
    class_radii_m: np.ndarray
    densities_per_m3: np.ndarray
    reciprocal: ReciprocalResult | None = None
    g_rational_function: np.ndarray | None = None


def study_summary(
    parameters: StudyParameters,
    seed: int,
    domain: Any,
    packing: Any,
    compressed: Any,
    run: Equilibration,
    class_radii_m: np.ndarray,
    contact: ContactComparison,
    reciprocal: ReciprocalResult | None,
    timings: dict[str, float],
) -> dict[str, Any]:
    """The record of ``summary.json``: the packing at each stage, the equilibration's engine and run, the contact values
    beside PY, BMCSL, the RFA (and KLM for one species), the compressibility factor, S(k)'s figures and the seconds of each stage."""
    final = run.result
    configuration = final.configuration
    classes = len(class_radii_m)
    simulated, theory = contact.simulated, contact.theory
    return {
        "spheres": configuration.count,
        "box_side_m": float(final.domain.lengths[0].to("meter").magnitude),
        "length_unit": parameters.length_unit,
        "class_radii_m": [float(r) for r in class_radii_m],
        "counts_domain": [int(c) for c in domain.number_of_particles_per_radius],
        "counts_packing": [int(c) for c in np.bincount(np.asarray(configuration.classes_index), minlength=classes)],
        "volume_fraction_target": float(domain.volume_fraction),
        "packing_fraction_rsa": float(packing.statistics.packing_fraction_geometry),
        "packing_fraction_compressed": float(compressed.statistics.packing_fraction_geometry),
        "packing_fraction_final": float(final.statistics.packing_fraction_geometry),
        "compression_sweeps": int(compressed.run_metadata["completed_sweeps"]),
        "engine": run.engine,
        "warmup_sweeps": run.warmup_sweeps,
        "rsa_attempted_insertions": int(packing.statistics.attempted_insertions),
        # Event chains have no maximum displacement: their chains' length and number per sweep instead.
        "maximum_displacement_m": run.maximum_displacement_m if run.engine == "metropolis" else None,
        **({} if run.engine == "metropolis" else run.engine_settings),
        "acceptance_warmup": run.warmup_acceptance,
        "acceptance_production": run.production_acceptance,
        "production_sweeps": run.production_sweeps,
        "snapshots": len(run.snapshots),
        "contact_rsa": contact.table["rsa"],
        "contact_simulation": contact.table["simulation"],
        "contact_simulation_error": contact.table["error"],
        "contact_percus_yevick": contact.table["py"],
        "contact_bmcsl": contact.table["bmcsl"],
        "contact_unmeasured": contact.unmeasured,
        "contact_rational_function": contact.table["rational_function"],
        **({"contact_klm": contact.table["klm"]} if contact.table.get("klm") else {}),
        "rational_function_alpha_m": theory["alpha_rational_function_m"],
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
            "rational_function": theory["z_rational_function"],
            **({"klm": theory["z_klm"]} if "z_klm" in theory else {}),
        },
        "structure_factor": None if reciprocal is None else reciprocal.summary,
        "seconds": timings,
        "seed": seed,
    }
