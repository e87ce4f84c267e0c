"""``morvane rsa``: grow a periodic RSA packing with the domain's counts per class."""

from __future__ import annotations

import argparse
import pathlib

from .. import study
from ._common import Progress, add_mixture_options
from .domain import load_domain

HELP = (
    "grow a periodic RSA packing with the domain's counts per class, at its volume fraction or the safe RSA "
    f"fraction {study.SAFE_RSA_FRACTION} if lower (reads domain.json if present)"
)


def add_arguments(sub: argparse.ArgumentParser) -> None:
    add_mixture_options(sub)


def execute(args: argparse.Namespace, out: pathlib.Path, progress: Progress) -> None:
    print(study.run_rsa(load_domain(args, out), args.seed, out, progress))
