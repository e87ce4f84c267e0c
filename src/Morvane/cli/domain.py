"""``morvane domain``: the polydisperse domain and its integer counts per size class."""

from __future__ import annotations

import argparse
import json
import pathlib
from typing import Any

from .. import study
from ._errors import UserError
from ._files import reading
from ._options import add_mixture_options
from ._progress import Progress
from ._settings import parameters_from

HELP = "the polydisperse domain: integer counts per size class"


def add_arguments(sub: argparse.ArgumentParser) -> None:
    add_mixture_options(sub)


def stage_domain(parameters: study.StudyParameters, out: pathlib.Path) -> Any:
    domain = study.make_domain(parameters)
    study.write_domain(domain, parameters, out)
    return domain


def load_domain(args: argparse.Namespace, out: pathlib.Path) -> Any:
    """The domain of ``domain.json`` in the folder, or a new one from the options.

    Mixture options given next to an existing ``domain.json`` would be ignored
    without a word; they are refused unless ``--force`` asks to replace it.
    """
    path = out / "domain.json"
    if path.is_file() and not args.force:
        with reading(path, "domain"):
            record = json.loads(path.read_text(encoding="utf-8"))
            if not isinstance(record, dict):
                raise TypeError("not a domain record")
            domain = study.domain_from_record(record)
        if args.given_mixture_options:
            asked = study.domain_record(study.make_domain(parameters_from(args)))
            if any(record.get(key) != value for key, value in asked.items()):
                given = ", ".join(dict.fromkeys(args.given_mixture_options))
                raise UserError(
                    f"{path} already defines another mixture, so {given} would be ignored; "
                    "pass --force to replace it, or use another --out folder."
                )
        return domain
    return stage_domain(parameters_from(args), out)


def add_force_option(sub: argparse.ArgumentParser) -> None:
    sub.add_argument(
        "--force", action="store_true", help="replace an existing domain.json with the mixture options given"
    )


def execute(args: argparse.Namespace, out: pathlib.Path, progress: Progress) -> None:
    print(stage_domain(parameters_from(args), out).bins_table(), end="")
