"""The wavenumber grid that ``PercusYevickSolver(..., wavenumber="auto")`` builds."""

from __future__ import annotations

import math
import operator

import numpy as np
import pint

from .._unit_registry import get_ureg

__all__ = ["make_wavenumber_grid"]

# Beyond 2**53 intervals the grid indices stop being exact doubles; the
# solver refuses such grids with the same message.
_MAXIMUM_INTERVALS = 9007199254740992.0


def _one_dimensional(quantity, unit: str) -> np.ndarray:
    magnitude = quantity.to(unit).magnitude
    values = np.asarray(magnitude, np.float64)
    if values.ndim != 1:
        raise ValueError("Expected a one dimensional quantity array.")
    return values


def _meters(radial_resolution) -> float:
    if radial_resolution is None:
        return 0.0
    magnitude = radial_resolution.to("meter").magnitude
    return magnitude if isinstance(magnitude, float) else float(magnitude)


def make_wavenumber_grid(
    radii: pint.Quantity,
    distances: pint.Quantity,
    radial_resolution: pint.Quantity | None = None,
    samples_per_oscillation: int = 12,
) -> pint.Quantity:
    """Build the wavenumber grid of the automatic mode of ``PercusYevickSolver``.

    The grid runs from 0 to ``k_max = pi / radial_resolution`` in ``N``
    equal steps, ``N`` being the smallest count whose spacing gives at least
    ``samples_per_oscillation`` samples per period of the sinc kernel
    ``sin(k r) / (k r)`` at the largest distance. Passing the grid as
    ``wavenumber`` to a solver reproduces, bit for bit, the result of the
    same solver built with ``wavenumber="auto"`` and the same options.

    Parameters
    ----------
    radii : pint.Quantity, shape (n_species,)
        Species radii, convertible to meters. Positive and finite.
    distances : pint.Quantity, shape (n_r,)
        The distances that will be passed to ``compute``, convertible to
        meters. Non-negative and finite, at least one of them positive.
    radial_resolution : pint.Quantity or None, optional
        Smallest real-space feature to resolve. ``None`` or zero selects one
        twentieth of the smallest radius.
    samples_per_oscillation : int, default=12
        Samples per sinc-kernel oscillation at the largest distance. Must be
        at least 8.

    Returns
    -------
    pint.Quantity, shape (N + 1,)
        The wavenumbers ``(l * k_max) / N`` for ``l = 0 ... N``, in inverse
        meters.

    Raises
    ------
    ValueError
        With the solver's message for the same fault (for example
        "radii must be positive and finite."), or "radii must not be empty.".
    TypeError
        If ``samples_per_oscillation`` is not an integer.

    Notes
    -----
    Every step is the solver's own double-precision operation in the same
    order: ``k_max = pi / dr``, ``dk = 2 pi / (s r_max)``,
    ``N = ceil(k_max / dk)``, then ``(l * k_max) / N``.
    """
    # Checked in the order the solver checks them: its constructor first,
    # then compute.
    samples = operator.index(samples_per_oscillation)
    radius_values = _one_dimensional(radii, "meter")
    resolution = _meters(radial_resolution)
    if radius_values.size == 0:
        raise ValueError("radii must not be empty.")
    if not resolution >= 0.0:
        raise ValueError("radial_resolution must be positive.")
    if samples < 8:
        raise ValueError("samples_per_oscillation must be at least 8.")
    if not np.all(np.isfinite(radius_values) & (radius_values > 0.0)):
        raise ValueError("radii must be positive and finite.")

    distance_values = _one_dimensional(distances, "meter")
    if distance_values.size == 0:
        raise ValueError("distances must not be empty.")
    if not np.all(np.isfinite(distance_values) & (distance_values >= 0.0)):
        raise ValueError("distances must be non negative and finite.")
    r_max = float(distance_values.max())
    if not r_max > 0.0:
        raise ValueError("automatic wavenumber selection requires at least one positive distance.")

    delta_r = resolution if resolution > 0.0 else float(radius_values.min()) / 20.0
    k_max = math.pi / delta_r
    delta_k_target = (2.0 * math.pi) / (float(samples) * r_max)
    quotient = k_max / delta_k_target
    if not quotient <= _MAXIMUM_INTERVALS:
        raise ValueError("automatic wavenumber grid is too large.")
    intervals = math.ceil(quotient)
    if intervals == 0:
        raise ValueError("radial_resolution is too large for an automatic wavenumber grid.")
    grid = np.arange(intervals + 1, dtype=np.float64) * k_max / float(intervals)
    if not np.all(np.diff(grid) > 0.0):
        raise ValueError("wavenumber must be strictly increasing.")
    return grid * (1.0 / get_ureg().meter)
