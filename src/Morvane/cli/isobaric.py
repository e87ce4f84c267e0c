"""``morvane isobaric``: hard spheres at fixed pressure from ``compressed.npz``; the packing fraction it settles at."""

from __future__ import annotations

import argparse
import math
import pathlib
from typing import Any

from ..study.files import write_json
from ._files import reading
from ._progress import Progress
from ._types import MAXIMUM_COUNT, bounded_int, inverse_volume

HELP = "sample compressed.npz at a fixed pressure (isotropic volume moves) -> isobaric.npz, isobaric.json"

# Sweeps between two looks at Ctrl-C and the progress bar.
CHUNK_SWEEPS = 100
# Equal blocks of the production series that give the error of the mean.
BLOCKS = 10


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


def _blocks(production: Any) -> dict[str, Any] | None:
    """Mean and error of the packing fraction from BLOCKS equal blocks of the production series.

    The volume decorrelates over hundreds to thousands of sweeps, so the error comes from long blocks; the
    series' statistical inefficiency says whether the blocks are long enough (``blocks_long_enough``: each at
    least twice as long).
    """
    import numpy as np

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
    result = simulator.run_sweeps(0)

    def write() -> dict[str, Any]:
        done = simulator.run_sweeps(0)
        done.with_metadata(number_of_sweeps=int(simulator.statistics["completed_sweeps"])).save(out / "isobaric.npz")
        warmup = min(args.warmup_sweeps, len(simulator.packing_fraction_series))
        record = _record(simulator, done, args.pressure, warmup)
        write_json(out / "isobaric.json", record)
        return record

    progress.open("isobaric", total, "sweep")
    try:
        for start in range(0, total, CHUNK_SWEEPS):
            chunk = min(CHUNK_SWEEPS, total - start)
            result = simulator.run_sweeps(chunk)
            progress(chunk, "isobaric")
    except KeyboardInterrupt:
        progress.close()
        write()
        raise
    progress.close()
    record = write()
    fraction = record["packing_fraction"]
    if fraction is None:
        reached = f"{simulator.packing_fraction_series[-1]:.4f} (too few sweeps for an error)"
    else:
        warning = "" if fraction["blocks_long_enough"] else " (blocks shorter than the correlation: run longer)"
        reached = f"{fraction['mean']:.4f} +- {fraction['error']:.4f}{warning}"
    print(
        f"isobaric: packing fraction {reached} over {args.sweeps} sweeps, "
        f"volume acceptance {result.run_metadata['volume_acceptance_rate']:.3f} -> isobaric.npz, isobaric.json"
    )
