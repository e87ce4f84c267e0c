"""What every ``morvane`` command shares: errors, argument types, progress bars."""

from __future__ import annotations

import argparse
import contextlib
import gc
import math
import pathlib
import sys
import traceback
import warnings
import zipfile
from collections.abc import Iterator
from typing import Any

from .. import study
from .._unit_registry import get_ureg

EXIT_USAGE = 2
# A stage stopped short of the packing fraction asked for; what it reached is saved.
EXIT_SHORTFALL = 3
EXIT_INTERRUPTED = 130

# No disordered hard-sphere packing is denser than random close packing,
# about 0.64: a fluid target beyond it can never be reached.
RANDOM_CLOSE_PACKING = 0.64
# Beyond these the run would exhaust memory long before it ends.
MAXIMUM_SPHERES = 10**8
MAXIMUM_BINS = 10**6
MAXIMUM_SEED = 2**64 - 1


class UserError(Exception):
    """A mistake in what the user asked for; shown as one line."""


def _after_chunk() -> None:
    """Runs between chunks of every long stage (a hook for tests)."""


# --------------------------------------------------------------------------
# Argument types
# --------------------------------------------------------------------------


def length(text: str) -> Any:
    import pint

    ureg = get_ureg()
    try:
        quantity = ureg.Quantity(text)
    except (pint.errors.UndefinedUnitError, pint.errors.DefinitionSyntaxError) as error:
        raise UserError(f"unknown unit in length {text!r}: {error}") from None
    except Exception:
        raise UserError(f"not a length: {text!r}") from None
    if not quantity.check("[length]"):
        raise UserError(f"not a length: {text!r} (give a number and a length unit, e.g. '1.4 um')")
    return quantity


def positive_int(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not an integer: {text!r}") from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"must not be negative: {text!r}")
    return value


def bounded_int(lowest: int, highest: int):
    """An integer type for argparse that names the accepted range in its message."""

    def parse(text: str) -> int:
        value = positive_int(text)
        if not lowest <= value <= highest:
            raise argparse.ArgumentTypeError(f"must be between {lowest} and {highest}: {text!r}")
        return value

    return parse


def volume_fraction(text: str) -> float:
    value = fraction(text)
    if not 0.0 < value < RANDOM_CLOSE_PACKING:
        raise argparse.ArgumentTypeError(
            f"must be above 0 and below {RANDOM_CLOSE_PACKING}, where random close packing ends a fluid: {text!r}"
        )
    return value


def fraction(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not math.isfinite(value):
        raise argparse.ArgumentTypeError(f"not a finite number: {text!r}")
    return value


class Parser(argparse.ArgumentParser):
    def error(self, message: str) -> None:  # one line, status 2, no usage dump
        raise UserError(message)


# --------------------------------------------------------------------------
# Options shared by several commands
# --------------------------------------------------------------------------


def add_common_options(sub: argparse.ArgumentParser) -> None:
    sub.add_argument("--out", default="study-output", help="output folder (default: %(default)s)")
    sub.add_argument(
        "--seed",
        type=bounded_int(0, MAXIMUM_SEED),
        default=1,
        help="random seed, 0 for a fresh one (default: %(default)s)",
    )
    sub.add_argument("--quiet", action="store_true", help="no progress bars")


class _Given(argparse.Action):
    """Stores the value and notes that the user gave the option."""

    def __call__(self, parser, namespace, values, option_string=None):
        setattr(namespace, self.dest, values)
        namespace.given_mixture_options = [*getattr(namespace, "given_mixture_options", []), option_string]


def add_mixture_options(sub: argparse.ArgumentParser) -> None:
    sub.set_defaults(given_mixture_options=[])
    sub.add_argument(
        "--radii",
        action=_Given,
        nargs="+",
        default=["1 micrometer", "1.4 micrometer"],
        help="radius of each size class, with its length unit, e.g. '1 um' '1.4 um' (default: %(default)s)",
    )
    sub.add_argument(
        "--number-fractions",
        action=_Given,
        nargs="+",
        type=fraction,
        default=[0.5, 0.5],
        help="number fraction of each size class, dimensionless (default: %(default)s)",
    )
    sub.add_argument(
        "--volume-fraction",
        action=_Given,
        type=volume_fraction,
        default=0.3,
        help="total volume fraction of the spheres, dimensionless (default: %(default)s)",
    )
    sub.add_argument(
        "--spheres",
        action=_Given,
        type=bounded_int(1, MAXIMUM_SPHERES),
        default=3000,
        help="about how many spheres the cubic box holds; sets its side (default: %(default)s)",
    )


def add_sweep_options(sub: argparse.ArgumentParser) -> None:
    sub.add_argument(
        "--warmup-sweeps",
        type=positive_int,
        default=300,
        help="sweeps that tune the maximum displacement (default: %(default)s)",
    )
    sub.add_argument(
        "--sweeps",
        type=bounded_int(1, 2**63 - 1),
        default=None,
        help="production sweeps (default: 5000 up to 3000 spheres, then 1.5e7 moves in all, at least 500 sweeps)",
    )
    sub.add_argument(
        "--snapshots",
        type=bounded_int(1, 10**6),
        default=50,
        help="configurations kept for g(r), evenly spaced (default: %(default)s)",
    )


def add_compression_options(sub: argparse.ArgumentParser) -> None:
    sub.add_argument(
        "--compression-sweeps",
        type=positive_int,
        default=study.COMPRESSION_SWEEPS,
        help="sweep budget of the compression to the volume fraction; beyond it the command stops with what it "
        "reached (default: %(default)s)",
    )


def add_bins_option(sub: argparse.ArgumentParser) -> None:
    sub.add_argument(
        "--bins",
        type=bounded_int(1, MAXIMUM_BINS),
        default=None,
        help="radial bins from 0 to the largest distance (default: bins of 1/50 of the smallest diameter)",
    )
    sub.add_argument(
        "--r-max",
        type=length,
        default=None,
        help="largest distance of g(r), with its unit, at most half the box side "
        "(default: 6 largest diameters, or half the box side if shorter)",
    )
    sub.add_argument(
        "--threads",
        type=positive_int,
        default=None,
        help="threads for g(r); the result is the same for any number (default: every core)",
    )


# --------------------------------------------------------------------------
# Progress and files
# --------------------------------------------------------------------------


class Progress(study.StudyProgress):
    """tqdm bars on standard error, one per stage, silent when asked."""

    def __init__(self, quiet: bool) -> None:
        self.quiet = quiet
        self.planned: dict[str, dict[str, Any]] = {}
        self.bars: dict[str, Any] = {}
        self.reached: dict[str, float] = {}

    def open(self, name: str, total: float, unit: str, *, fraction: bool = False, initial: float = 0.0) -> None:
        """Plan a bar; it appears with its first update, so bars don't interleave.

        A ``fraction`` bar shows the value reached (from ``initial``) against
        ``total``, held within [0, total], without a rate.
        """
        if not self.quiet:
            self.planned[name] = {"total": total, "unit": unit, "fraction": fraction, "initial": initial}

    def __call__(self, done: float, name: str) -> None:
        if name in self.planned:
            from tqdm import tqdm

            for bar in self.bars.values():
                bar.close()
            plan = self.planned.pop(name)
            total = plan["total"]
            if plan["fraction"]:
                self.reached[name] = plan["initial"]
                self.bars[name] = tqdm(
                    total=total,
                    initial=min(max(plan["initial"], 0.0), total),
                    desc=name,
                    unit=plan["unit"],
                    file=sys.stderr,
                    dynamic_ncols=True,
                    bar_format="{desc}: {percentage:3.0f}%|{bar}| {n:.4f}/{total:.4f} {unit} [{elapsed}]",
                )
            else:
                self.bars[name] = tqdm(total=total, desc=name, unit=plan["unit"], file=sys.stderr, dynamic_ncols=True)
        bar = self.bars.get(name)
        if bar is not None:
            if name in self.reached:
                self.reached[name] += done
                bar.n = min(max(self.reached[name], 0.0), bar.total)
                bar.refresh()
            else:
                bar.update(done)
        _after_chunk()

    def close(self) -> None:
        for bar in self.bars.values():
            bar.close()
        self.bars.clear()
        self.planned.clear()
        self.reached.clear()


def parameters_from(args: argparse.Namespace) -> study.StudyParameters:
    radii = [length(text) for text in args.radii]
    unit = radii[0].units
    for text, radius in zip(args.radii, radii):
        if not (math.isfinite(radius.magnitude) and radius.magnitude > 0):
            raise UserError(f"a radius must be positive and finite: {text!r}")
    magnitudes = [float(r.to(unit).magnitude) for r in radii]
    if len(set(magnitudes)) != len(magnitudes):
        raise UserError("give each radius once: two size classes of one radius are one class.")
    if len(args.number_fractions) != len(radii):
        raise UserError("give one number fraction per radius.")
    return study.StudyParameters(
        radii=[float(r.to(unit).magnitude) for r in radii],
        number_fractions=list(args.number_fractions),
        volume_fraction=args.volume_fraction,
        spheres=args.spheres,
        length_unit=str(unit),
    )


def settings_from(args: argparse.Namespace) -> study.StudySettings:
    return study.StudySettings(
        warmup_sweeps=args.warmup_sweeps,
        production_sweeps=args.sweeps,
        snapshots=args.snapshots,
        compression_sweeps=getattr(args, "compression_sweeps", study.COMPRESSION_SWEEPS),
        bins=args.bins,
        r_max_m=r_max_m(args),
        threads=args.threads,
    )


def format_table(rows: list[tuple[str, str]]) -> str:
    """Labels left, values right, in a box."""
    width = max(len(label) for label, _ in rows)
    value_width = max(len(value) for _, value in rows)
    border = "+" + "-" * (width + 2) + "+" + "-" * (value_width + 2) + "+"
    lines = [border] + [f"| {label:<{width}} | {value:>{value_width}} |" for label, value in rows] + [border]
    return "\n".join(lines)


def r_max_m(args: argparse.Namespace) -> float | None:
    """The ``--r-max`` option in metres, or None."""
    return None if args.r_max is None else float(args.r_max.to("meter").magnitude)


def require(path: pathlib.Path, made_by: str) -> pathlib.Path:
    if not path.is_file():
        raise UserError(f"{path} not found (run 'morvane {made_by}' first).")
    return path


@contextlib.contextmanager
def reading(path: pathlib.Path, made_by: str) -> Iterator[pathlib.Path]:
    """Reads a file an earlier stage wrote; an empty, truncated or foreign one is one line of error."""
    require(path, made_by)
    try:
        yield path
    except (OSError, ValueError, KeyError, IndexError, TypeError, EOFError, zipfile.BadZipFile) as error:
        detail = str(error).splitlines()[0] if str(error) else type(error).__name__
        # A reader that failed half-way may have left its file open in one of
        # its frames; close it now rather than warn at some later collection.
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", ResourceWarning)
            traceback.clear_frames(error.__traceback__)
            gc.collect()
        raise UserError(f"{path} is damaged or incomplete ({detail}); run 'morvane {made_by}' again.") from None
