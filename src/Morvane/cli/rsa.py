"""``morvane rsa``: grow a periodic RSA packing with the domain's counts per class (at its volume
fraction, or the safe RSA fraction if lower),
or with ``--saturate`` until no further sphere fits."""

from __future__ import annotations

import argparse
import pathlib

from .. import study
from ..study import saturation
from ._errors import UserError
from ._options import add_length_unit_option, add_mixture_options, add_resume_option, add_trajectory_format_option
from ._packing_files import format_packing, write_gsd_copy
from ._progress import Progress
from ._settings import files_from
from .domain import add_force_option, load_domain

HELP = (
    "grow a periodic RSA packing with the domain's counts per class, at its volume fraction or the safe RSA "
    f"fraction {study.SAFE_RSA_FRACTION} if lower (lower still where a wide size distribution jams it), or until it "
    "is saturated (reads domain.json if present)"
)


def add_arguments(sub: argparse.ArgumentParser) -> None:
    add_mixture_options(sub)
    add_force_option(sub)
    add_resume_option(sub)
    add_length_unit_option(sub, "unit of lengths in rsa.xyz and rsa.gsd (default: that of the radii)")
    add_trajectory_format_option(sub)
    sub.add_argument(
        "--saturate",
        action="store_true",
        help="grow until no sphere of the smallest radius fits anywhere, proved; the volume fraction is then "
        "not a target. Also writes rsa_kinetics.csv, rsa_kinetics.png and rsa_saturation.json",
    )


def execute(args: argparse.Namespace, out: pathlib.Path, progress: Progress) -> None:
    files = files_from(args, out)
    domain = load_domain(args, out)
    if args.saturate:
        if args.resume:
            raise UserError("--resume continues a growth to the volume fraction, not a saturation; run without it.")
        packing = saturation.run_saturation(domain, args.seed, out, progress, files.length_unit)
        print(saturation.format_saturation(packing))
    else:
        packing = study.run_rsa(domain, args.seed, out, progress, files)
        written = ["rsa.npz", "rsa.xyz"] + write_gsd_copy(packing, out / "rsa.gsd", files.trajectory_format, files.length_unit)
        print(format_packing("rsa", packing, files.length_unit, written))
