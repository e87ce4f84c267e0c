"""``morvane compress``: Metropolis compression of ``rsa.npz`` to the domain's volume fraction."""

from __future__ import annotations

import argparse
import pathlib

from .. import study
from ._files import reading
from ._options import (
    add_compression_options,
    add_length_unit_option,
    add_mixture_options,
    add_trajectory_format_option,
)
from ._packing_files import format_packing, write_gsd_copy
from ._progress import Progress
from ._settings import files_from
from .domain import add_force_option, load_domain

HELP = "compress rsa.npz to the domain's volume fraction (reads domain.json if present)"


def add_arguments(sub: argparse.ArgumentParser) -> None:
    add_mixture_options(sub)
    add_force_option(sub)
    add_compression_options(sub)
    add_length_unit_option(sub, "unit of lengths in compressed.xyz and compressed.gsd (default: that of the radii)")
    add_trajectory_format_option(sub)


def execute(args: argparse.Namespace, out: pathlib.Path, progress: Progress) -> None:
    from ..monte_carlo import PackingResult

    domain = load_domain(args, out)
    files = files_from(args, out)
    with reading(out / "rsa.npz", "rsa") as path:
        packing = PackingResult.load(path)
    compressed = study.run_compression(
        packing, float(domain.volume_fraction), args.seed, args.compression_sweeps, out, progress, files
    )
    written = ["compressed.npz", "compressed.xyz"]
    written += write_gsd_copy(compressed, out / "compressed.gsd", files.trajectory_format, files.length_unit)
    print(format_packing("compress", compressed, files.length_unit, written))
