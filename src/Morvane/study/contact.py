"""The contact-value stage: g_ab at contact of the fluid (from the production's contact shells) and of
the RSA packing, beside the closed forms of PY, BMCSL and (one species) KLM and the RFA's, and the
compressibility factor Z."""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any

import numpy as np

from ..analysis.contact_values import SHELL_WIDTH, SHELLS
from ..monte_carlo import contact_values
from .files import species_pairs
from .theory import equation_of_state_theory, rational_function_theory


@dataclass
class ContactComparison:
    """Contact values of every pair of classes present, measured and in theory."""

    # ContactValues of the equilibrated fluid, from the contact shells sampled during production.
    simulated: Any
    # equation_of_state_theory and rational_function_theory of the classes present.
    theory: dict[str, Any]
    # "rsa", "simulation", "error", "py", "bmcsl", "rational_function" and, for one species, "klm":
    # each a value for every pair key "ab" (a measured one None, null in JSON, where too few pairs
    # were near contact to measure it).
    table: dict[str, dict[str, float | None]]
    # Why a measured value is None, by "rsa.ab" or "simulation.ab".
    unmeasured: dict[str, str] = field(default_factory=dict)


# Fewer pairs than this in all the contact shells together leave the fit to
# noise (a class of two spheres gave contact values of -13): no value then.
MINIMUM_CONTACT_PAIRS = 30


def _pairs_near_contact(counts: np.ndarray, a: int, b: int) -> int:
    return int(counts[a, b].sum()) if a < counts.shape[0] and b < counts.shape[1] else 0


def compare_contact_values(
    packing: Any, samples: Any, class_radii_m: np.ndarray, densities_per_m3: np.ndarray
) -> ContactComparison:
    """The fluid's contact values (``samples``: ContactShellSamples of the production), those of the RSA
    ``packing`` and the closed forms, for each pair of classes present (``class_radii_m`` is NaN for an
    empty class)."""
    present = np.flatnonzero(~np.isnan(class_radii_m))
    pairs = [(a, b) for a, b in species_pairs(len(class_radii_m)) if a in present and b in present]
    theory = {
        **equation_of_state_theory(class_radii_m[present], densities_per_m3[present]),
        **rational_function_theory(class_radii_m[present], densities_per_m3[present]),
    }
    simulated = samples.contact_values()
    # The RSA packing before equilibration, for comparison: RSA is no
    # equilibrium ensemble, and its contact values differ from the fluid's.
    rsa = contact_values(packing.domain, [packing.configuration])
    names = ("rsa", "simulation", "error", "py", "bmcsl", "rational_function") + (("klm",) if "z_klm" in theory else ())
    table: dict[str, dict[str, float | None]] = {name: {} for name in names}
    counted = {
        "simulation": sum(samples.counts) if samples.counts else np.zeros((0, 0, 0)),
        "rsa": np.asarray(packing.configuration.count_contact_shells(packing.domain, SHELL_WIDTH, SHELLS)[0]),
    }
    unmeasured: dict[str, str] = {}
    for a, b in pairs:
        ia, ib = int(np.searchsorted(present, a)), int(np.searchsorted(present, b))
        key = f"{a}{b}"
        table["simulation"][key] = float(simulated.values[a, b])
        table["error"][key] = float(simulated.errors[a, b])
        table["rsa"][key] = float(rsa.values[a, b])
        table["py"][key] = float(theory["contact_percus_yevick"][ia, ib])
        table["bmcsl"][key] = float(theory["contact_bmcsl"][ia, ib])
        table["rational_function"][key] = float(theory["contact_rational_function"][ia, ib])
        if "klm" in table:
            table["klm"][key] = float(theory["contact_klm"][ia, ib])
        for stage, counts in counted.items():
            found = _pairs_near_contact(counts, a, b)
            if found < MINIMUM_CONTACT_PAIRS:
                table[stage][key] = None
                if stage == "simulation":
                    table["error"][key] = None
                where = "the production's configurations" if stage == "simulation" else "the RSA packing"
                unmeasured[f"{stage}.{key}"] = (
                    f"{found} pairs near contact in {where}, fewer than {MINIMUM_CONTACT_PAIRS}"
                )
    return ContactComparison(simulated, theory, table, unmeasured)
