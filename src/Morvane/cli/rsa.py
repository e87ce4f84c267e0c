"""``morvane rsa``: grow a periodic RSA packing to the domain's volume fraction."""

from __future__ import annotations

import argparse
import pathlib

from .. import study
from ._common import Progress, add_mixture_options
from .domain import add_force_option, load_domain

HELP = "grow a periodic RSA packing to the domain's volume fraction (reads domain.json if present)"


def add_arguments(sub: argparse.ArgumentParser) -> None:
    add_mixture_options(sub)
    add_force_option(sub)


def execute(args: argparse.Namespace, out: pathlib.Path, progress: Progress) -> None:
    print(study.run_rsa(load_domain(args, out), args.seed, out, progress))
