"""What the options ask of the study: its parameters, settings and files, checked before any work starts."""

from __future__ import annotations

import argparse
import json
import math
import pathlib

from ..analysis.structure_factor_grid import INSTALL_MESSAGE, grid_method_available
from ..analytical import parse_size_distribution
from ..io import DIAMETER
from ..study import COMPRESSION_SWEEPS, StudyFiles, StudyParameters, StudySettings
from ._errors import UserError
from ._types import contrast_per_m2, length


# Fractions typed with a few digits (0.333 0.333 0.334) sum to 1 exactly
# enough; a larger gap is a mistake, not rounding.
FRACTION_SUM_TOLERANCE = 1e-6


def structure_factor_method(args: argparse.Namespace) -> str:
    method = getattr(args, "sk_method", StudySettings.structure_factor_method)
    if method == "grid" and not grid_method_available():
        raise UserError(INSTALL_MESSAGE)
    return str(method)


def _plain_number(text: str) -> bool:
    try:
        float(text)
    except ValueError:
        return False
    return True


def reduced_parameters(args: argparse.Namespace) -> StudyParameters:
    """Radii without a unit: lengths in units of the smallest diameter, so the smallest radius is 0.5."""
    if getattr(args, "size_distribution", None):
        raise UserError("--size-distribution takes its mean in a length unit; give --radii with one too.")
    values = [float(text) for text in args.radii]
    for text, value in zip(args.radii, values):
        if not (math.isfinite(value) and value > 0):
            raise UserError(f"a radius must be positive and finite: {text!r}")
    smallest = min(values)
    if not math.isclose(smallest, 0.5, rel_tol=1e-12):
        scaled = " ".join(f"{v / (2.0 * smallest):.6g}" for v in values)
        raise UserError(
            "radii without a unit are in units of the smallest diameter, so the smallest radius is 0.5: "
            f"give {scaled} for these sizes, or give each radius a unit (e.g. '1 um')."
        )
    if len(set(values)) != len(values):
        raise UserError("give each radius once: two size classes of one radius are one class.")
    fractions = list(args.number_fractions)
    if len(fractions) != len(values):
        raise UserError("give one number fraction per radius.")
    _check_fractions(fractions)
    return StudyParameters(
        radii=values,
        number_fractions=fractions,
        volume_fraction=args.volume_fraction,
        spheres=args.spheres,
        length_unit=DIAMETER,
    )


def _check_fractions(fractions: list[float]) -> None:
    total = math.fsum(fractions)
    if any(f < 0 for f in fractions) or abs(total - 1.0) > FRACTION_SUM_TOLERANCE:
        raise UserError(
            f"the number fractions must be non-negative and sum to 1 (within {FRACTION_SUM_TOLERANCE:g}); "
            f"these sum to {total:.6g}."
        )


def parameters_from(args: argparse.Namespace) -> StudyParameters:
    if all(_plain_number(text) for text in args.radii):
        return reduced_parameters(args)
    radii = [length(text) for text in args.radii]
    unit = radii[0].units
    for text, radius in zip(args.radii, radii):
        if not (math.isfinite(radius.magnitude) and radius.magnitude > 0):
            raise UserError(f"a radius must be positive and finite: {text!r}")
    if getattr(args, "size_distribution", None):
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
    _check_fractions(fractions)
    return StudyParameters(
        radii=[float(r.to(unit).magnitude) for r in radii],
        number_fractions=fractions,
        volume_fraction=args.volume_fraction,
        spheres=args.spheres,
        length_unit=str(unit),
    )


def settings_from(args: argparse.Namespace) -> StudySettings:
    return StudySettings(
        warmup_sweeps=args.warmup_sweeps,
        production_sweeps=args.sweeps,
        snapshots=args.snapshots,
        compression_sweeps=getattr(args, "compression_sweeps", COMPRESSION_SWEEPS),
        bins=args.bins,
        # Commands without the S(k) options (the ensemble) take the defaults of
        # the pipeline, so their replicas equal those of Python callers.
        structure_factor_configurations=getattr(
            args, "sk_configurations", StudySettings.structure_factor_configurations
        ),
        k_max_diameters=getattr(args, "k_max", StudySettings.k_max_diameters),
        vectors_per_shell=getattr(args, "vectors_per_shell", 0),
        structure_factor_method=structure_factor_method(args),
        contrast_per_m2=contrast_per_m2(getattr(args, "contrast", "1e-6 1/angstrom**2")),
        r_max_m=r_max_m(args),
        threads=args.threads,
        accept_nonequilibrium=bool(getattr(args, "accept_nonequilibrium", False)),
        precision=getattr(args, "precision", None),
        engine=getattr(args, "engine", StudySettings.engine),
    )


def r_max_m(args: argparse.Namespace) -> float | None:
    """The ``--r-max`` option in metres, or None."""
    return None if args.r_max is None else float(args.r_max.to("meter").magnitude)


def file_length_unit(args: argparse.Namespace, out: pathlib.Path, radii_unit: str | None = None) -> str:
    """The unit of the XYZ and GSD files: --length-unit, else ``radii_unit``, else that of domain.json."""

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


def files_from(args: argparse.Namespace, out: pathlib.Path, radii_unit: str | None = None) -> StudyFiles:
    """How the stages write and resume their files, checked before any work starts."""
    trajectory_format = getattr(args, "trajectory_format", "npz")
    if trajectory_format == "gsd":
        try:
            import gsd.hoomd  # noqa: F401
        except ImportError:
            raise UserError(
                "trajectory.gsd needs the gsd package: pip install 'morvane[files]', or choose --trajectory-format xyz."
            ) from None
    return StudyFiles(
        length_unit=file_length_unit(args, out, radii_unit),
        trajectory_format=trajectory_format,
        resume=bool(getattr(args, "resume", False)),
    )
