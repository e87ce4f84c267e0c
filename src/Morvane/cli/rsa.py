"""``morvane rsa``: grow a periodic RSA packing to the domain's volume fraction."""

from __future__ import annotations

import argparse
import pathlib

from .. import study
from ._common import Progress, add_length_unit_option, add_mixture_options, add_resume_option, files_from
from .domain import load_domain

HELP = "grow a periodic RSA packing to the domain's volume fraction (reads domain.json if present)"


def add_arguments(sub: argparse.ArgumentParser) -> None:
    add_mixture_options(sub)
    add_resume_option(sub)
    add_length_unit_option(sub, "unit of lengths in rsa.xyz (default: that of the radii)")


def execute(args: argparse.Namespace, out: pathlib.Path, progress: Progress) -> None:
    files = files_from(args, out)
    print(study.run_rsa(load_domain(args, out), args.seed, out, progress, files))
