"""What the simulations measure: estimators that turn configurations into physics.

contact_values
    g_ab at contact and the compressibility factor, from pair counts in thin shells.
structure_factor
    The simulation's partial structure factors S_ab(k) (the result record of
    ``PackingConfiguration.compute_structure_factor``).
"""

from .contact_values import ContactShellSamples, ContactValues, contact_values
from .structure_factor import StructureFactor, number_number_structure_factor

__all__ = [
    "ContactShellSamples",
    "ContactValues",
    "StructureFactor",
    "contact_values",
    "number_number_structure_factor",
]
