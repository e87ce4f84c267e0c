"""``morvane rsa``: grow a periodic RSA packing to the domain's volume fraction."""

from __future__ import annotations

import argparse
import pathlib
from typing import Any

from .. import study
from ..checkpoints import RSACheckpoint
from ._common import (
    Progress,
    UserError,
    add_length_unit_option,
    add_mixture_options,
    add_resume_option,
    file_length_unit,
    finished,
)
from .domain import load_domain

HELP = "grow a periodic RSA packing to the domain's volume fraction (reads domain.json if present)"


def add_arguments(sub: argparse.ArgumentParser) -> None:
    add_mixture_options(sub)
    add_resume_option(sub)
    add_length_unit_option(sub, "unit of lengths in rsa.xyz (default: that of the radii)")


def rsa_settings(args: argparse.Namespace, domain: Any) -> dict[str, Any]:
    """What decides the packing: a checkpoint continues only a run with the same."""
    return {"seed": args.seed, "domain": study.domain_record(domain)}


def stage_rsa(args: argparse.Namespace, out: pathlib.Path, progress: Progress, domain: Any) -> Any:
    from ..monte_carlo import PackingResult

    settings = rsa_settings(args, domain)
    partial = out / "rsa.partial.npz"
    resume = None
    if getattr(args, "resume", False):
        if partial.is_file():
            resume = RSACheckpoint.load(partial, settings)
        elif (out / "rsa.npz").is_file():
            packing = PackingResult.load(out / "rsa.npz")
            if packing.run_metadata.get("random_seed") != args.seed:
                raise UserError(f"{out / 'rsa.npz'} was grown with another seed; run without --resume.")
            return packing
    latest: list[RSACheckpoint] = []
    progress.open("rsa", float(domain.volume_fraction), "phi")
    try:
        packing = study.grow_packing(
            domain, args.seed, progress=progress, on_chunk=lambda c: latest.__setitem__(slice(None), [c]), resume=resume
        )
    except KeyboardInterrupt:
        if latest:
            latest[-1].save(partial, settings)
        raise
    finally:
        progress.close()
    packing.save(out / "rsa.npz")
    packing.to_xyz(out / "rsa.xyz", file_length_unit(args, out))
    finished(partial)
    return packing


def execute(args: argparse.Namespace, out: pathlib.Path, progress: Progress) -> None:
    print(stage_rsa(args, out, progress, load_domain(args, out)))
