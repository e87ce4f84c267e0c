"""The Python face of a finished packing run."""

from __future__ import annotations

import os
from types import MappingProxyType
from typing import TYPE_CHECKING, Any, Mapping

import numpy as np

if TYPE_CHECKING:
    import pint

    from .packing import PackingDomain, PackingStatistics, Result
    from .simulator import PackingConfiguration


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
        ``"rsa"``, ``"metropolis"``, ``"event_chain"`` or ``"isobaric"``; ``"file"`` for a packing read from
        another program's file.
    run_metadata : mapping
        The settings the run used, in the simulator's key order.
    """

    __slots__ = ("_binding", "_source", "_run_metadata")

    def __init__(self, *, binding: Result, source: str, run_metadata: Mapping[str, Any]) -> None:
        self._binding = binding
        self._source = str(source)
        self._run_metadata = MappingProxyType(dict(run_metadata))

    @property
    def binding(self) -> Result:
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
    def domain(self) -> PackingDomain:
        """The box (``PackingDomain``)."""
        return self._binding.domain

    @property
    def configuration(self) -> PackingConfiguration:
        """The sphere configuration (``PackingConfiguration``)."""
        return self._binding.sphere_configuration

    @property
    def statistics(self) -> PackingStatistics:
        """The run's statistics (``PackingStatistics``)."""
        return self._binding.statistics

    @property
    def number_of_classes(self) -> int:
        """Number of size classes."""
        return int(self._binding.number_of_classes)

    @property
    def partial_volume_fractions(self) -> np.ndarray:
        """Per-class volume fractions (NumPy array)."""
        return self._binding.partial_volume_fractions

    @property
    def partial_sphere_volumes(self) -> pint.Quantity[Any]:
        """Per-class summed sphere volumes (pint quantity in cubic meters)."""
        return self._binding.partial_sphere_volumes

    @property
    def packing_fraction(self) -> float:
        """Total volume fraction of the spheres: the sum of the per-class fractions."""
        return float(self.partial_volume_fractions.sum())

    @property
    def stopping_criterion(self) -> str:
        """What ended the run, as far as the run recorded it.

        What the producer recorded in ``run_metadata["stopping_criterion"]``
        (the study's RSA stage records it); else ``"number_of_sweeps"`` for a
        Metropolis, event-chain or isobaric run, and for an RSA run the criterion its settings and
        statistics show to hold (``"maximum_spheres"``,
        ``"target_packing_fraction"``) or else
        ``"maximum_attempts or maximum_consecutive_rejections"``; ``""`` for a
        packing read from another program's file.
        """
        recorded = self._run_metadata.get("stopping_criterion")
        if isinstance(recorded, str) and recorded:
            return recorded
        if self._source in ("metropolis", "event_chain", "isobaric"):
            return "number_of_sweeps"
        if self._source != "rsa":
            return ""
        statistics = self.statistics
        spheres = self._run_metadata.get("maximum_spheres") or 0
        target = self._run_metadata.get("target_packing_fraction") or 0.0
        if spheres and statistics.sphere_count >= spheres:
            return "maximum_spheres"
        if target > 0 and target <= statistics.packing_fraction_simulator:
            return "target_packing_fraction"
        return "maximum_attempts or maximum_consecutive_rejections"

    def with_metadata(self, **entries: Any) -> "PackingResult":
        """The same run (same native record) with ``entries`` added to its metadata."""
        return PackingResult(binding=self._binding, source=self._source, run_metadata={**self._run_metadata, **entries})

    def save(self, path: str | os.PathLike[str]) -> None:
        """Write the run to a NumPy ``.npz`` file that :meth:`load` restores exactly.

        Every field is named: box lengths, volume and periodicity, positions,
        radii and class labels (metres, bit for bit), the number of classes,
        the fifteen statistics fields (``statistics_<name>``), the source, the
        stopping criterion and the metadata, with ``format`` and
        ``format_version``. As with ``np.savez``, ``.npz`` is appended to a
        path without it.
        """
        from ..io.records import save_packing

        save_packing(path, self)

    @classmethod
    def load(cls, path: str | os.PathLike[str]) -> "PackingResult":
        """Read a run written by :meth:`save` (any format version); ``"x"`` finds ``"x.npz"``.

        Raises
        ------
        ValueError
            Naming the file and the field, if the file is not a saved
            packing run or any field is damaged: wrong type or shape,
            non-finite or out-of-range values, statistics that contradict the
            spheres, overlapping spheres, sizes beyond what the file can hold.
        """
        from ..io.records import load_packing

        return load_packing(path)

    def to_xyz(self, path: str | os.PathLike[str], length_unit: str = "meter") -> None:
        """Write the configuration as extended XYZ, lengths in ``length_unit``.

        ``length_unit`` is a pint length unit (``"micrometer"``) or
        ``"diameter"`` (the smallest sphere's diameter is 1); the header
        states it (``length_unit``, and its size in metres as
        ``length_scale_m``). Each size class is named ``A``, ``B``, ... in the
        ``type`` column, and every sphere carries its ``radius`` and ``class``;
        the box is the ``Lattice`` and the periodicity the ``pbc`` flags.
        Text fields are quoted and escaped, so no value can break a line.
        """
        from ..io import Trajectory, write_xyz

        write_xyz(path, Trajectory.from_result(self), length_unit)

    def to_gsd(self, path: str | os.PathLike[str], length_unit: str = "meter") -> None:
        """Write the configuration as a one-frame GSD file (HOOMD schema), lengths in ``length_unit``.

        Needs the ``gsd`` package. See :func:`Morvane.io.write_gsd`.
        """
        from ..io import Trajectory, write_gsd

        write_gsd(path, Trajectory.from_result(self), length_unit)

    def __repr__(self) -> str:
        count = self.configuration.count
        return (
            f"<PackingResult source={self._source!r} spheres={count} "
            f"classes={self.number_of_classes} packing_fraction={self.packing_fraction:.6g}>"
        )
