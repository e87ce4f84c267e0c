"""The errors a mixture's composition mode adds to Z and the contact values: local demixing relaxes by
interdiffusion, far more slowly than the structure, and a run's own autocorrelation barely sees it."""

from __future__ import annotations

import math
from typing import Any

import numpy as np

from ..analysis.time_series import (
    exponential_block_share,
    joint_integrated_time,
    long_block_errors,
    product_inefficiency,
)


def composition_errors(
    modes: np.ndarray,
    columns: dict[str, np.ndarray],
    observables: dict[str, Any],
    interval: float,
    fractions: np.ndarray,
) -> dict[str, Any]:
    """Errors of Z and the contact values that hold the slowest mode of a mixture, and the record of it.

    Local demixing moves the like contact values against the unlike ones while Z barely moves, and it
    relaxes by interdiffusion, slowest at the box's longest wavelength: its concentration modes c(k)
    decay over hundreds of tau_alpha, often more than a production lasts, so each run holds little
    more than one draw of them. In a contact value's own autocorrelation the mode is a weak tail that
    Sokal's window (A. D. Sokal, 1997) cuts off, and blocking (Flyvbjerg and Petersen, J. Chem. Phys.
    91, 461 (1989)) of such a production never reaches a plateau for it, so neither sees it.

    The mode is measured where it lives: Y = sum over the box's three smallest wave vectors of
    |c(k)|^2 with every sample, and its statistical inefficiency g_c from Sokal's window on the
    averaged autocorrelation of the parts of c(k) about their exact mean, zero
    (``joint_integrated_time``). A contact value shifts with the local composition, to first order by
    beta = cov(g_ab, Y) / var(Y) within the run. Each c(k) at long wavelength is Gaussian with
    <|c|^2> = S_cc, whose ideal-mixing value x_a (1 - x_a) bounds a hard-sphere mixture's from above,
    so Y varies by var Y = 3 S_cc^2 between independent draws, and a production of N samples holds
    about N / g_c of them (at most one if it is shorter). The error is then
    e^2 = e_w^2 + beta^2 3 S_cc^2 min(1, g_c / N), e_w the windowed one; where at least
    ``time_series.FEWEST_BLOCKS`` blocks of g_c fit, the error of block means that long (corrected for the share
    f(b) = 1 - (tau_c / b)(1 - exp(-b / tau_c)), tau_c = g_c / 2, an exponential mode's variance
    blocks of b samples see) counts when larger. beta^2 is taken less the variance of the slope (its
    expectation is beta^2 plus that variance; the slope's inefficiency is Bartlett's, from the product
    of the residual's and Y's autocorrelations), so that a value the mode does not move, like Z, keeps
    its error. Within a production of a few tau_alpha Y varies too little for the slope: the production
    of open length in a mixture is made long enough (``COMPOSITION_RELAXATIONS_PER_AREA``)."""
    g = joint_integrated_time(modes, known_mean=0.0)
    samples = modes.shape[0]
    vectors = modes.shape[1] // (2 * max(1, fractions.size))
    # Y of each class but the last (the modes come as (class, vector, real/imaginary)).
    squares = (modes**2).reshape(samples, max(1, fractions.size), -1).sum(axis=2)
    spread = np.sqrt(vectors) * fractions * (1.0 - fractions)
    resolved = min(1.0, g / samples)
    record: dict[str, Any] = {
        "statistical_inefficiency": g,
        "integrated_time_sweeps": g * interval,
        "blocks": samples // max(1, math.ceil(g)),
        "draws": samples / g,
    }
    for name, series in columns.items():
        if (name != "z" and not name.startswith("contact_")) or name not in observables:
            continue
        entry = observables[name]
        windowed = entry["windowed_error"] = entry["error"]
        if windowed is None:
            continue
        slow = 0.0
        for index in range(squares.shape[1]):
            y = squares[:, index]
            if np.ptp(y) > 0.0:
                beta = float(np.cov(series, y)[0, 1] / np.var(y, ddof=1))
                # The slope's own noise, from the residual's correlated noise against the little Y varies
                # within a run, is taken off beta^2 (its expectation is beta^2 plus that variance).
                residual = series - beta * (y - y.mean())
                noise = product_inefficiency(residual, y) * np.var(residual, ddof=1) / (samples * np.var(y, ddof=1))
                slow += max(0.0, beta**2 - noise) * spread[index] ** 2 * resolved
        lengths, errors = long_block_errors(series, g)
        if lengths.size:
            blocked = np.maximum(errors**2 - windowed**2, 0.0) / exponential_block_share(lengths, 0.5 * g)
            slow = max(slow, float(blocked.max()))
        entry["composition_error"] = math.sqrt(slow)
        entry["error"] = float(math.sqrt(windowed**2 + slow))
    return record
