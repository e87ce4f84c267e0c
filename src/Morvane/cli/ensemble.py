"""``morvane ensemble``: many independent replicas of the study on Dask, with error bars."""

from __future__ import annotations

import argparse
import importlib.util
import math
import pathlib
from typing import Any

from .. import ensemble
from ._errors import UserError
from ._options import add_study_options
from ._progress import Progress, format_table
from ._settings import files_from, parameters_from, settings_from
from ._types import MAXIMUM_SEED, bounded_int, volume_fraction

HELP = "many independent replicas of the study (on Dask), averaged with standard errors"

# Each replica keeps its study folder and its result in memory until the end.
MAXIMUM_REPLICAS = 10**5


def add_arguments(sub: argparse.ArgumentParser) -> None:
    add_study_options(sub)
    sub.set_defaults(out="ensemble-output")
    sub.add_argument(
        "--seeds",
        nargs="+",
        default=["4"],
        metavar="SEEDS",
        help="how many replicas (seeds --seed, --seed+1, ...), or their seeds as a list, e.g. 3 7 11 or 3,7,11 "
        "(default: 4)",
    )
    sub.add_argument(
        "--volume-fractions",
        nargs="+",
        type=volume_fraction,
        metavar="PHI",
        help="scan these volume fractions (instead of --volume-fraction)",
    )
    sub.add_argument(
        "--workers",
        type=bounded_int(0, ensemble.MAXIMUM_WORKERS),
        help="worker processes of the local cluster (default: one per core); 0 runs the replicas here, without Dask",
    )
    sub.add_argument(
        "--scheduler", metavar="ADDRESS", help="run on the Dask cluster of this scheduler, e.g. tcp://10.0.0.5:8786"
    )


def seeds_from(args: argparse.Namespace) -> list[int]:
    words = [word for text in args.seeds for word in text.replace(",", " ").split()]
    try:
        numbers = [int(word) for word in words]
    except ValueError:
        numbers = []
    if not numbers:
        raise UserError(f"--seeds takes a count or a list of integers, not {' '.join(args.seeds)!r}.")
    if len(numbers) == 1 and "," not in args.seeds[0]:
        if not 1 <= numbers[0] <= MAXIMUM_REPLICAS:
            raise UserError(f"--seeds: give between 1 and {MAXIMUM_REPLICAS} replicas.")
        numbers = list(range(args.seed, args.seed + numbers[0]))
    if any(n > MAXIMUM_SEED for n in numbers):
        raise UserError(f"--seeds: a seed is at most {MAXIMUM_SEED}.")
    return numbers


def _client(args: argparse.Namespace) -> Any:
    if args.scheduler and args.workers is not None:
        raise UserError("give --workers for a local cluster or --scheduler for an existing one, not both.")
    if args.workers == 0:
        return None
    if importlib.util.find_spec("distributed") is None:
        raise UserError(f"{ensemble.INSTALL_HINT} (or run the replicas here, one after another, with --workers 0)")
    if not args.scheduler:
        return None
    from distributed import Client

    _probe_scheduler(args.scheduler, SCHEDULER_TIMEOUT_SECONDS)
    try:
        return Client(args.scheduler, timeout=f"{SCHEDULER_TIMEOUT_SECONDS}s")
    except OSError as error:
        raise UserError(f"no Dask scheduler at {args.scheduler}: {error}") from None


SCHEDULER_TIMEOUT_SECONDS = 20


def _probe_scheduler(address: str, seconds: float) -> None:
    """Asks the server who it is, within ``seconds`` in all: the client itself would wait forever for a
    silent server, and read another protocol's bytes as a frame of exabytes."""
    import asyncio

    from distributed.comm import connect

    async def identity() -> Any:
        comm = await connect(address, timeout=seconds)
        try:
            await comm.write({"op": "identity"})
            return await comm.read()
        finally:
            await comm.close()

    try:
        answer = asyncio.run(asyncio.wait_for(identity(), seconds))
    except (asyncio.TimeoutError, TimeoutError):
        raise UserError(f"no Dask scheduler at {address}: no answer within {seconds} s.") from None
    except OSError as error:
        raise UserError(f"no Dask scheduler at {address}: {error}") from None
    except Exception:
        answer = None
    if not (isinstance(answer, dict) and answer.get("type") == "Scheduler"):
        raise UserError(f"no Dask scheduler at {address}: the server there speaks another protocol.")


def format_ensemble(result: ensemble.Ensemble) -> str:
    rows = [
        ("replicas", f"{result.computed + result.reused} ({result.computed} run, {result.reused} found on disk)"),
        ("seeds", ", ".join(map(str, result.seeds))),
    ]

    def estimate(point: ensemble.EnsemblePoint, name: str, digits: int) -> str:
        # A replica with too few pairs near contact measured no value: none to average.
        if name not in point.values:
            return "n/a"
        value = point.values[name]
        return f"{value.mean:.{digits}f} +- {value.standard_error:.{digits}f}"

    def agreement(point: ensemble.EnsemblePoint, name: str) -> str:
        # n/a from one replica, or where a replica was too short for an error of its own.
        found = point.consistency.get(name)
        if found is None:
            return "n/a, n/a"
        return ", ".join(
            f"{number:.3f}" if math.isfinite(number) else "n/a"
            for number in (found.combined_error, found.reduced_chi_square)
        )

    for point in result.points:
        rows.append((f"{point.label}: packing fraction", estimate(point, "packing_fraction_final", 4)))
        rows.append(
            (f"{point.label}: contact values", "MC +- standard error / BMCSL / PY / combined error, chi2 per dof")
        )
        for key in point.replicas[0].summary["contact_simulation"]:
            bmcsl, py = (point.values[f"{name}.{key}"].mean for name in ("contact_bmcsl", "contact_percus_yevick"))
            theory = f"{bmcsl:.3f} / {py:.3f}"
            name = f"contact_simulation.{key}"
            value = f"{estimate(point, name, 3)} / {theory} / {agreement(point, name)}"
            rows.append((f"{point.label}: g_{key}(contact)", value))
        z = "compressibility_factor"
        rows.append(
            (
                f"{point.label}: Z (MC, virial)",
                f"{estimate(point, f'{z}.simulation', 3)} / combined error, chi2 per dof "
                f"{agreement(point, f'{z}.simulation')}",
            )
        )
        rows.append((f"{point.label}: Z (BMCSL)", f"{point.values[f'{z}.bmcsl'].mean:.3f}"))
    return format_table(rows)


def execute(args: argparse.Namespace, out: pathlib.Path, progress: Progress) -> None:
    parameters = parameters_from(args)
    points = ensemble.volume_fraction_scan(parameters, args.volume_fractions) if args.volume_fractions else [parameters]
    seeds = seeds_from(args)
    settings = settings_from(args)
    files = files_from(args, out, parameters.length_unit)
    client = _client(args)
    try:
        result = ensemble.run_ensemble(
            points, seeds, settings, out, client=client, workers=args.workers, progress=progress, files=files
        )
    finally:
        if client is not None:
            client.close()
    print(format_ensemble(result))
    print(f"results in {out}/")
