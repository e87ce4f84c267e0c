"""What every ``morvane`` command shares: errors, argument types, progress bars."""

from __future__ import annotations

import argparse
import contextlib
import gc
import json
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
        "--size-distribution",
        default=None,
        metavar="KIND:MEAN:WIDTH:N",
        help=(
            "instead of --radii and --number-fractions: N classes by Gauss quadrature of a schulz or lognormal "
            "number distribution of mean radius MEAN (in micrometers unless --radii names another unit) and "
            "relative width WIDTH, e.g. schulz:1.0:0.1:6"
        ),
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
        default=None,
        help="sweeps that relax the packing and tune the maximum displacement (default: 300 up to volume "
        "fraction 0.45, then ten times more for every further 0.065: about 1760 at 0.50, 10400 at 0.55)",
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


def add_resume_option(sub: argparse.ArgumentParser) -> None:
    sub.add_argument(
        "--resume",
        action="store_true",
        help="continue from the *.partial.npz of an interrupted run (to exactly its uninterrupted result) "
        "and keep the files of stages already done",
    )


def add_length_unit_option(sub: argparse.ArgumentParser, what: str) -> None:
    sub.add_argument(
        "--length-unit",
        default=None,
        help=f"{what}: a length unit (e.g. um) or 'diameter' (the smallest sphere's diameter is 1)",
    )


def file_length_unit(args: argparse.Namespace, out: pathlib.Path, radii_unit: str | None = None) -> str:
    """The unit of the XYZ and GSD files: --length-unit, else ``radii_unit``, else that of domain.json."""
    from ..io import DIAMETER

    chosen = getattr(args, "length_unit", None)
    if chosen:
        if chosen != DIAMETER:
            length(f"1 {chosen}")
        return str(chosen)
    if radii_unit:
        return radii_unit
    record = out / "domain.json"
    if record.is_file():
        try:
            unit = json.loads(record.read_text(encoding="utf-8")).get("length_unit")
        except (ValueError, AttributeError):
            unit = None
        if isinstance(unit, str) and unit:
            return unit
    radii = getattr(args, "radii", None)
    return str(length(radii[0]).units) if radii else "meter"


TRAJECTORY_FORMATS = ("gsd", "xyz", "npz")


def add_trajectory_format_option(sub: argparse.ArgumentParser) -> None:
    sub.add_argument(
        "--trajectory-format",
        choices=TRAJECTORY_FORMATS,
        default="gsd",
        help="file the snapshots go to besides trajectory.npz: trajectory.gsd (needs the gsd package), "
        "multi-frame extended trajectory.xyz, or none (npz) (default: %(default)s)",
    )


def files_from(args: argparse.Namespace, out: pathlib.Path, radii_unit: str | None = None) -> study.StudyFiles:
    """How the stages write and resume their files, checked before any work starts."""
    trajectory_format = getattr(args, "trajectory_format", "npz")
    if trajectory_format == "gsd":
        try:
            import gsd.hoomd  # noqa: F401
        except ImportError:
            raise UserError(
                "trajectory.gsd needs the gsd package: pip install 'morvane[files]', or choose --trajectory-format xyz."
            ) from None
    return study.StudyFiles(
        length_unit=file_length_unit(args, out, radii_unit),
        trajectory_format=trajectory_format,
        resume=bool(getattr(args, "resume", False)),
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
        help="threads for g(r) and S(k); the result is the same for any number (default: every core)",
    )


def add_structure_factor_options(sub: argparse.ArgumentParser, threads: bool = True) -> None:
    """S(k) and I(q) options; ``threads`` false where ``add_bins_option`` already gave ``--threads``."""
    sub.add_argument(
        "--sk-configurations",
        type=positive_int,
        default=study.StudySettings.structure_factor_configurations,
        help="configurations S(k) averages over, evenly spaced among the snapshots; 0 skips S(k) and I(q) "
        "(default: %(default)s)",
    )
    sub.add_argument(
        "--k-max",
        type=fraction,
        default=study.StudySettings.k_max_diameters,
        help="largest wavenumber of S(k) and I(q), in units of one over the number-mean diameter "
        "(default: %(default)s)",
    )
    sub.add_argument(
        "--vectors-per-shell",
        type=positive_int,
        default=0,
        help="wave vectors sampled per shell of S(k), 0 for all of them (default: %(default)s)",
    )
    if threads:
        sub.add_argument(
            "--threads",
            type=positive_int,
            default=None,
            help="threads for S(k); the result is the same for any number (default: every core)",
        )
    sub.add_argument(
        "--contrast",
        default="1e-6 1/angstrom**2",
        help="scattering-length-density contrast of every class against the solvent, for I(q) (default: %(default)s)",
    )


def contrast_per_m2(text: str) -> float:
    """A scattering-length-density contrast such as '1e-6 1/angstrom**2', in 1/m^2."""
    message = f"not a contrast: {text!r} (give a number and an inverse area, e.g. '1e-6 1/angstrom**2')"
    try:
        quantity = get_ureg().Quantity(text)
    except Exception:
        raise UserError(message) from None
    if not quantity.check("1/[length]**2"):
        raise UserError(message)
    return float(quantity.to("1/meter**2").magnitude)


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
    if getattr(args, "size_distribution", None):
        from ..analytical import parse_size_distribution

        distribution = parse_size_distribution(args.size_distribution, str(unit))
        radii = list(distribution.radii.to(unit))
        fractions = [float(f) for f in distribution.number_fractions]
    else:
        fractions = list(args.number_fractions)
    magnitudes = [float(r.to(unit).magnitude) for r in radii]
    if len(set(magnitudes)) != len(magnitudes):
        raise UserError("give each radius once: two size classes of one radius are one class.")
    if len(fractions) != len(radii):
        raise UserError("give one number fraction per radius.")
    return study.StudyParameters(
        radii=[float(r.to(unit).magnitude) for r in radii],
        number_fractions=fractions,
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
        # Commands without the S(k) options (the ensemble) take the defaults of
        # the pipeline, so their replicas equal those of Python callers.
        structure_factor_configurations=getattr(
            args, "sk_configurations", study.StudySettings.structure_factor_configurations
        ),
        k_max_diameters=getattr(args, "k_max", study.StudySettings.k_max_diameters),
        vectors_per_shell=getattr(args, "vectors_per_shell", 0),
        contrast_per_m2=contrast_per_m2(getattr(args, "contrast", "1e-6 1/angstrom**2")),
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


def load_trajectory(out: pathlib.Path) -> tuple[Any, Any, Any, Any]:
    """The box, radii (m), class labels and configurations (m) of ``trajectory.npz``."""
    import numpy as np

    from ..monte_carlo import PackingDomain

    ureg = get_ureg()
    with reading(out / "trajectory.npz", "equilibrate") as path, np.load(path, allow_pickle=False) as data:
        box = PackingDomain([float(v) * ureg.meter for v in data["box_lengths_m"]], periodic=bool(data["periodic"]))
        radii, labels, snapshots = data["radii_m"], data["classes_index"], data["positions_m"]
        if snapshots.ndim != 3 or snapshots.shape[1:] != (len(radii), 3) or len(labels) != len(radii):
            raise ValueError("positions_m, radii_m and classes_index do not describe one set of spheres")
    return box, radii, labels, snapshots


def packing_composition(out: pathlib.Path) -> tuple[Any, Any]:
    """Class radii (m) and number densities (1/m^3) of the folder's packing:
    the equilibrated one, else the RSA one."""
    from ..monte_carlo import PackingResult

    for name in ("equilibrated.npz", "rsa.npz"):
        if (out / name).is_file():
            with reading(out / name, "equilibrate" if name == "equilibrated.npz" else "rsa") as path:
                return study.composition(PackingResult.load(path))
    raise UserError(f"{out / 'rsa.npz'} not found (run 'morvane rsa' first).")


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
