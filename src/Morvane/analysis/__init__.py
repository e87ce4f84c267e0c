"""What the simulations measure: estimators that turn configurations into physics.

contact_values
    g_ab at contact and the compressibility factor, from pair counts in thin shells.
structure_factor
    The simulation's partial structure factors S_ab(k) (the result record of
    ``PackingConfiguration.compute_structure_factor``).
structure_factor_grid
    The same S_ab(k) on every box vector by a non-uniform FFT, or by the direct sum.
zero_wavenumber
    S(0) and S_ab(0) extrapolated from the first shells.
"""

from .contact_values import ContactShellSamples, ContactValues, contact_values
from .structure_factor import StructureFactor, number_number_structure_factor
from .zero_wavenumber import ZeroWavenumberEstimate, zero_wavenumber_estimate

__all__ = [
    "ContactShellSamples",
    "ContactValues",
    "StructureFactor",
    "ZeroWavenumberEstimate",
    "contact_values",
    "number_number_structure_factor",
    "zero_wavenumber_estimate",
]
