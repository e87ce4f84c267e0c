"""``morvane compress``: Metropolis compression of ``rsa.npz`` to the domain's volume fraction."""

from __future__ import annotations

import argparse
import pathlib

from .. import study
from ._files import reading
from ._options import add_compression_options, add_length_unit_option, add_mixture_options
from ._progress import Progress
from ._settings import files_from
from .domain import add_force_option, load_domain

HELP = "compress rsa.npz to the domain's volume fraction (reads domain.json if present)"


def add_arguments(sub: argparse.ArgumentParser) -> None:
    add_mixture_options(sub)
    add_force_option(sub)
    add_compression_options(sub)
    add_length_unit_option(sub, "unit of lengths in compressed.xyz (default: that of the radii)")


def execute(args: argparse.Namespace, out: pathlib.Path, progress: Progress) -> None:
    from ..monte_carlo import PackingResult

    domain = load_domain(args, out)
    files = files_from(args, out)
    with reading(out / "rsa.npz", "rsa") as path:
        packing = PackingResult.load(path)
    compressed = study.run_compression(
        packing, float(domain.volume_fraction), args.seed, args.compression_sweeps, out, progress, files
    )
    print(f"{compressed}  packing_fraction={compressed.statistics.packing_fraction_geometry:.6g}")
