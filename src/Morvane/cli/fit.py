"""``morvane fit DATA``: the polydisperse hard-sphere model fitted to measured 1D small-angle scattering."""

from __future__ import annotations

import argparse
import math
import pathlib

from ._errors import UserError
from ._progress import Progress
from ._types import bounded_int, fraction

HELP = (
    "fit exact Percus-Yevick I(q) of hard spheres with a Schulz or log-normal size distribution to 1D SAS data "
    "(q, I, dI[, dq] text, canSAS XML or NXcanSAS), smeared by the data's dq -> fit.json, fit.csv, fit.png, "
    "fit_residuals.png"
)


def add_arguments(sub: argparse.ArgumentParser) -> None:
    sub.set_defaults(out="fit-output")
    sub.add_argument("data", help="the data file: columns q, I, dI[, dq], or canSAS XML / NXcanSAS (needs sasdata)")
    sub.add_argument(
        "--q-unit",
        choices=("1/angstrom", "1/nm"),
        default="1/angstrom",
        help="unit of q and dq in a text file (default: %(default)s); canSAS files state their own",
    )
    sub.add_argument(
        "--distribution", choices=("schulz", "lognormal"), default="schulz", help="number distribution of radii"
    )
    starts = (
        ("radius", 50.0, "starting number-mean radius in Å"),
        ("width", 0.1, "starting relative width std(R)/<R>"),
        ("volfraction", 0.2, "starting volume fraction"),
        ("sld", 1.0, "particle scattering length density in 1e-6/Å²"),
        ("sld-solvent", 6.0, "solvent scattering length density in 1e-6/Å²"),
        ("scale", 1.0, "scale factor (1 for data in absolute units)"),
        ("background", 0.0, "flat background in the data's intensity unit"),
    )
    for name, default, text in starts:
        sub.add_argument(f"--{name}", type=fraction, default=default, help=f"{text} (default: %(default)s)")
    sub.add_argument(
        "--free",
        default="radius,width,volfraction",
        help="comma-separated parameters to fit; the others stay at their values (default: %(default)s)",
    )
    sub.add_argument("--method", default="lm", help="bumps fitter: lm, amoeba, de, dream, ... (default: %(default)s)")
    sub.add_argument(
        "--steps", type=bounded_int(1, 10**6), default=200, help="the fitter's step budget (default: %(default)s)"
    )


def execute(args: argparse.Namespace, out: pathlib.Path, progress: Progress) -> None:
    from ..sas import fit_polydisperse_hardsphere, format_outcome, read_sas_data, write_fit

    start = {
        "radius": args.radius,
        "width": args.width,
        "volfraction": args.volfraction,
        "sld": args.sld,
        "sld_solvent": args.sld_solvent,
        "scale": args.scale,
        "background": args.background,
    }
    if not args.radius > 0.0:
        raise UserError(f"--radius must be positive: {args.radius!r}")
    if not 0.0 <= args.width <= 0.7:
        raise UserError(f"--width must be between 0 and 0.7: {args.width!r}")
    if not 0.0 <= args.volfraction <= 0.64:
        raise UserError(f"--volfraction must be between 0 and 0.64: {args.volfraction!r}")
    free = [name.strip().replace("-", "_") for name in args.free.split(",") if name.strip()]
    try:
        data = read_sas_data(args.data, q_unit=args.q_unit)
        outcome = fit_polydisperse_hardsphere(
            data, start, free=free, distribution=args.distribution, method=args.method, steps=args.steps
        )
    except ImportError as error:
        raise UserError(str(error)) from None
    print(format_outcome(outcome))
    if not all(math.isfinite(value) for value in outcome.uncertainties.values()):
        print("some uncertainties are not finite: the data do not pin those parameters down.")
    written = write_fit(outcome, data, out)
    print("wrote " + ", ".join(str(path) for path in written))
