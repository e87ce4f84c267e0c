"""The Python face of a finished packing run."""

from __future__ import annotations

from types import MappingProxyType
from typing import Any, Mapping


class PackingResult:
    """One packing run: the native record, where it came from and how it ran.

    The RSA and Metropolis simulators create these; users read them.

    Parameters
    ----------
    binding : Morvane.monte_carlo.packing.Result
        The native run record. Its configuration is shared with the
        simulator that produced it, so later runs of that simulator (without
        a reset) show through ``configuration``.
    source : str
        ``"rsa"`` or ``"metropolis"``.
    run_metadata : mapping
        The settings the run used, in the simulator's key order.
    """

    __slots__ = ("_binding", "_source", "_run_metadata")

    def __init__(self, *, binding: Any, source: str, run_metadata: Mapping[str, Any]) -> None:
        self._binding = binding
        self._source = str(source)
        self._run_metadata = MappingProxyType(dict(run_metadata))

    @property
    def binding(self) -> Any:
        """The native ``Result`` record."""
        return self._binding

    @property
    def source(self) -> str:
        """Which simulator produced the run: ``"rsa"`` or ``"metropolis"``."""
        return self._source

    @property
    def run_metadata(self) -> Mapping[str, Any]:
        """Read-only view of the run's settings."""
        return self._run_metadata

    @property
    def domain(self) -> Any:
        """The box (``PackingDomain``)."""
        return self._binding.domain

    @property
    def configuration(self) -> Any:
        """The sphere configuration (``PackingConfiguration``)."""
        return self._binding.sphere_configuration

    @property
    def statistics(self) -> Any:
        """The run's statistics (``PackingStatistics``)."""
        return self._binding.statistics

    @property
    def number_of_classes(self) -> int:
        """Number of size classes."""
        return int(self._binding.number_of_classes)

    @property
    def partial_volume_fractions(self) -> Any:
        """Per-class volume fractions (NumPy array)."""
        return self._binding.partial_volume_fractions

    @property
    def partial_sphere_volumes(self) -> Any:
        """Per-class summed sphere volumes (pint quantity in cubic meters)."""
        return self._binding.partial_sphere_volumes

    @property
    def packing_fraction(self) -> float:
        """Total volume fraction of the spheres: the sum of the per-class fractions."""
        return float(self.partial_volume_fractions.sum())

    def __repr__(self) -> str:
        count = self._binding.statistics.sphere_count
        return (
            f"<PackingResult source={self._source!r} spheres={count} "
            f"classes={self.number_of_classes} packing_fraction={self.packing_fraction:.6g}>"
        )
