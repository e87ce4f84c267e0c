"""Do single runs quote honest errors? Seeds of the default study against each other.

honest_errors_<phi>  SEEDS independent studies (default binary mixture, 3,000
                     spheres, warm-up and production of open length, no S(k),
                     no figures) at each volume fraction of
                     MORVANE_HONEST_FRACTIONS (default 0.55); reports the
                     reduced chi-square of the seeds' Z and contact values
                     about their mean given each run's own quoted error (the
                     98% range for 8 seeds is 0.2 to 2.8), tau_alpha, the
                     statistical inefficiencies of Z and the contact values
                     (sweeps), the warm-up and production sweeps, how many runs
                     were judged equilibrated, and the CPU seconds per run.
                     Runs on MORVANE_HONEST_WORKERS processes (default 2);
                     MORVANE_HONEST_SPHERES (default 3,000) sets the spheres of
                     every case but the speed, for a measurement that must
                     take less CPU time, and MORVANE_HONEST_ENGINE
                     (default automatic, the study's) the engine; MORVANE_HONEST_KEEP
                     names a folder that keeps every run's files.
glass_058            the default study at 0.58: what it does (its exit
                     status and the line it prints, or the summary's verdict),
                     tau_alpha against the run's sweeps, CPU seconds.
crystal_one_056      one species at 0.56 (above freezing), run on with
                     --accept-nonequilibrium: whether it is reported as
                     crystallised, the largest solid-like cluster, CPU seconds.
These three take minutes to an hour of CPU: the test suite leaves them here.
study_speed_030      the default study at 0.30 (S(k) and figures included) in a
                     fresh process: CPU seconds, and with MORVANE_BASELINE_SRC
                     naming another tree's ``src`` the same study there and the
                     ratio of the two (CPU time, not wall time: it does not
                     depend on what else the machine runs).
"""

from __future__ import annotations

import json
import os
import pathlib
import resource
import subprocess
import sys
import tempfile
from concurrent.futures import ProcessPoolExecutor
from typing import Any, Callable

import numpy as np

SEEDS = int(os.environ.get("MORVANE_HONEST_SEEDS", "8"))
FRACTIONS = [float(f) for f in os.environ.get("MORVANE_HONEST_FRACTIONS", "0.55").split()]
WORKERS = int(os.environ.get("MORVANE_HONEST_WORKERS", "2"))
SPHERES = int(os.environ.get("MORVANE_HONEST_SPHERES", "3000"))
ENGINE = os.environ.get("MORVANE_HONEST_ENGINE", "automatic")
# A folder to keep every run's files in (one folder per fraction and seed), for a look at their series.
KEEP = os.environ.get("MORVANE_HONEST_KEEP")


def _one_study(task: tuple[float, int]) -> dict[str, Any]:
    from Morvane import study

    fraction, seed = task
    before = resource.getrusage(resource.RUSAGE_SELF)
    settings = study.StudySettings(structure_factor_configurations=0, accept_nonequilibrium=True, engine=ENGINE)
    parameters = study.StudyParameters(volume_fraction=fraction, spheres=SPHERES)
    out = None
    if KEEP:
        out = pathlib.Path(KEEP) / f"{fraction:.2f}_{seed}"
        out.mkdir(parents=True, exist_ok=True)
    summary = study.run_study(parameters, seed, settings, out=out, figures=False).summary
    after = resource.getrusage(resource.RUSAGE_SELF)
    summary["cpu_seconds"] = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return summary


def _chi_square(values: list[float], errors: list[float | None]) -> float | None:
    from Morvane.ensemble.consistency import consistency

    return consistency(values, errors).record()["reduced_chi_square"]


def _honest(fraction: float) -> Callable[[], dict[str, Any]]:
    def case() -> dict[str, Any]:
        with ProcessPoolExecutor(WORKERS) as pool:
            summaries = list(pool.map(_one_study, [(fraction, seed) for seed in range(1, SEEDS + 1)]))
        chi: dict[str, Any] = {
            "z": _chi_square(
                [s["compressibility_factor"]["simulation"] for s in summaries],
                [s["compressibility_factor"]["simulation_error"] for s in summaries],
            )
        }
        for key in summaries[0]["contact_simulation"]:
            chi[f"g_{key}"] = _chi_square(
                [s["contact_simulation"][key] for s in summaries],
                [s["contact_simulation_error"][key] for s in summaries],
            )
        relaxations = [s["relaxation"] for s in summaries]
        # The same runs judged by the windowed errors alone, which do not see the composition mode.
        windowed: dict[str, Any] = {}
        for name in relaxations[0].get("observables", {}):
            entries = [r["observables"][name] for r in relaxations]
            if "windowed_error" in entries[0]:
                windowed[name] = _chi_square([e["mean"] for e in entries], [e["windowed_error"] for e in entries])
        inefficiency = {
            name: [r["observables"][name]["integrated_time_sweeps"] for r in relaxations if "observables" in r]
            for name in relaxations[0].get("observables", {})
        }
        return {
            "name": f"honest_errors_{fraction:.2f}",
            "parameters": {"volume_fraction": fraction, "seeds": SEEDS, "spheres": SPHERES, "engine": ENGINE},
            "median_seconds": float(np.median([s["cpu_seconds"] for s in summaries])),
            "reduced_chi_square": chi,
            "reduced_chi_square_windowed": windowed,
            "z_mean": float(np.mean([s["compressibility_factor"]["simulation"] for s in summaries])),
            "z_bmcsl": summaries[0]["compressibility_factor"]["bmcsl"],
            "z_errors": [s["compressibility_factor"]["simulation_error"] for s in summaries],
            "tau_alpha_sweeps": [r.get("tau_alpha_sweeps") for r in relaxations],
            "integrated_time_sweeps_median": {k: float(np.median(v)) for k, v in inefficiency.items() if v},
            "warmup_sweeps": [s["warmup_sweeps"] for s in summaries],
            "production_sweeps": [s["production_sweeps"] for s in summaries],
            "equilibrated": sum(bool(s["equilibrated"]) for s in summaries),
            "reasons": sorted({reason for r in relaxations for reason in r["reasons"]}),
            "composition_integrated_time_sweeps": [
                r.get("composition", {}).get("integrated_time_sweeps") for r in relaxations
            ],
            "composition_notes": sorted(
                {r["composition"]["note"] for r in relaxations if "note" in r.get("composition", {})}
            ),
        }

    return case


def _command(src: pathlib.Path, *options: str) -> tuple[subprocess.CompletedProcess[str], float, dict[str, Any]]:
    """``morvane study`` in a fresh process: what it printed, its CPU seconds and its summary (if any)."""
    with tempfile.TemporaryDirectory() as out:
        command = [sys.executable, "-m", "Morvane", "study", "--out", out, "--quiet", "--seed", "1", *options]
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        done = subprocess.run(
            command, check=False, capture_output=True, text=True, env={**os.environ, "PYTHONPATH": str(src)}
        )
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        summary_path = pathlib.Path(out) / "summary.json"
        summary = json.loads(summary_path.read_text()) if summary_path.is_file() else {}
    return done, (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime), summary


def _study_cpu_seconds(src: pathlib.Path) -> float:
    done, seconds, _ = _command(src)
    done.check_returncode()
    return seconds


OWN_SRC = pathlib.Path(__file__).resolve().parents[1] / "src"


def _glass() -> dict[str, Any]:
    options = ["--volume-fraction", "0.58", "--sk-configurations", "0", "--spheres", str(SPHERES)]
    done, seconds, summary = _command(OWN_SRC, *options)
    relaxation = summary.get("relaxation", {})
    return {
        "name": "glass_058",
        "parameters": {"volume_fraction": 0.58, "seed": 1, "spheres": SPHERES},
        "median_seconds": seconds,
        "exit_status": done.returncode,
        "message": done.stderr.strip().splitlines()[-1] if done.stderr.strip() else "",
        "equilibrated": summary.get("equilibrated"),
        "tau_alpha_sweeps": relaxation.get("tau_alpha_sweeps"),
        "warmup_sweeps": summary.get("warmup_sweeps"),
        "production_sweeps": summary.get("production_sweeps"),
    }


def _crystal() -> dict[str, Any]:
    options = ["--radii", "1 um", "--number-fractions", "1", "--volume-fraction", "0.56", "--sk-configurations", "0"]
    options += ["--spheres", str(SPHERES)]
    done, seconds, summary = _command(OWN_SRC, *options, "--accept-nonequilibrium")
    relaxation = summary.get("relaxation", {})
    return {
        "name": "crystal_one_056",
        "parameters": {"volume_fraction": 0.56, "species": 1, "seed": 1, "spheres": SPHERES},
        "median_seconds": seconds,
        "exit_status": done.returncode,
        "equilibrated": summary.get("equilibrated"),
        "crystal": relaxation.get("crystal"),
        "reasons": relaxation.get("reasons"),
        "warmup_sweeps": summary.get("warmup_sweeps"),
        "production_sweeps": summary.get("production_sweeps"),
    }


def _speed() -> dict[str, Any]:
    record: dict[str, Any] = {"name": "study_speed_030", "parameters": {"volume_fraction": 0.3, "seed": 1}}
    record["median_seconds"] = float(np.median([_study_cpu_seconds(OWN_SRC) for _ in range(3)]))
    baseline = os.environ.get("MORVANE_BASELINE_SRC")
    if baseline:
        record["baseline_seconds"] = float(np.median([_study_cpu_seconds(pathlib.Path(baseline)) for _ in range(3)]))
        record["ratio_to_baseline"] = record["median_seconds"] / record["baseline_seconds"]
    return record


def cases() -> list[Callable[[], dict[str, Any]]]:
    return [_speed] + [_honest(fraction) for fraction in FRACTIONS] + [_glass, _crystal]


if __name__ == "__main__":
    for case in cases():
        print(json.dumps(case()), flush=True)
