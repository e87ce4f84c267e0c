"""One set of spheres in a box, at one or more moments: what every file format carries."""

from __future__ import annotations

import string
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Mapping, Sequence

import numpy as np

from .._unit_registry import get_ureg

if TYPE_CHECKING:
    from ..monte_carlo.packing import PackingDomain
    from ..monte_carlo.results import PackingResult
    from ..monte_carlo.simulator import PackingConfiguration

# The reduced unit: lengths in diameters of the smallest sphere.
DIAMETER = "diameter"


def class_names(count: int) -> tuple[str, ...]:
    """Species names of ``count`` size classes: ``A``, ``B``, ... or, beyond 26, ``C0``, ``C1``, ..."""
    if count <= len(string.ascii_uppercase):
        return tuple(string.ascii_uppercase[:count])
    return tuple(f"C{c}" for c in range(count))


@dataclass(frozen=True)
class LengthUnit:
    """The unit lengths are written in: its name and its size in metres."""

    name: str
    meters: float


def resolve_length_unit(length_unit: str, radii_m: np.ndarray) -> LengthUnit:
    """``length_unit`` (a pint length unit, or ``"diameter"``: the smallest sphere's diameter) in metres."""
    if length_unit == DIAMETER:
        if len(radii_m) == 0:
            raise ValueError("length unit 'diameter' needs at least one sphere.")
        return LengthUnit(DIAMETER, 2.0 * float(np.min(radii_m)))
    return LengthUnit(*_pint_length(length_unit))


def _pint_length(text: str) -> tuple[str, float]:
    ureg = get_ureg()
    # pint's parser answers some malformed text ('m**', '(', 'um**0') with
    # assertion, tokenizer or key errors rather than its own.
    try:
        unit = ureg.Unit(text)
        compatible = unit.is_compatible_with(ureg.meter)
        scale = float(ureg.Quantity(1.0, unit).to("meter").magnitude) if compatible else 0.0
        name = str(unit)
    except Exception:
        raise ValueError(f"unknown length unit {text!r}.") from None
    if not compatible:
        raise ValueError(f"{text!r} is not a length unit.")
    return name, scale


def to_meters(values: np.ndarray, unit: LengthUnit) -> np.ndarray:
    """Lengths in ``unit`` as metres, converted the way pint converts a user's quantity."""
    if unit.name in (DIAMETER, FILE_UNIT):
        return np.asarray(values, dtype=np.float64) * unit.meters
    ureg = get_ureg()
    return np.asarray(ureg.Quantity(np.asarray(values, dtype=np.float64), unit.name).to("meter").magnitude)


# The name of a unit a file states only by its length in metres.
FILE_UNIT = "file unit"


# As many classes as a packing record holds.
MAXIMUM_CLASSES = 1 << 16


@dataclass(frozen=True, eq=False)
class Trajectory:
    """Spheres of fixed radii and classes in a fixed box, at one or more moments (frames).

    All lengths are metres. ``metadata`` carries what the producing run
    recorded (``source``, ``run_metadata``, ``stopping_criterion``, ``steps``).
    """

    box_lengths_m: np.ndarray
    periodic: bool
    radii_m: np.ndarray
    classes_index: np.ndarray
    frames_m: np.ndarray
    names: tuple[str, ...] = ()
    metadata: Mapping[str, Any] = field(default_factory=dict)

    def __post_init__(self) -> None:
        box = np.asarray(self.box_lengths_m, dtype=np.float64)
        radii = np.asarray(self.radii_m, dtype=np.float64)
        labels = np.asarray(self.classes_index)
        frames = np.asarray(self.frames_m, dtype=np.float64)
        count = radii.shape[0] if radii.ndim == 1 else -1
        if box.shape != (3,) or not np.all(np.isfinite(box)) or not np.all(box > 0):
            raise ValueError("box lengths must be three finite positive lengths.")
        if count < 0 or not np.all(np.isfinite(radii)) or not np.all(radii > 0):
            raise ValueError("radii must be a list of finite positive lengths.")
        if labels.shape != (count,) or (count and (labels.dtype.kind not in "iu" or labels.min() < 0)):
            raise ValueError("classes_index must hold one non-negative integer label per sphere.")
        if labels.size and int(labels.max()) > np.iinfo(np.int32).max:
            raise ValueError("class labels must fit in 32 bits.")
        # Every label up to the largest names a class: a stray large label
        # would build millions of names.
        if labels.size and int(labels.max()) >= MAXIMUM_CLASSES:
            raise ValueError(f"class labels must be below {MAXIMUM_CLASSES}.")
        if frames.ndim != 3 or frames.shape[1:] != (count, 3) or frames.shape[0] < 1:
            raise ValueError("frames must have shape (frames, spheres, 3).")
        if not np.all(np.isfinite(frames)):
            raise ValueError("positions must be finite.")
        classes = int(labels.max()) + 1 if labels.size else 0
        names = tuple(self.names) or class_names(classes)
        if len(names) < classes:
            raise ValueError("every class needs a name.")
        object.__setattr__(self, "box_lengths_m", box)
        object.__setattr__(self, "radii_m", radii)
        object.__setattr__(self, "classes_index", labels.astype(np.int32))
        object.__setattr__(self, "frames_m", frames)
        object.__setattr__(self, "names", names)
        object.__setattr__(self, "metadata", dict(self.metadata))

    @classmethod
    def from_result(
        cls, result: PackingResult, frames_m: Sequence[np.ndarray] | None = None, steps: Sequence[int] | None = None
    ) -> Trajectory:
        """The run's spheres and box; its configuration, or the given frames (metres)."""
        configuration = result.configuration
        positions = np.asarray(configuration.positions.to("meter").magnitude, dtype=np.float64).reshape(-1, 3)
        frames = np.asarray(list(frames_m) if frames_m is not None else [positions], dtype=np.float64)
        metadata: dict[str, Any] = {
            "source": result.source,
            "run_metadata": dict(result.run_metadata),
            "stopping_criterion": result.stopping_criterion,
        }
        if steps is not None:
            metadata["steps"] = [int(s) for s in steps]
        return cls(
            box_lengths_m=np.asarray(result.domain.lengths.to("meter").magnitude, dtype=np.float64),
            periodic=bool(result.domain.periodic),
            radii_m=np.asarray(configuration.radii.to("meter").magnitude, dtype=np.float64),
            classes_index=np.asarray(configuration.classes_index, dtype=np.int32).reshape(-1),
            frames_m=frames.reshape(len(frames), -1, 3),
            names=class_names(result.number_of_classes),
            metadata=metadata,
        )

    @property
    def number_of_classes(self) -> int:
        return max(len(self.names), int(self.classes_index.max()) + 1 if self.classes_index.size else 0)

    def steps(self) -> list[int]:
        """The step (sweep) of each frame, or its index when none was recorded."""
        recorded = self.metadata.get("steps")
        if isinstance(recorded, list) and len(recorded) == len(self.frames_m):
            return [int(s) for s in recorded]
        return list(range(len(self.frames_m)))

    def domain(self) -> PackingDomain:
        from ..monte_carlo import PackingDomain

        ureg = get_ureg()
        return PackingDomain([float(v) * ureg.meter for v in self.box_lengths_m], periodic=self.periodic)

    def configuration(self, frame: int = -1) -> PackingConfiguration:
        from ..monte_carlo import PackingConfiguration

        ureg = get_ureg()
        return PackingConfiguration.from_arrays(
            self.frames_m[frame] * ureg.meter, self.radii_m * ureg.meter, self.classes_index
        )

    def packing(self, frame: int = -1) -> PackingResult:
        """The spheres at one frame as a ``PackingResult`` (source as recorded, else ``"file"``)."""
        from ..monte_carlo import packing
        from ..monte_carlo.results import PackingResult

        configuration = self.configuration(frame)
        radii = self.radii_m
        count = len(radii)
        domain = self.domain()
        volume = float(domain.volume.to("meter**3").magnitude)
        fraction = float(configuration.total_sphere_volume().to("meter**3").magnitude) / volume
        figures = (
            (float(radii.min()), float(radii.max()), float(radii.mean()), float(np.median(radii)), float(radii.std()))
            if count
            else (0.0,) * 5
        )
        state = (0, 0, 0, 0, count) + figures + (fraction, fraction, 0.0, 0.0, 0.0)
        statistics = packing.PackingStatistics._cpp_from_state(state)
        binding = packing.Result(domain, configuration, self.number_of_classes, statistics)
        metadata = dict(self.metadata.get("run_metadata") or {})
        criterion = self.metadata.get("stopping_criterion")
        if criterion and "stopping_criterion" not in metadata:
            metadata["stopping_criterion"] = criterion
        return PackingResult(binding=binding, source=str(self.metadata.get("source") or "file"), run_metadata=metadata)
