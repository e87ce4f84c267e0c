"""``morvane sas-model``: where the polydisperse hard-sphere model file for sasmodels and SasView is, or a copy of it."""

from __future__ import annotations

import argparse
import pathlib
import shutil

from ..sas import MODEL_PATH
from ._errors import UserError
from ._progress import Progress

HELP = (
    "print the path of the sasmodels/SasView plugin model of polydisperse hard spheres (exact Percus-Yevick I(q)), "
    "or copy it into a folder such as SasView's plugin folder"
)


def add_arguments(sub: argparse.ArgumentParser) -> None:
    # Nothing is written to an output folder; the current one is always there.
    sub.set_defaults(out=".")
    action = sub.add_mutually_exclusive_group()
    action.add_argument("--path", action="store_true", help="print the model file's path (the default)")
    action.add_argument(
        "--install",
        metavar="FOLDER",
        default=None,
        help="copy the model file into FOLDER (SasView's plugin folder; it is created if missing)",
    )


def execute(args: argparse.Namespace, out: pathlib.Path, progress: Progress) -> None:
    if args.install is None:
        print(MODEL_PATH)
        return
    folder = pathlib.Path(args.install).expanduser()
    if folder.exists() and not folder.is_dir():
        raise UserError(f"{folder} is not a folder.")
    folder.mkdir(parents=True, exist_ok=True)
    target = shutil.copyfile(MODEL_PATH, folder / MODEL_PATH.name)
    print(f"wrote {target}; SasView lists it under Plugin Models once it runs in a Python that has Morvane.")
