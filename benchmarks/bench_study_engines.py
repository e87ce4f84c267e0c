"""The study with each equilibration engine: CPU time, tau_alpha, and whether both measure the same fluid.

study_engines  the default binary mixture (radii 1 and 1.4 um, equal numbers), 2,000 spheres, one seed,
               at packing fractions 0.50 and 0.55: the whole study (one thread, no figures, no S(k)) with
               Metropolis and with event chains. For each engine the CPU seconds of the study and of its
               equilibration stage, the seconds of one sweep, the warm-up and production sweeps, tau_alpha
               in sweeps and in the engine's CPU seconds, and the contact values and Z with their errors.
               ``ratio_tau_alpha_seconds`` is Metropolis over event chains; ``largest_difference_in_errors``
               the largest |difference| of a contact value or Z between the engines over their combined
               error (about 2 or less: the same fluid). ``cost_ratio_per_sweep`` is event-chain seconds
               per sweep over Metropolis': the event-chain sweep is calibrated to cost about the same.

MORVANE_BENCH_STUDY_ENGINES_SPHERES, _FRACTIONS (comma-separated) and _SEED set other sphere counts,
packing fractions and seed.
"""

from __future__ import annotations

import math
import os
import time

SPHERES = int(os.environ.get("MORVANE_BENCH_STUDY_ENGINES_SPHERES", "2000"))
FRACTIONS = tuple(float(f) for f in os.environ.get("MORVANE_BENCH_STUDY_ENGINES_FRACTIONS", "0.50,0.55").split(","))
SEED = int(os.environ.get("MORVANE_BENCH_STUDY_ENGINES_SEED", "1"))
ENGINES = ("metropolis", "event-chain")


def _run(fraction: float, engine: str) -> dict:
    from Morvane import study

    parameters = study.StudyParameters(volume_fraction=fraction, spheres=SPHERES)
    settings = study.StudySettings(
        engine=engine, threads=1, structure_factor_configurations=0, accept_nonequilibrium=True
    )
    start = time.process_time()
    result = study.run_study(parameters, SEED, settings, figures=False)
    cpu = time.process_time() - start
    summary = result.summary
    relaxation = summary["relaxation"]
    z = summary["compressibility_factor"]
    return {
        "cpu_seconds_study": cpu,
        "wall_seconds_equilibrate": summary["seconds"]["equilibrate"],
        "seconds_per_sweep": summary["seconds"].get("per_sweep"),
        "warmup_sweeps": summary["warmup_sweeps"],
        "production_sweeps": summary["production_sweeps"],
        "tau_alpha_sweeps": relaxation.get("tau_alpha_sweeps"),
        "tau_alpha_seconds": summary["seconds"].get("tau_alpha"),
        "contact": summary["contact_simulation"],
        "contact_error": summary["contact_simulation_error"],
        "z": z["simulation"],
        "z_error": z["simulation_error"],
        "z_bmcsl": z["bmcsl"],
        "equilibrated": summary["equilibrated"],
        "acceptance_production": summary["acceptance_production"],
        "chains_per_sweep": summary.get("chains_per_sweep"),
    }


def _difference_in_errors(a: dict, b: dict) -> float | None:
    pairs = [(a["z"], a["z_error"], b["z"], b["z_error"])]
    pairs += [(a["contact"][k], a["contact_error"][k], b["contact"][k], b["contact_error"][k]) for k in a["contact"]]
    worst = 0.0
    for x, dx, y, dy in pairs:
        if None in (x, dx, y, dy):
            return None
        worst = max(worst, abs(x - y) / math.hypot(dx, dy))
    return worst


def _case(fraction: float):
    def run() -> dict:
        rows = {engine: _run(fraction, engine) for engine in ENGINES}
        metropolis, chains = rows["metropolis"], rows["event-chain"]

        def ratio(key: str) -> float | None:
            slow, fast = metropolis[key], chains[key]
            return None if slow is None or fast is None or fast == 0 else slow / fast

        return {
            "name": "study_engines",
            "parameters": {"spheres": SPHERES, "packing_fraction": fraction, "radii_um": [1.0, 1.4], "seed": SEED},
            # One study per engine: the event-chain study's CPU seconds.
            "median_seconds": chains["cpu_seconds_study"],
            "metropolis": metropolis,
            "event_chain": chains,
            "ratio_tau_alpha_seconds": ratio("tau_alpha_seconds"),
            "ratio_study_cpu_seconds": ratio("cpu_seconds_study"),
            "cost_ratio_per_sweep": None if ratio("seconds_per_sweep") is None else 1.0 / ratio("seconds_per_sweep"),
            "largest_difference_in_errors": _difference_in_errors(metropolis, chains),
        }

    return run


def cases():
    return [_case(fraction) for fraction in FRACTIONS]
