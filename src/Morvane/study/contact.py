"""The contact-value stage: g_ab at contact of the fluid (from the production's contact shells) and of
the RSA packing, beside the closed forms of PY, BMCSL and (one species) KLM and the RFA's, and the
compressibility factor Z."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

import numpy as np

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
    # each a value for every pair key "ab".
    table: dict[str, dict[str, float]]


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
    table: dict[str, dict[str, float]] = {name: {} for name in names}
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
    return ContactComparison(simulated, theory, table)
