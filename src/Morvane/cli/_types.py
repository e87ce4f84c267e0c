"""Argument types: each turns the text of one option into a value, or says in one line what is wrong."""

from __future__ import annotations

import argparse
import math
from typing import Any

from .._unit_registry import get_ureg
from ._errors import UserError

# No disordered hard-sphere packing is denser than random close packing,
# about 0.64: a fluid target beyond it can never be reached.
RANDOM_CLOSE_PACKING = 0.64


# Beyond these the run would exhaust memory long before it ends.
MAXIMUM_SPHERES = 10**8


MAXIMUM_BINS = 10**6


MAXIMUM_SEED = 2**64 - 1


# Counts the native cores take as 64-bit integers.
MAXIMUM_COUNT = 2**63 - 1


MAXIMUM_THREADS = 4096


# The warm-up runs in chunks of ten sweeps, listed before the first one runs.
MAXIMUM_WARMUP_SWEEPS = 10**7


def _quantity(text: str, noun: str, dimension: str, hint: str) -> Any:
    """The quantity ``text`` names, of the given dimension; ``noun`` (with its article) and ``hint`` word the
    one-line mistake."""
    import pint

    ureg = get_ureg()
    try:
        quantity = ureg.Quantity(text)
    except (pint.errors.UndefinedUnitError, pint.errors.DefinitionSyntaxError) as error:
        raise UserError(f"unknown unit in {noun.split(' ', 1)[1]} {text!r}: {error}") from None
    except Exception:
        raise UserError(f"not {noun}: {text!r}") from None
    if not isinstance(quantity, ureg.Quantity) or not quantity.check(dimension):
        raise UserError(f"not {noun}: {text!r} ({hint})")
    return quantity


def length(text: str) -> Any:
    return _quantity(text, "a length", "[length]", "give a number and a length unit, e.g. '1.4 um'")


def inverse_volume(text: str) -> Any:
    """A positive inverse volume such as the pressure over kT, '0.46 / um**3'."""
    hint = "give the pressure over kT, e.g. '0.46 / um**3'"
    quantity = _quantity(text, "an inverse volume", "1 / [length] ** 3", hint)
    magnitude = float(quantity.magnitude)
    if not (math.isfinite(magnitude) and magnitude > 0.0):
        raise UserError(f"the pressure must be finite and positive: {text!r}")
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
            f"must be above 0 and below {RANDOM_CLOSE_PACKING}, where random close packing ends a fluid of one "
            "species (a mixture's glass and jamming region depends on its sizes; the study says when a run "
            f"stays glassy or crystallises): {text!r}"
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


def relative_precision(text: str) -> float:
    value = fraction(text)
    if not 0.0 < value < 1.0:
        raise argparse.ArgumentTypeError(f"must be a relative error above 0 and below 1: {text!r}")
    return value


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
