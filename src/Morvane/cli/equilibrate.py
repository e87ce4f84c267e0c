"""``morvane equilibrate``: Metropolis sweeps or event chains on ``compressed.npz`` (or ``rsa.npz``), with a
trajectory for g(r) and contact-shell counts for the contact values."""

from __future__ import annotations

import argparse
import pathlib

from .. import study
from ._files import reading
from ._options import (
    add_engine_option,
    add_equilibrium_option,
    add_length_unit_option,
    add_resume_option,
    add_sweep_options,
    add_trajectory_format_option,
)
from ._progress import Progress
from ._settings import files_from
from .study import print_composition_note, verdict_line

HELP = "equilibrate compressed.npz (rsa.npz when there is none) by Metropolis sweeps or event chains"


def add_arguments(sub: argparse.ArgumentParser) -> None:
    add_sweep_options(sub)
    add_engine_option(sub)
    add_equilibrium_option(sub)
    add_resume_option(sub)
    add_length_unit_option(sub, "unit of lengths in the XYZ and GSD files (default: that of the radii)")
    add_trajectory_format_option(sub)


def engine_line(run: study.Equilibration) -> str:
    """The run and how its engine moved: the acceptance, or for event chains the flights that ended a chain."""
    if run.engine == "metropolis":
        return f"{run.result}  acceptance={run.production_acceptance:.3f}"
    return f"{run.result}  engine={run.engine}  chain ends per flight={run.production_acceptance:.3f}"


def execute(args: argparse.Namespace, out: pathlib.Path, progress: Progress) -> None:
    from ..monte_carlo import PackingResult

    files = files_from(args, out)
    compressed = out / "compressed.npz"
    source = (compressed, "compress") if compressed.is_file() else (out / "rsa.npz", "rsa")
    with reading(*source) as path:
        packing = PackingResult.load(path)
    warmup, production, accept = args.warmup_sweeps, args.sweeps, args.accept_nonequilibrium
    run = study.run_equilibration(
        packing, args.seed, warmup, production, args.snapshots, out, progress, files, accept, args.precision,
        engine=args.engine,
    )
    print(engine_line(run))
    # The study's verdict; a shortfall leaves here as NotEquilibrated (status 3), its files written.
    record = study.judge_equilibration(run, packing, warmup, production, accept, out)
    print(verdict_line(record))
    print_composition_note(record)
