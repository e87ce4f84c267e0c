"""``morvane rsa``: grow a periodic RSA packing to the domain's volume fraction."""

from __future__ import annotations

import argparse
import pathlib
from typing import Any

from .. import study
from ._common import Progress, add_mixture_options
from .domain import load_domain

HELP = (
    "grow a periodic RSA packing with the domain's counts per class, at its volume fraction or the safe RSA "
    f"fraction {study.SAFE_RSA_FRACTION} if lower (reads domain.json if present)"
)


def add_arguments(sub: argparse.ArgumentParser) -> None:
    add_mixture_options(sub)


def stage_rsa(args: argparse.Namespace, out: pathlib.Path, progress: Progress, domain: Any) -> Any:
    latest: list[Any] = []
    progress.open("rsa", min(float(domain.volume_fraction), study.SAFE_RSA_FRACTION), "phi", fraction=True)
    try:
        packing = study.grow_packing(domain, args.seed, progress=progress, on_chunk=latest.append)
    except (KeyboardInterrupt, study.StageShortfall):
        if latest:
            latest[-1].save(out / "rsa.partial.npz")
        raise
    finally:
        progress.close()
    # A compressed packing of an earlier RSA packing is stale now.
    (out / "compressed.npz").unlink(missing_ok=True)
    packing.save(out / "rsa.npz")
    packing.to_xyz(out / "rsa.xyz")
    return packing


def execute(args: argparse.Namespace, out: pathlib.Path, progress: Progress) -> None:
    print(stage_rsa(args, out, progress, load_domain(args, out)))
