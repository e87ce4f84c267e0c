"""The Python face of a finished packing run."""

from __future__ import annotations

import json
import os
from types import MappingProxyType
from typing import Any, Mapping

import numpy as np

# Format version of the files written by PackingResult.save.
_FILE_FORMAT = 1
# Chemical symbols stand in for size classes in XYZ files, because readers
# of the format expect element names in the species column.
_XYZ_SPECIES = ("H", "He", "Li", "Be", "B", "C", "N", "O", "F", "Ne", "Na", "Mg", "Al", "Si", "P", "S")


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

    def save(self, path: str | os.PathLike[str]) -> None:
        """Write the run to a NumPy ``.npz`` file that :meth:`load` restores exactly.

        Stored: box lengths, volume and periodicity, positions, radii and class
        labels (metres, bit for bit), the number of classes, all fifteen
        statistics fields, the source and the metadata.
        """
        domain = self._binding.domain
        configuration = self.configuration
        lengths = np.asarray(domain.lengths.to("meter").magnitude, dtype=np.float64)
        statistics = self._binding.statistics.__getstate__()
        np.savez(
            path,
            format_version=np.int64(_FILE_FORMAT),
            box_lengths_m=lengths,
            box_volume_m3=np.float64(domain.volume.to("meter**3").magnitude),
            periodic=np.bool_(domain.periodic),
            positions_m=np.asarray(configuration.positions.to("meter").magnitude, dtype=np.float64),
            radii_m=np.asarray(configuration.radii.to("meter").magnitude, dtype=np.float64),
            classes_index=np.asarray(configuration.classes_index, dtype=np.int32),
            number_of_classes=np.uint64(self._binding.number_of_classes),
            statistics_counts=np.asarray(statistics[:5], dtype=np.uint64),
            statistics_figures=np.asarray(statistics[5:], dtype=np.float64),
            source=np.str_(self._source),
            run_metadata_json=np.str_(json.dumps(dict(self._run_metadata))),
        )

    @classmethod
    def load(cls, path: str | os.PathLike[str]) -> "PackingResult":
        """Read a run written by :meth:`save`.

        Raises
        ------
        ValueError
            If the file is not a saved packing run.
        """
        from . import packing, simulator
        from .._unit_registry import get_ureg

        ureg = get_ureg()
        with np.load(path, allow_pickle=False) as data:
            if "format_version" not in data.files or int(data["format_version"]) != _FILE_FORMAT:
                raise ValueError(f"{os.fspath(path)} is not a saved Morvane packing run.")
            lengths = data["box_lengths_m"]
            domain = packing.PackingDomain(
                [float(length) * ureg.meter for length in lengths], periodic=bool(data["periodic"])
            )
            positions = data["positions_m"].reshape(-1, 3)
            configuration = simulator.PackingConfiguration.from_arrays(
                positions * ureg.meter, data["radii_m"] * ureg.meter, data["classes_index"]
            )
            state = tuple(int(v) for v in data["statistics_counts"]) + tuple(
                float(v) for v in data["statistics_figures"]
            )
            statistics = packing.PackingStatistics._cpp_from_state(state)
            binding = packing.Result(domain, configuration, int(data["number_of_classes"]), statistics)
            return cls(
                binding=binding,
                source=str(data["source"]),
                run_metadata=json.loads(str(data["run_metadata_json"])),
            )

    def to_xyz(self, path: str | os.PathLike[str]) -> None:
        """Write the configuration as extended XYZ (lengths in metres).

        Each size class becomes a species named by a chemical symbol (class 0
        is ``H``, class 1 ``He``, ...), and every sphere carries its
        ``radius`` and ``class`` columns; the box is the ``Lattice`` and the
        periodicity the ``pbc`` flags.
        """
        domain = self._binding.domain
        configuration = self.configuration
        lx, ly, lz = (float(v) for v in domain.lengths.to("meter").magnitude)
        positions = np.asarray(configuration.positions.to("meter").magnitude, dtype=np.float64).reshape(-1, 3)
        radii = np.asarray(configuration.radii.to("meter").magnitude, dtype=np.float64)
        labels = list(configuration.classes_index) or [0] * len(radii)
        if labels and max(labels) >= len(_XYZ_SPECIES):
            raise ValueError(f"XYZ export supports at most {len(_XYZ_SPECIES)} size classes.")
        pbc = "T T T" if domain.periodic else "F F F"
        lines = [
            str(len(radii)),
            f'Lattice="{lx!r} 0.0 0.0 0.0 {ly!r} 0.0 0.0 0.0 {lz!r}" '
            f'Properties=species:S:1:pos:R:3:radius:R:1:class:I:1 pbc="{pbc}" source={self._source}',
        ]
        for (x, y, z), radius, label in zip(positions.tolist(), radii.tolist(), labels):
            lines.append(f"{_XYZ_SPECIES[label]} {x!r} {y!r} {z!r} {radius!r} {label}")
        with open(path, "w", encoding="ascii") as stream:
            stream.write("\n".join(lines) + "\n")

    def __repr__(self) -> str:
        count = self.configuration.count
        return (
            f"<PackingResult source={self._source!r} spheres={count} "
            f"classes={self.number_of_classes} packing_fraction={self.packing_fraction:.6g}>"
        )
