"""The equilibration stage: warm-up and production by Metropolis sweeps or event chains (``engines``),
contact shells sampled on the way, the production snapshots kept as a trajectory."""

from __future__ import annotations

import json
import math
import pathlib
from dataclasses import dataclass, field
from typing import Any, Callable, Mapping, Sequence

import numpy as np

from ..io import Trajectory, load_trajectory, save_trajectory, write_gsd, write_xyz
from ..io.npz import RecordError
from ..io.records import load_packing
from ..monte_carlo import ContactShellSamples
from .checkpoints import (
    CONTACT_SHELLS_PARTIAL,
    EQUILIBRATION_PARTIAL,
    MetropolisCheckpoint,
    equilibration_settings,
    load_contact_samples,
)
from .chain_checkpoint import EventChainCheckpoint, checkpoint_engine, refuse_other_engine
from .engines import AUTOMATIC, DEFAULT_ENGINE, ENGINE_CLASSES, automatic_engine, check_engine, make_engine
from .files import write_json
from .parameters import StudyFiles, default_production_sweeps, warmup_budget_sweeps
from .progress import Progress, StudyProgress, no_progress
from .relaxation import TIMESERIES, TIMESERIES_PARTIAL, RelaxationMonitor


@dataclass
class Equilibration:
    """What the equilibration stage produced."""

    result: Any
    snapshots: list[np.ndarray]
    maximum_displacement_m: float
    warmup_acceptance: float
    production_acceptance: float
    production_sweeps: int
    # Contact-shell counts sampled during production (ContactShellSamples), if asked for.
    contact_samples: Any = None
    warmup_sweeps: int = 0
    # The observables' time series (RelaxationMonitor), when recorded.
    monitor: RelaxationMonitor | None = None
    # The engine's seconds per sweep (its own clock, over every sweep run in this process and before a
    # checkpoint it continues; NaN for a run read back from its files).
    seconds_per_sweep: float = float("nan")
    # The engine that ran (``engines.ENGINES``) and its settings (chain length and chains per sweep).
    engine: str = DEFAULT_ENGINE
    engine_settings: dict[str, Any] = field(default_factory=dict)


def chunk_sizes(total: int, chunk: int) -> list[int]:
    sizes = [chunk] * (total // chunk)
    if total % chunk:
        sizes.append(total % chunk)
    return sizes


def equilibrate(
    packing: Any,
    seed: int,
    warmup_sweeps: int = 300,
    warmup_chunk_sweeps: int = 10,
    target_acceptance: float = 0.4,
    production_sweeps: int = 2000,
    snapshots: int = 20,
    progress: Progress = no_progress,
    on_chunk: Callable[[MetropolisCheckpoint | EventChainCheckpoint], None] | None = None,
    samples_per_snapshot: int = 1,
    on_sample: Callable[[Any], None] | None = None,
    resume: MetropolisCheckpoint | EventChainCheckpoint | None = None,
    monitor: RelaxationMonitor | None = None,
    engine: str = DEFAULT_ENGINE,
) -> Equilibration:
    """Equilibrate an RSA packing by Metropolis sweeps (or by event chains: ``engine``).

    A warm-up in chunks of ``warmup_chunk_sweeps`` sweeps scales the maximum
    displacement after each chunk towards ``target_acceptance``; production
    then runs ``production_sweeps`` sweeps in ``snapshots`` equal slices and
    keeps the positions (metres) after each slice. Each slice runs in
    ``samples_per_snapshot`` parts, and ``on_sample`` receives the run after
    every part: cheap measurements (contact shells) can sample more often
    than whole configurations are kept. ``on_chunk`` receives a checkpoint
    after every chunk of either phase (a warm-up chunk or a production
    slice), from which ``resume`` continues the equilibration (in this or
    another process) to the same result. A ``monitor`` records the
    observables after every warm-up chunk and may end the warm-up before
    ``warmup_sweeps``, which is then a budget. Event chains tune nothing, and
    their acceptances are the fraction of flights that end a chain.
    """
    machine = make_engine(engine, packing, seed, target_acceptance)
    simulator = machine.simulator
    statistics = machine.statistics

    def acceptance_since(accepted: int, attempted: int) -> float:
        now_accepted, now_attempted = machine.moves()
        tried = now_attempted - attempted
        return (now_accepted - accepted) / tried if tried else 0.0

    warmup = chunk_sizes(warmup_sweeps, max(1, warmup_chunk_sweeps))
    production = chunk_sizes(production_sweeps, max(1, production_sweeps // max(1, snapshots)))
    moves = machine.moves()
    baselines = {"warmup_accepted": moves[0], "warmup_attempted": moves[1]}
    kept: list[np.ndarray] = []
    done = 0
    if resume is not None:
        machine.restore(resume)
        done = resume.chunks
        baselines = dict(resume.baselines)
        kept = list(resume.snapshots_m)
        if "production_sweeps" in baselines:
            production = chunk_sizes(
                baselines["production_sweeps"], max(1, baselines["production_sweeps"] // max(1, snapshots))
            )
        warmup_chunks = baselines.get("warmup_chunks", len(warmup))
        progress(sum(warmup[: min(done, warmup_chunks)]), "warm-up")
        progress(sum(production[: max(0, done - warmup_chunks)]), "production")
    if monitor is not None:
        monitor.start(simulator)
    # Chunks the warm-up took, once it has ended (a monitor may end it before its budget).
    ended: int | None = baselines.get("warmup_chunks")
    result = None
    index = done
    while True:
        if ended is None and index >= len(warmup):
            ended = len(warmup)
        if ended is not None and monitor is not None and "production_sweeps" not in baselines:
            # The production's length may follow from what the warm-up measured (tau_alpha).
            baselines["production_sweeps"] = monitor.production_length(production_sweeps)
        if "production_sweeps" in baselines:
            production_sweeps = baselines["production_sweeps"]
            production = chunk_sizes(production_sweeps, max(1, production_sweeps // max(1, snapshots)))
        if ended is not None and index >= ended + len(production):
            break
        if index == ended:
            baselines.setdefault("production_accepted", machine.moves()[0])
            baselines.setdefault("production_attempted", machine.moves()[1])
            if monitor is not None and monitor.production_origin_m is None:
                monitor.begin_production()
        accepted, attempted = machine.moves()
        if ended is None:
            sweeps = warmup[index]
            result = machine.run_sweeps(sweeps)
            machine.tune(acceptance_since(accepted, attempted))
            if monitor is not None and monitor.warmup_sample(result):
                ended = baselines["warmup_chunks"] = index + 1
            phase = "warm-up"
        else:
            sweeps = production[index - ended]
            # Sweeps continue exactly from one call to the next, so the parts
            # leave the slice's end state unchanged.
            parts = (
                samples_per_snapshot
                if monitor is None
                else monitor.samples_per_slice(sweeps, production_sweeps, samples_per_snapshot)
            )
            for part in chunk_sizes(sweeps, max(1, sweeps // max(1, parts))):
                result = machine.run_sweeps(part)
                if on_sample is not None:
                    on_sample(result)
            kept.append(np.asarray(result.configuration.positions.to("meter").magnitude))
            phase = "production"
        if on_chunk is not None:
            on_chunk(machine.capture(result, index + 1, baselines, kept))
        progress(sweeps, phase)
        index += 1
    # Without production chunks the production starts (and ends) here.
    baselines.setdefault("production_accepted", machine.moves()[0])
    baselines.setdefault("production_attempted", machine.moves()[1])
    if result is None or production_sweeps == 0:
        result = machine.run_sweeps(0)
    warmup_end = (baselines["production_accepted"], baselines["production_attempted"]) if warmup else None
    return Equilibration(
        result=result,
        snapshots=kept,
        maximum_displacement_m=machine.maximum_displacement_m,
        warmup_acceptance=_rate(baselines["warmup_accepted"], baselines["warmup_attempted"], warmup_end),
        production_acceptance=acceptance_since(baselines["production_accepted"], baselines["production_attempted"]),
        production_sweeps=sum(production),
        warmup_sweeps=sum(warmup[: len(warmup) if ended is None else ended]),
        seconds_per_sweep=(
            statistics.total_runtime_seconds / statistics.completed_sweeps if statistics.completed_sweeps else math.nan
        ),
        engine=machine.name,
        engine_settings=machine.record(),
    )


def _rate(accepted: int, attempted: int, end: tuple[int, int] | None) -> float:
    """Acceptance between a start and an end count of (accepted, attempted) moves."""
    if end is None:
        return 0.0
    tried = end[1] - attempted
    return (end[0] - accepted) / tried if tried else 0.0


def engine_begun(out: pathlib.Path) -> str | None:
    """The engine of the equilibration begun or done in ``out`` (None: none there)."""
    partial = out / EQUILIBRATION_PARTIAL
    if partial.is_file():
        return checkpoint_engine(partial)
    return next((name for name, machine in ENGINE_CLASSES.items() if (out / machine.record_file).is_file()), None)


def equilibration_resume_point(
    out: pathlib.Path, settings: Mapping[str, Any], engine: str = DEFAULT_ENGINE
) -> tuple[MetropolisCheckpoint | EventChainCheckpoint | None, Any]:
    """The checkpoint to continue, or the ``Equilibration`` a completed run left, or neither; a run of the
    other engine is refused."""
    partial = out / EQUILIBRATION_PARTIAL
    if partial.is_file():
        refuse_other_engine(partial, checkpoint_engine(partial) or engine, engine)
        return ENGINE_CLASSES[engine].checkpoint.load(partial, settings), None
    record_file = ENGINE_CLASSES[engine].record_file
    if not (out / record_file).is_file():
        for other, machine in ENGINE_CLASSES.items():
            if (out / machine.record_file).is_file():
                refuse_other_engine(out / machine.record_file, other, engine)
    files = [out / name for name in ("equilibrated.npz", "trajectory.npz", record_file)]
    if not all(path.is_file() for path in files):
        return None, None
    try:
        record = json.loads(files[2].read_text(encoding="utf-8"))
    except ValueError:
        record = None
    if not isinstance(record, dict) or record.get("settings") != json.loads(json.dumps(dict(settings))):
        raise RecordError(f"{files[0]} was made with other settings; start again without resuming.")
    trajectory = load_trajectory(files[1])
    return None, Equilibration(
        result=load_packing(files[0]),
        snapshots=list(trajectory.frames_m) if record.get("snapshots_kept", True) else [],
        maximum_displacement_m=float(record.get("maximum_displacement_m", math.nan)),
        warmup_acceptance=float(record["warmup_acceptance"]),
        production_acceptance=float(record["production_acceptance"]),
        production_sweeps=int(record["production_sweeps"]),
        warmup_sweeps=int(record.get("warmup_sweeps", settings["warmup_sweeps"])),
        engine=engine,
        engine_settings=dict(record.get("engine_settings", {})),
    )


def run_equilibration(
    packing: Any,
    seed: int,
    warmup_sweeps: int | None,
    production_sweeps: int | None,
    snapshots: int,
    out: pathlib.Path | None = None,
    progress: StudyProgress | None = None,
    files: StudyFiles | None = None,
    accept_nonequilibrium: bool = False,
    precision: float | None = None,
    engine: str = DEFAULT_ENGINE,
) -> Equilibration:
    """Equilibration of the packing by ``engine`` (``"metropolis"`` or ``"event-chain"``), with contact shells counted
    about every 10 production sweeps (``contact_samples`` of the result) and
    the observables' time series recorded (``monitor``).
    ``warmup_sweeps`` None runs the warm-up until the fluid has relaxed and
    its observables are stationary (in a mixture, also for
    ``COMPOSITION_WARMUP_PER_AREA`` (L / sigma)^2 tau_alpha), within a budget of
    ``warmup_budget_sweeps`` of the packing fraction; ``production_sweeps``
    None runs ``PRODUCTION_RELAXATIONS`` times the warm-up's last tau_alpha,
    at least ``default_production_sweeps`` and at most the production budget
    (no production at all when the warm-up spent its budget unrelaxed or the
    fluid ages, unless ``accept_nonequilibrium``), or longer when the warm-up's samples say
    ``precision`` (relative, on Z and every contact value) needs it. In ``out``: ``equilibrated.npz``,
    ``equilibrated.xyz``, ``trajectory.npz`` (and ``trajectory.gsd`` or
    ``.xyz``), ``contact_shells.npz``, ``timeseries.npz`` and
    ``metropolis.json``, or the checkpoint ``equilibrated.partial.npz`` (with
    ``contact_shells.partial.npz`` and ``timeseries.partial.npz``) when
    interrupted between chunks; event chains write ``event_chain.json`` in
    place of ``metropolis.json``, and neither engine resumes the other's run.
    """
    progress = progress or StudyProgress()
    files = files or StudyFiles()
    if check_engine(engine) == AUTOMATIC:
        # A run resumed goes on with the engine it began with, whatever the rule says today.
        begun = engine_begun(out) if out is not None and files.resume else None
        engine = begun or automatic_engine(packing.statistics.packing_fraction_geometry)
    detected = warmup_sweeps is None
    if warmup_sweeps is None:
        warmup_sweeps = warmup_budget_sweeps(packing.statistics.packing_fraction_geometry)
    open_production = production_sweeps is None
    if production_sweeps is None:
        production_sweeps = default_production_sweeps(packing.configuration.count)
    # Contact shells are cheap to count: sample them about every 10 sweeps,
    # more often than whole configurations are kept.
    per_snapshot = max(1, production_sweeps // max(1, snapshots) // 10)
    contact = ContactShellSamples(packing.domain)
    labels = np.unique(np.asarray(packing.configuration.classes_index, dtype=np.int64))
    pairs = [(int(a), int(b)) for i, a in enumerate(labels) for b in labels[i:]]
    monitor = RelaxationMonitor.for_packing(packing, pairs, detected)
    monitor.open_production = open_production
    monitor.stop_unrelaxed = not accept_nonequilibrium
    monitor.precision = precision if open_production else None
    settings = equilibration_settings(packing, seed, warmup_sweeps, production_sweeps, snapshots)
    if engine != DEFAULT_ENGINE:
        settings["engine"] = engine
    if detected:
        settings["warmup"] = "detected"
    if open_production:
        settings["production"] = "relaxation"
        settings["accept_nonequilibrium"] = accept_nonequilibrium
        if precision is not None:
            settings["precision"] = precision
    resume = None
    if out is not None and files.resume:
        resume, done = equilibration_resume_point(out, settings, engine)
        if done is not None:
            done.contact_samples = load_contact_samples(out / "contact_shells.npz", packing.domain)
            if (out / TIMESERIES).is_file():
                monitor.load(out / TIMESERIES)
                done.monitor = monitor
            return done
        if resume is not None:
            contact = load_contact_samples(out / CONTACT_SHELLS_PARTIAL, packing.domain, resume.contact_samples)
            monitor.load(out / TIMESERIES_PARTIAL)
    latest: list[MetropolisCheckpoint | EventChainCheckpoint] = []
    monitor_state: list[Any] = []

    def keep(checkpoint: MetropolisCheckpoint | EventChainCheckpoint) -> None:
        checkpoint.contact_samples = len(contact)
        latest[:] = [checkpoint]
        monitor_state[:] = [monitor.state()]

    def sample(result: Any) -> None:
        contact.add(result.configuration)
        monitor.production_sample(result, contact)

    progress.open("warm-up", warmup_sweeps, "sweep")
    progress.open("production", production_sweeps, "sweep")
    try:
        run = equilibrate(
            packing,
            seed,
            warmup_sweeps=warmup_sweeps,
            production_sweeps=production_sweeps,
            snapshots=snapshots,
            progress=progress,
            on_chunk=keep,
            samples_per_snapshot=per_snapshot,
            on_sample=sample,
            resume=resume,
            monitor=monitor,
            engine=engine,
        )
    except KeyboardInterrupt:
        if latest and out is not None:
            checkpoint = latest[-1]
            checkpoint.save(out / EQUILIBRATION_PARTIAL, settings)
            # Samples taken after the checkpoint's chunk belong to the run that continues.
            samples = checkpoint.contact_samples
            del contact.counts[samples:], contact.expected[samples:], contact.z_weights[samples:]
            contact.save(out / CONTACT_SHELLS_PARTIAL)
            monitor.save(out / TIMESERIES_PARTIAL, monitor_state[-1])
        raise
    finally:
        progress.close()
    if len(contact) == 0:
        contact.add(run.result.configuration)
    run.contact_samples = contact
    run.monitor = monitor
    if out is not None:
        trajectory = configurations_of(run)
        run.result.save(out / "equilibrated.npz")
        run.result.to_xyz(out / "equilibrated.xyz", files.length_unit)
        slices = chunk_sizes(run.production_sweeps, max(1, run.production_sweeps // max(1, snapshots)))
        steps = [run.warmup_sweeps + int(s) for s in np.cumsum(slices)] if run.snapshots else [run.warmup_sweeps]
        write_trajectory(out, run.result, trajectory, steps, files)
        contact.save(out / "contact_shells.npz")
        monitor.save(out / TIMESERIES)
        # Event chains have no maximum displacement; they record their chains instead.
        step = (
            {"maximum_displacement_m": run.maximum_displacement_m}
            if engine == DEFAULT_ENGINE
            else {"engine": engine, "engine_settings": run.engine_settings}
        )
        write_json(
            out / ENGINE_CLASSES[engine].record_file,
            {
                **step,
                "warmup_acceptance": run.warmup_acceptance,
                "production_acceptance": run.production_acceptance,
                "production_sweeps": run.production_sweeps,
                "warmup_sweeps": run.warmup_sweeps,
                "snapshots": len(trajectory),
                "contact_samples": len(contact),
                "snapshots_kept": bool(run.snapshots),
                "settings": settings,
            },
        )
        # What an earlier interrupted run saved is superseded now (trajectory.partial.npz: older versions).
        for name in (EQUILIBRATION_PARTIAL, CONTACT_SHELLS_PARTIAL, TIMESERIES_PARTIAL, "trajectory.partial.npz"):
            (out / name).unlink(missing_ok=True)
    return run


def configurations_of(run: Equilibration) -> list[np.ndarray]:
    """The configurations g(r) averages over: the snapshots, or the final one when none was kept."""
    return run.snapshots or [np.asarray(run.result.configuration.positions.to("meter").magnitude)]


def write_trajectory(
    out: pathlib.Path, result: Any, snapshots: Sequence[np.ndarray], steps: Sequence[int], files: StudyFiles
) -> None:
    """``trajectory.npz`` (exact, labelled), and ``trajectory.gsd`` or ``trajectory.xyz`` as asked."""
    trajectory = Trajectory.from_result(result, snapshots, steps)
    save_trajectory(out / "trajectory.npz", trajectory)
    if files.trajectory_format == "gsd":
        write_gsd(out / "trajectory.gsd", trajectory, files.length_unit)
    elif files.trajectory_format == "xyz":
        write_xyz(out / "trajectory.xyz", trajectory, files.length_unit)
