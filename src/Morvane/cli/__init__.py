"""The ``morvane`` command: the whole study, or one stage at a time.

Stages read and write files in one output folder:

    domain       -> domain.json, domain.txt
    rsa          domain.json -> rsa.npz, rsa.xyz (--saturate: also rsa_kinetics.csv, rsa_kinetics.png,
                 rsa_saturation.json)
    compress     domain.json, rsa.npz -> compressed.npz, compressed.xyz
    equilibrate  compressed.npz (or rsa.npz) -> equilibrated.npz, equilibrated.xyz, trajectory.npz, contact_shells.npz,
                 metropolis.json (event_chain.json with --engine event-chain), relaxation.json
    isobaric     compressed.npz -> isobaric.npz, isobaric.json (the packing fraction at a given pressure)
    gr           trajectory.npz -> gr_simulation.csv, gr_simulation_error.csv
    py           domain.json or the packing -> gr_percus_yevick.csv, gr_rational_function.csv
    sk           trajectory.npz -> sk_simulation.csv, sk_percus_yevick.csv, sk_rational_function.csv, iq.csv,
                 iq_simulation.csv, sk_ab.png, iq.png
    study        all of them, then one figure for each species pair (and the total g for more than
                 three classes), contact values and the equation of state in summary.json
    ensemble     the study for many seeds (and volume fractions) on Dask -> replicas/,
                 gr_<mixture>.csv, ensemble.csv, ensemble.json, figures with error bands
    fit          DATA -> fit.json, fit.csv, fit.png, fit_residuals.png (exact PY I(q) of polydisperse spheres)
    sas-model    the path of that model's sasmodels/SasView plugin file, or a copy of it

Each command is a module of this package with ``HELP``, ``add_arguments(parser)``
and ``execute(args, out, progress)``; a new command is a new module named in
``COMMANDS``.

A user mistake (missing file, bad number, unknown unit) prints one line and
exits with status 2; a stage that stops short of the packing fraction asked for
prints one line naming the stage and the fraction reached, saves what it
reached and exits with status 3; Ctrl-C between chunks saves what is done and
exits 130.
"""

from __future__ import annotations

import argparse
import importlib
import pathlib
import sys
from types import ModuleType
from typing import Sequence

from ..study import StageShortfall
from ._errors import EXIT_INTERRUPTED, EXIT_SHORTFALL, EXIT_USAGE, Parser, UserError
from ._options import add_common_options
from ._progress import Progress

# In the order ``morvane --help`` lists them.
COMMANDS = (
    "domain",
    "rsa",
    "compress",
    "equilibrate",
    "isobaric",
    "gr",
    "py",
    "sk",
    "study",
    "ensemble",
    "fit",
    "sas-model",
)

__all__ = ["COMMANDS", "EXIT_INTERRUPTED", "EXIT_SHORTFALL", "EXIT_USAGE", "UserError", "build_parser", "main", "run"]


def _command(name: str) -> ModuleType:
    return importlib.import_module(f"{__name__}.{name.replace('-', '_')}")


def build_parser() -> argparse.ArgumentParser:
    parser = Parser(
        prog="morvane",
        description=(
            "Hard-sphere packings: RSA growth, Metropolis equilibration, g_ab(r), S_ab(k), I(q) and Percus-Yevick theory."
        ),
    )
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=Parser)
    for name in COMMANDS:
        module = _command(name)
        sub = commands.add_parser(name, help=module.HELP, description=module.HELP)
        add_common_options(sub)
        module.add_arguments(sub)
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    import pint

    try:
        args = build_parser().parse_args(argv)
        if args.command is None:
            build_parser().print_help()
            return EXIT_USAGE
        out = pathlib.Path(args.out)
        out.mkdir(parents=True, exist_ok=True)
        _command(args.command).execute(args, out, Progress(args.quiet))
        return 0
    except KeyboardInterrupt:
        print("morvane: interrupted; what was done is saved.", file=sys.stderr)
        return EXIT_INTERRUPTED
    except StageShortfall as error:
        print(f"morvane: {error} What was reached is saved.", file=sys.stderr)
        return EXIT_SHORTFALL
    except UserError as error:
        print(f"morvane: error: {error}", file=sys.stderr)
        return EXIT_USAGE
    except (OSError, ValueError, TypeError, pint.errors.PintError) as error:
        print(f"morvane: error: {error}", file=sys.stderr)
        return EXIT_USAGE


def run() -> None:
    """Console-script entry point."""
    sys.exit(main())
