"""Do the replicas agree within their own errors? The reduced chi-square of each measured value and the
error of the replicas' mean that accounts for both their spread and their own errors.

For replicas x_i with their own errors s_i and mean m,

    chi2_red = sum_i (x_i - m)^2 / s_i^2 / (n - 1),

which is 1 on average when the s_i are honest; far above 1 the runs underestimate their errors (or do
not sample one state), far below they overestimate them. The error of the plain mean from the
replicas' own errors, sqrt(sum s_i^2) / n, is scaled by sqrt(chi2_red) when that exceeds one (the
Birge ratio, as the Particle Data Group scales discordant measurements: R. T. Birge, Phys. Rev. 40, 207
(1932)), so the combined error is never smaller than what either the spread or the runs' own errors
say.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Any, Sequence

import numpy as np

__all__ = ["Consistency", "consistency", "measured_values"]


@dataclass(frozen=True)
class Consistency:
    """Agreement of the replicas' values of one quantity with their own errors."""

    reduced_chi_square: float
    degrees_of_freedom: int
    own_error: float
    combined_error: float

    def record(self) -> dict[str, Any]:
        def number(value: float) -> float | None:
            return value if math.isfinite(value) else None

        return {
            "reduced_chi_square": number(self.reduced_chi_square),
            "degrees_of_freedom": self.degrees_of_freedom,
            "own_error": number(self.own_error),
            "combined_error": number(self.combined_error),
        }


def consistency(values: Sequence[float], errors: Sequence[float | None]) -> Consistency:
    """The reduced chi-square of ``values`` about their mean given their ``errors``, and the combined
    error of the mean; NaN where an error is missing (a run too short for one) or from one replica."""
    x = np.asarray(values, dtype=float)
    s = np.array([math.nan if e is None else e for e in errors], dtype=float)
    n = x.size
    if n < 2 or not np.all(np.isfinite(s)) or not np.all(s > 0.0):
        return Consistency(math.nan, max(0, n - 1), math.nan, math.nan)
    chi2 = float(np.sum(((x - x.mean()) / s) ** 2) / (n - 1))
    own = float(math.sqrt(np.sum(s**2)) / n)
    return Consistency(chi2, n - 1, own, own * max(1.0, math.sqrt(chi2)))


def measured_values(summaries: Sequence[dict[str, Any]]) -> dict[str, Consistency]:
    """The consistency of every contact value and of Z over the replicas' study summaries."""
    if not summaries:
        return {}
    out: dict[str, Consistency] = {}
    for key in summaries[0].get("contact_simulation", {}):
        if all(key in s.get("contact_simulation", {}) for s in summaries):
            out[f"contact_simulation.{key}"] = consistency(
                [s["contact_simulation"][key] for s in summaries],
                [s["contact_simulation_error"].get(key) for s in summaries],
            )
    if all("compressibility_factor" in s for s in summaries):
        out["compressibility_factor.simulation"] = consistency(
            [s["compressibility_factor"]["simulation"] for s in summaries],
            [s["compressibility_factor"].get("simulation_error") for s in summaries],
        )
    return out
