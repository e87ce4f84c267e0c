"""``morvane isobaric``: hard spheres at fixed pressure from ``compressed.npz``; the packing fraction it settles at."""

from __future__ import annotations

import argparse
import json
import math
import pathlib
from typing import Any

import numpy as np

from ..io.npz import RecordError, read_record
from ..study.checkpoints import digest, read_stage_fields, stage_fields
from ..study.files import write_json
from ._files import reading
from ._options import add_resume_option
from ._progress import Progress
from ._types import MAXIMUM_COUNT, bounded_int, inverse_volume

HELP = "sample compressed.npz at a fixed pressure (isotropic volume moves) -> isobaric.npz, isobaric.json"

# Sweeps between two looks at Ctrl-C and the progress bar.
CHUNK_SWEEPS = 100
# Equal blocks of the production series that give the error of the mean.
BLOCKS = 10
# The engine's checkpoint of an interrupted run, with the settings it was started with.
PARTIAL = "isobaric.partial.npz"
STAGE = "isobaric"


def _log_volume_step(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not (0.0 < value <= math.log(2.0)):
        raise argparse.ArgumentTypeError(f"must lie in (0, ln 2]: {text!r}")
    return value


def add_arguments(sub: argparse.ArgumentParser) -> None:
    sub.add_argument(
        "--pressure",
        type=inverse_volume,
        required=True,
        help="the pressure over kT, an inverse volume, e.g. '0.46 / um**3'",
    )
    sub.add_argument(
        "--sweeps",
        type=bounded_int(1, MAXIMUM_COUNT),
        default=20000,
        help="sweeps averaged over, after the warm-up (default: %(default)s)",
    )
    sub.add_argument(
        "--warmup-sweeps",
        type=bounded_int(0, MAXIMUM_COUNT),
        default=2000,
        help="sweeps that let the volume settle before the average (default: %(default)s)",
    )
    sub.add_argument(
        "--volume-step",
        type=_log_volume_step,
        default=None,
        help="half-width of the proposals of ln V (default: min(0.1, 0.5 / N))",
    )
    sub.add_argument(
        "--volume-moves",
        type=bounded_int(1, 10**6),
        default=1,
        help="volume moves after the displacement moves of every sweep (default: %(default)s)",
    )
    add_resume_option(sub)


def _blocks(production: Any) -> dict[str, Any] | None:
    """Mean and error of the packing fraction from BLOCKS equal blocks of the production series.

    The volume decorrelates over hundreds to thousands of sweeps, so the error comes from long blocks; the
    series' statistical inefficiency says whether the blocks are long enough (``blocks_long_enough``: each at
    least twice as long).
    """
    from ..analysis.time_series import integrated_time

    if production.size < BLOCKS:
        return None
    length = production.size // BLOCKS
    means = np.asarray(production[production.size - BLOCKS * length :]).reshape(BLOCKS, length).mean(axis=1)
    inefficiency = integrated_time(production)
    return {
        "mean": float(means.mean()),
        "error": float(means.std(ddof=1) / math.sqrt(BLOCKS)),
        "blocks": BLOCKS,
        "block_sweeps": int(length),
        "statistical_inefficiency": float(inefficiency),
        "blocks_long_enough": bool(length >= 2.0 * inefficiency),
    }


def _record(simulator: Any, result: Any, beta_pressure: Any, warmup: int) -> dict[str, Any]:
    series = simulator.packing_fraction_series
    production = series[warmup:]
    count = result.configuration.count
    beta_pressure_per_m3 = float(beta_pressure.to("1 / m**3").magnitude)
    volumes = simulator.volume_series.to("m**3").magnitude[warmup:]
    return {
        "beta_pressure_per_m3": beta_pressure_per_m3,
        "sphere_count": int(count),
        "warmup_sweeps": int(warmup),
        "completed_sweeps": int(series.size),
        "packing_fraction": _blocks(production),
        # beta P / rho with rho = N / <V>: the compressibility factor the run measures.
        "compressibility_factor": beta_pressure_per_m3 * float(volumes.mean()) / count if volumes.size else None,
        "acceptance_rate": result.run_metadata["acceptance_rate"],
        "volume_acceptance_rate": result.run_metadata["volume_acceptance_rate"],
        "maximum_log_volume_change": simulator.maximum_log_volume_change,
        "maximum_displacement_m": float(simulator.maximum_displacement.to("m").magnitude),
        "random_seed": simulator.random_seed,
        "packing_fraction_series": [float(value) for value in series],
    }


def _settings(args: argparse.Namespace, packing: Any, simulator: Any) -> dict[str, Any]:
    """What a checkpoint continues only under: the run's options and the packing it started from."""
    return {
        "seed": args.seed,
        "beta_pressure_per_m3": float(simulator.beta_pressure.to("1 / m**3").magnitude),
        "warmup_sweeps": args.warmup_sweeps,
        "production_sweeps": args.sweeps,
        "maximum_log_volume_change": simulator.maximum_log_volume_change,
        "volume_moves_per_sweep": args.volume_moves,
        "packing_sha256": digest(
            packing.domain.lengths.to("m").magnitude,
            packing.configuration.positions.to("m").magnitude,
            packing.configuration.radii.to("m").magnitude,
        ),
    }


def _save_partial(simulator: Any, path: pathlib.Path, settings: dict[str, Any]) -> None:
    # The engine writes its own state; the run's settings join it in the same file.
    simulator.save_checkpoint(path)
    _, fields = read_record(path, "isobaric checkpoint")
    np.savez(path, **fields, **stage_fields(STAGE, settings))


def _completed(out: pathlib.Path, settings: dict[str, Any], total: int, count: int) -> dict[str, Any] | None:
    """The record of the run these settings complete, left in ``out`` (None: none there); another run's is refused.

    The files do not hold the starting packing: a completed run is known by its options and its sphere count.
    """
    from ..monte_carlo import PackingResult

    files = out / "isobaric.json", out / "isobaric.npz"
    if not all(path.is_file() for path in files):
        return None
    with reading(files[0], STAGE) as path:
        record = json.loads(path.read_text(encoding="utf-8"))
        if not isinstance(record, dict):
            raise ValueError("not a JSON object")
    with reading(files[1], STAGE) as path:
        metadata = PackingResult.load(path).run_metadata
    made = (
        record.get("random_seed"),
        record.get("beta_pressure_per_m3"),
        record.get("warmup_sweeps"),
        record.get("completed_sweeps"),
        record.get("maximum_log_volume_change"),
        metadata.get("volume_moves_per_sweep"),
        record.get("sphere_count"),
    )
    wanted = (
        settings["seed"],
        settings["beta_pressure_per_m3"],
        settings["warmup_sweeps"],
        total,
        settings["maximum_log_volume_change"],
        settings["volume_moves_per_sweep"],
        count,
    )
    if made != wanted:
        raise RecordError(f"{files[0]} was made with other settings; start again without resuming.")
    return record


def _summary_line(record: dict[str, Any], sweeps: int) -> str:
    fraction = record["packing_fraction"]
    if fraction is None:
        reached = f"{record['packing_fraction_series'][-1]:.4f} (too few sweeps for an error)"
    else:
        warning = "" if fraction["blocks_long_enough"] else " (blocks shorter than the correlation: run longer)"
        reached = f"{fraction['mean']:.4f} +- {fraction['error']:.4f}{warning}"
    return (
        f"isobaric: packing fraction {reached} over {sweeps} sweeps, "
        f"volume acceptance {record['volume_acceptance_rate']:.3f} -> isobaric.npz, isobaric.json"
    )


def execute(args: argparse.Namespace, out: pathlib.Path, progress: Progress) -> None:
    from ..monte_carlo import IsobaricSimulator, PackingResult

    with reading(out / "compressed.npz", "compress") as path:
        packing = PackingResult.load(path)
    simulator = IsobaricSimulator(
        packing.domain,
        packing.configuration,
        args.pressure,
        maximum_log_volume_change=args.volume_step,
        volume_moves_per_sweep=args.volume_moves,
        random_seed=args.seed,
    )
    total = args.warmup_sweeps + args.sweeps
    settings = _settings(args, packing, simulator)
    partial = out / PARTIAL
    if args.resume:
        if partial.is_file():
            read_stage_fields(partial, STAGE, settings)
            simulator.restore_checkpoint(partial)
        else:
            record = _completed(out, settings, total, int(packing.configuration.count))
            if record is not None:
                print(_summary_line(record, args.sweeps))
                return
    done = int(simulator.statistics["completed_sweeps"])

    def write() -> dict[str, Any]:
        finished = simulator.run_sweeps(0)
        finished.with_metadata(number_of_sweeps=int(simulator.statistics["completed_sweeps"])).save(
            out / "isobaric.npz"
        )
        warmup = min(args.warmup_sweeps, len(simulator.packing_fraction_series))
        record = _record(simulator, finished, args.pressure, warmup)
        write_json(out / "isobaric.json", record)
        return record

    progress.open("isobaric", total, "sweep", initial=done)
    try:
        for start in range(done, total, CHUNK_SWEEPS):
            chunk = min(CHUNK_SWEEPS, total - start)
            simulator.run_sweeps(chunk)
            progress(chunk, "isobaric")
    except KeyboardInterrupt:
        progress.close()
        write()
        _save_partial(simulator, partial, settings)
        raise
    progress.close()
    record = write()
    # What an earlier interrupted run saved is superseded now.
    partial.unlink(missing_ok=True)
    print(_summary_line(record, args.sweeps))
