"""``morvane domain``: the polydisperse domain and its integer counts per size class."""

from __future__ import annotations

import argparse
import json
import pathlib
from typing import Any

from .. import study
from ._common import Progress, add_mixture_options, parameters_from

HELP = "the polydisperse domain: integer counts per size class"


def add_arguments(sub: argparse.ArgumentParser) -> None:
    add_mixture_options(sub)


def stage_domain(parameters: study.StudyParameters, out: pathlib.Path) -> Any:
    domain = study.make_domain(parameters)
    study.write_domain(domain, parameters, out)
    return domain


def load_domain(args: argparse.Namespace, out: pathlib.Path) -> Any:
    """The domain of ``domain.json`` in the folder, or a new one from the options."""
    path = out / "domain.json"
    if path.is_file():
        return study.domain_from_record(json.loads(path.read_text(encoding="utf-8")))
    return stage_domain(parameters_from(args), out)


def execute(args: argparse.Namespace, out: pathlib.Path, progress: Progress) -> None:
    print(stage_domain(parameters_from(args), out).bins_table(), end="")
