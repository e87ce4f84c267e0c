"""``morvane compress``: Metropolis compression of ``rsa.npz`` to the domain's volume fraction."""

from __future__ import annotations

import argparse
import pathlib
from typing import Any

from .. import study
from ._common import Progress, add_compression_options, add_mixture_options, require
from .domain import load_domain

HELP = "compress rsa.npz to the domain's volume fraction (reads domain.json if present)"


def add_arguments(sub: argparse.ArgumentParser) -> None:
    add_mixture_options(sub)
    add_compression_options(sub)


def stage_compress(args: argparse.Namespace, out: pathlib.Path, progress: Progress, packing: Any, target: float) -> Any:
    """Compress, save ``compressed.npz``; an interrupt or a shortfall saves ``compressed.partial.npz``."""
    latest: list[Any] = []
    progress.open("compression", target, "phi", fraction=True, initial=packing.packing_fraction)
    try:
        compressed = study.compress_packing(
            packing,
            target,
            args.seed,
            maximum_sweeps=args.compression_sweeps,
            progress=progress,
            on_chunk=latest.append,
        )
    except (KeyboardInterrupt, study.StageShortfall):
        if latest:
            latest[-1].save(out / "compressed.partial.npz")
        raise
    finally:
        progress.close()
    compressed.save(out / "compressed.npz")
    compressed.to_xyz(out / "compressed.xyz")
    return compressed


def execute(args: argparse.Namespace, out: pathlib.Path, progress: Progress) -> None:
    from ..monte_carlo import PackingResult

    domain = load_domain(args, out)
    packing = PackingResult.load(require(out / "rsa.npz", "rsa"))
    compressed = stage_compress(args, out, progress, packing, float(domain.volume_fraction))
    print(f"{compressed}  packing_fraction={compressed.statistics.packing_fraction_geometry:.6g}")
