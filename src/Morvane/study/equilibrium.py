"""Whether the fluid a study measured was in equilibrium, and the errors its correlated samples allow.

Four things make a run's numbers no fluid's: a warm-up that spent its whole budget before the fluid
relaxed, a production shorter than the structural relaxation time tau_alpha (the spheres never
forgot where they were: a glass on the run's time scale), a production of open length that spent its
budget before it spanned the ``PRODUCTION_RELAXATIONS`` tau_alpha it was sized for (its errors then
rest on a handful of relaxations), and a crystal growing in the box. Any of them stops the study with
``NotEquilibrated`` (a ``StageShortfall``, exit status 3 on the command line) unless the caller accepts
the run as it is, which marks the summary ``"equilibrated": false``.
"""

from __future__ import annotations

import math
import pathlib
from typing import Any

import numpy as np

from ..analysis.bond_order import crystallinity
from .equilibration import Equilibration
from .files import write_json
from .parameters import default_production_sweeps, warmup_budget_sweeps
from .progress import StageShortfall
from .relaxation import CRYSTAL_CLUSTER_FRACTION, PRODUCTION_BUDGET_FACTOR, PRODUCTION_RELAXATIONS

# Configurations of the production searched for crystals (evenly spaced, the last one included).
CRYSTAL_CHECKS = 5


class NotEquilibrated(StageShortfall):
    """The equilibration ended without an equilibrium fluid; ``reasons`` name what happened."""

    def __init__(self, reasons: list[str], result: Any, record: dict[str, Any] | None = None) -> None:
        RuntimeError.__init__(self, "equilibration: " + "; ".join(reasons) + ".")
        self.stage = "equilibration"
        self.reasons = reasons
        self.result = result
        # The relaxation record the verdict was drawn from.
        self.record = record
        fraction = float(result.statistics.packing_fraction_geometry) if result is not None else math.nan
        self.reached = self.target = fraction


def judge_equilibrium(
    run: Equilibration,
    budget_sweeps: int | None,
    accept: bool = False,
    production_given: bool = False,
    production_budget_sweeps: int | None = None,
) -> dict[str, Any]:
    """The record of ``summary.json``'s ``relaxation``, with the reasons the run is no equilibrium fluid;
    with reasons, raises ``NotEquilibrated`` unless ``accept``. A production shorter than tau_alpha
    stops the study only when the study chose its length (not ``production_given``): a length the
    caller gave is the caller's to judge, and the summary says so.

    ``budget_sweeps``: the warm-up's budget when its length was left open (None: a fixed warm-up);
    ``production_budget_sweeps``: the production's, when its length was left open (None: not judged).
    """
    monitor = run.monitor
    record: dict[str, Any] = {} if monitor is None else monitor.production_summary()
    # Each reason, and whether it stops the study.
    found: list[tuple[str, bool]] = []
    # A crystal that ended the warm-up early is the reason, not the budget the warm-up left unspent.
    grown = None if monitor is None else monitor.crystal
    if budget_sweeps is not None and monitor is not None and grown is None and not monitor.warmup_relaxed():
        relaxations = monitor.warmup_relaxations
        last = f"the last tau_alpha {relaxations[-1]:.0f} sweeps" if relaxations else "F_s never fell to 1/e"
        found.append(
            (
                (
                    f"the warm-up spent its budget of {budget_sweeps} sweeps before the fluid relaxed "
                    f"({len(relaxations)} structural relaxations, {last})"
                ),
                True,
            )
        )
    aged = None if monitor is None or budget_sweeps is None or grown is not None else monitor.ageing()
    if aged is not None:
        found.append((aged, True))
    if record.get("tau_alpha_exceeds_production") and record.get("samples"):
        found.append(
            (
                (
                    f"tau_alpha exceeds the production's {record['production_sweeps']:.0f} sweeps "
                    "(F_s(k = 2 pi / sigma) never fell to 1/e): glassy on the time scale of the run"
                ),
                not production_given,
            )
        )
    elif production_budget_sweeps is not None and record.get("samples"):
        short = _short_of_relaxations(run, record, production_budget_sweeps)
        if short is not None:
            found.append((short, True))
    crystal: dict[str, Any] | None = None if grown is None else dict(grown)
    if crystal is None:
        try:
            crystal = _crystal_search(run)
        except ImportError as missing:
            # Without freud the study goes on, saying what it could not look for.
            record["crystal_search"] = str(missing)
    record["crystal"] = crystal
    if crystal is not None and crystal["largest_cluster_fraction"] > CRYSTAL_CLUSTER_FRACTION:
        # The warm-up found it at a sweep, the production's search in a configuration.
        place = "at" if "sweep" in crystal else "in"
        found.append(
            (
                (
                    f"crystallised: a solid-like cluster of {crystal['largest_cluster']} spheres "
                    f"({crystal['largest_cluster_fraction']:.1%}) {place} {crystal['where']}"
                ),
                True,
            )
        )
    reasons = [reason for reason, _ in found]
    record["reasons"] = reasons
    record["warmup_budget_sweeps"] = budget_sweeps
    if any(stops for _, stops in found) and not accept:
        raise NotEquilibrated(reasons, run.result, record)
    return record


def _short_of_relaxations(run: Equilibration, record: dict[str, Any], budget: int) -> str | None:
    """Why a production of open length that ran into its ``budget`` spans too few tau_alpha, if it does:
    judged by the production's own tau_alpha (the warm-up's last one sized it, and a fluid still ageing
    relaxes more slowly in the production than the warm-up measured)."""
    tau = record.get("tau_alpha_sweeps")
    if tau is None and record.get("warmup_tau_alpha_sweeps"):
        tau = record["warmup_tau_alpha_sweeps"][-1]
    if not tau or run.production_sweeps < budget:
        return None
    covered = run.production_sweeps / tau
    if covered >= PRODUCTION_RELAXATIONS:
        return None
    return (
        f"the production spent its budget of {budget} sweeps spanning {covered:.1f} tau_alpha "
        f"(tau_alpha {tau:.0f} sweeps) where {PRODUCTION_RELAXATIONS} were wanted"
    )


RELAXATION_FILE = "relaxation.json"


def judge_equilibration(
    run: Equilibration,
    packing: Any,
    warmup_sweeps: int | None,
    production_sweeps: int | None,
    accept: bool = False,
    out: pathlib.Path | None = None,
) -> dict[str, Any]:
    """``judge_equilibrium`` of ``run_equilibration``'s ``run`` of ``packing``, given the warm-up and
    production sweeps asked for (None: left open). With a folder ``out``, ``relaxation.json`` there holds
    what a study's summary gets of the verdict (``relaxation``, ``equilibrated`` and the relaxation
    times in ``seconds``), also when the verdict stops the run."""
    budget = warmup_budget_sweeps(packing.statistics.packing_fraction_geometry)
    production_budget = None
    if production_sweeps is None:
        production_budget = PRODUCTION_BUDGET_FACTOR * default_production_sweeps(packing.configuration.count)
    try:
        record = judge_equilibrium(
            run,
            budget if warmup_sweeps is None else None,
            accept,
            production_given=production_sweeps is not None,
            production_budget_sweeps=production_budget,
        )
    except NotEquilibrated as stop:
        if out is not None and stop.record is not None:
            _write_relaxation(out, stop.record, run.seconds_per_sweep)
        raise
    if out is not None:
        _write_relaxation(out, record, run.seconds_per_sweep)
    return record


def _write_relaxation(out: pathlib.Path, record: dict[str, Any], seconds_per_sweep: float) -> None:
    write_json(
        out / RELAXATION_FILE,
        {
            "equilibrated": not record["reasons"],
            "relaxation": record,
            "seconds": relaxation_seconds(record, seconds_per_sweep),
        },
    )


def _crystal_search(run: Equilibration) -> dict[str, Any]:
    lengths = np.asarray(run.result.domain.lengths.to("meter").magnitude, dtype=float)
    frames = run.snapshots or [np.asarray(run.result.configuration.positions.to("meter").magnitude)]
    picks = sorted({int(i) for i in np.linspace(0, len(frames) - 1, min(CRYSTAL_CHECKS, len(frames))).round()})
    found = [(i, crystallinity(lengths, frames[i])) for i in picks]
    index, worst = max(found, key=lambda item: item[1].largest_cluster)
    return {
        "where": (
            f"configuration {index + 1} of the production's {len(frames)}"
            if run.snapshots
            else "the final configuration"
        ),
        "configuration": index,
        "configurations_checked": picks,
        "largest_cluster": worst.largest_cluster,
        "largest_cluster_fraction": worst.largest_cluster_fraction,
        "solid_fraction": worst.solid_fraction,
        "solid_fraction_last": found[-1][1].solid_fraction,
        "cluster_threshold_fraction": CRYSTAL_CLUSTER_FRACTION,
    }


def apply_relaxation(summary: dict[str, Any], record: dict[str, Any], seconds_per_sweep: float) -> None:
    """Put the relaxation ``record`` in the study's ``summary``: the errors of the contact values and Z
    from their effective number of independent samples (None where blocking reaches no plateau; the
    block errors stay beside them), and ``equilibrated``."""
    observables = record.get("observables", {})
    summary["contact_simulation_error_blocks"] = dict(summary["contact_simulation_error"])
    for key in summary["contact_simulation_error"]:
        entry = observables.get(f"contact_{key}")
        if entry is not None:
            summary["contact_simulation_error"][key] = entry["error"]
    z = summary["compressibility_factor"]
    z["simulation_error_blocks"] = z["simulation_error"]
    if "z" in observables:
        z["simulation_error"] = observables["z"]["error"]
    summary["relaxation"] = record
    summary["equilibrated"] = not record["reasons"]
    summary["seconds"].update(relaxation_seconds(record, seconds_per_sweep))


def relaxation_seconds(record: dict[str, Any], seconds_per_sweep: float) -> dict[str, float]:
    """The relaxation times in seconds of the engine's own clock, for the summary's ``seconds`` (which
    holds what depends on the machine)."""
    if not math.isfinite(seconds_per_sweep):
        return {}
    seconds = {"per_sweep": seconds_per_sweep}
    if record.get("tau_alpha_sweeps") is not None:
        seconds["tau_alpha"] = record["tau_alpha_sweeps"] * seconds_per_sweep
    for name, entry in record.get("observables", {}).items():
        seconds[f"integrated_time_{name}"] = entry["integrated_time_sweeps"] * seconds_per_sweep
    return seconds
