"""Hard spheres at fixed pressure: the Python face of the isobaric engine.

Each sweep is one Metropolis sweep of single-sphere displacements in the
current box, then ``volume_moves_per_sweep`` isotropic volume moves that
propose ``ln V' = ln V + delta (2u - 1)`` and scale every length and centre.
Sampling ``ln V`` uniformly puts a factor ``dV = V d(ln V)`` into the
weight, so a move without overlap is accepted with probability
``min(1, exp(-beta P (V' - V) + (N + 1) ln(V'/V)))``; an ideal gas then has
``<V> = (N + 1) / (beta P)`` exactly. Whether a compression overlaps is
decided exactly from the closest pairs (see ``metropolis/isobaric_simulator.hpp``).
"""

from __future__ import annotations

import json
import math
import os
from typing import Any, Mapping

import numpy as np

from .._unit_registry import get_ureg
from .metropolis import _IsobaricEngine
from .packing import PackingDomain
from .results import PackingResult
from .simulator import PackingConfiguration

__all__ = ["IsobaricSimulator"]

# Displacement half-width by default, in smallest radii: about 40 % of the
# moves accepted in a fluid at packing fraction 0.45.
DEFAULT_DISPLACEMENT_IN_RADII = 0.2

_CHECKPOINT_FORMAT = "Morvane isobaric checkpoint"


def _default_log_volume_change(count: int) -> float:
    # The relative volume fluctuations of a dense fluid fall as 1/sqrt(N), but a
    # compression is capped by the closest pair, whose gap falls as 1/N: wider
    # steps are refused and narrow the walk in ln V (at packing fraction 0.45
    # and N = 108, 0.004 relaxed the volume about three times faster than 0.0185).
    return min(0.1, 0.5 / count)


class IsobaricSimulator:
    """Sample hard spheres at fixed pressure, number and temperature (NPT).

    Parameters
    ----------
    domain : PackingDomain
        Periodic starting box (cubic or rectangular); walled boxes are
        refused. It is not modified: the simulator works on its own copy, and
        the box keeps its shape as its volume changes.
    initial_configuration : PackingConfiguration
        Valid, non-overlapping configuration of any radii.
    beta_pressure : pint.Quantity
        The pressure over kT, an inverse volume such as ``0.46 / um**3``.
    maximum_displacement : pint.Quantity, optional
        Half-width of the displacement proposals along each axis; by default
        0.2 times the smallest radius.
    maximum_log_volume_change : float, optional
        Half-width ``delta`` of the proposals of ``ln V``, in (0, ln 2]; by
        default ``min(0.1, 0.5 / N)``.
    volume_moves_per_sweep : int, default 1
        Volume moves after the displacement moves of every sweep.
    random_seed : int, default 0
        0 draws a fresh seed from the operating system at every reset.
    number_of_sweeps : int, default 1000
        Sweeps of :meth:`run`.

    Notes
    -----
    Equal seeds give equal bits, a run in slices with :meth:`run_sweeps`
    equals one run, and :meth:`save_checkpoint` / :meth:`restore_checkpoint`
    continue a run in another process draw for draw. Ctrl-C stops a run
    between sweeps; the simulator is then whole and can run on.
    """

    def __init__(
        self,
        domain: PackingDomain,
        initial_configuration: PackingConfiguration,
        beta_pressure: Any,
        *,
        maximum_displacement: Any = None,
        maximum_log_volume_change: float | None = None,
        volume_moves_per_sweep: int = 1,
        random_seed: int = 0,
        number_of_sweeps: int = 1000,
    ) -> None:
        ureg = get_ureg()
        count = int(initial_configuration.count)
        if count == 0:
            raise ValueError("the isobaric ensemble needs at least one sphere.")
        self._beta_pressure_per_m3 = _positive_magnitude(beta_pressure, "beta_pressure", "1 / meter**3", "0.46 / um**3")
        radii_m = np.asarray(initial_configuration.radii.to("meter").magnitude, dtype=float)
        if maximum_displacement is None:
            maximum_displacement = DEFAULT_DISPLACEMENT_IN_RADII * float(radii_m.min()) * ureg.meter
        self._maximum_displacement_m = _positive_magnitude(
            maximum_displacement, "maximum_displacement", "meter", "0.1 um"
        )
        if maximum_log_volume_change is None:
            maximum_log_volume_change = _default_log_volume_change(count)
        delta = _plain_number(maximum_log_volume_change, "maximum_log_volume_change")
        if not (0.0 < delta <= math.log(2.0)):
            raise ValueError("maximum_log_volume_change must be positive and at most ln 2.")
        self._maximum_log_volume_change = delta
        self._volume_moves_per_sweep = _count(volume_moves_per_sweep, "volume_moves_per_sweep", lowest=1)
        self._random_seed = _count(random_seed, "random_seed", lowest=0, highest=2**64 - 1)
        self.number_of_sweeps = _count(number_of_sweeps, "number_of_sweeps", lowest=0)
        self._sphere_volume_m3 = float(np.sum(4.0 / 3.0 * math.pi * radii_m**3))
        self._engine = _IsobaricEngine(
            domain,
            initial_configuration,
            self._random_seed,
            self._maximum_displacement_m,
            self._beta_pressure_per_m3,
            self._maximum_log_volume_change,
            self._volume_moves_per_sweep,
        )

    def reset(self) -> None:
        """Back to the starting box and configuration, zero counters, an empty series and a new seed."""
        self._engine.reset()

    def run(self) -> PackingResult:
        """Run ``number_of_sweeps`` sweeps and return the state reached."""
        return self.run_sweeps(self.number_of_sweeps)

    def run_sweeps(self, number_of_sweeps: int) -> PackingResult:
        """Run this many more sweeps (0 allowed) without resetting; the result holds its own box and spheres."""
        sweeps = _count(number_of_sweeps, "number_of_sweeps", lowest=0)
        binding = self._engine.run_sweeps(sweeps)
        counters = self._engine.counters
        metadata = {
            "random_seed": self._random_seed,
            "number_of_sweeps": sweeps,
            "completed_sweeps": counters["completed_sweeps"],
            "beta_pressure_per_m3": self._beta_pressure_per_m3,
            "maximum_displacement_m": self._maximum_displacement_m,
            "maximum_log_volume_change": self._maximum_log_volume_change,
            "volume_moves_per_sweep": self._volume_moves_per_sweep,
            "volume_acceptance_rate": _rate(counters["accepted_volume_moves"], counters["attempted_volume_moves"]),
            "acceptance_rate": _rate(counters["accepted_moves"], counters["attempted_moves"]),
        }
        return PackingResult(binding=binding, source="isobaric", run_metadata=metadata)

    @property
    def beta_pressure(self) -> Any:
        """The pressure over kT (per cubic metre)."""
        return self._beta_pressure_per_m3 / get_ureg().meter**3

    @property
    def maximum_displacement(self) -> Any:
        return self._maximum_displacement_m * get_ureg().meter

    @property
    def maximum_log_volume_change(self) -> float:
        return self._maximum_log_volume_change

    @property
    def volume_moves_per_sweep(self) -> int:
        return self._volume_moves_per_sweep

    @property
    def random_seed(self) -> int:
        return self._random_seed

    @property
    def domain(self) -> PackingDomain:
        """The current box, as a new PackingDomain."""
        return PackingDomain(self._engine.box_lengths_m * get_ureg().meter, periodic=True)

    @property
    def volume_series(self) -> Any:
        """The box volume after each sweep since the reset (m^3; a copy)."""
        return self._engine.volume_series_m3 * get_ureg().meter**3

    @property
    def packing_fraction_series(self) -> np.ndarray:
        """The packing fraction after each sweep since the reset."""
        return self._sphere_volume_m3 / self._engine.volume_series_m3

    @property
    def statistics(self) -> dict[str, float | int]:
        """Counters since the reset: sweeps, displacement and volume moves, their acceptance rates, run time."""
        counters = dict(self._engine.counters)
        counters["acceptance_rate"] = _rate(counters["accepted_moves"], counters["attempted_moves"])
        counters["volume_acceptance_rate"] = _rate(
            counters["accepted_volume_moves"], counters["attempted_volume_moves"]
        )
        return counters

    def _settings(self) -> dict[str, Any]:
        return {
            "random_seed": self._random_seed,
            "beta_pressure_per_m3": self._beta_pressure_per_m3,
            "maximum_displacement_m": self._maximum_displacement_m,
            "maximum_log_volume_change": self._maximum_log_volume_change,
            "volume_moves_per_sweep": self._volume_moves_per_sweep,
            "sphere_count": int(self._engine.positions_m.shape[0]),
        }

    def save_checkpoint(self, path: str | os.PathLike[str]) -> None:
        """Write what :meth:`restore_checkpoint` needs to continue this run draw for draw (``.npz``)."""
        displacement_engine, volume_engine = self._engine.random_engine_states
        np.savez(
            path,
            format=np.str_(_CHECKPOINT_FORMAT),
            settings_json=np.str_(json.dumps(self._settings(), sort_keys=True)),
            counters_json=np.str_(json.dumps(self._engine.counters, sort_keys=True)),
            box_lengths_m=self._engine.box_lengths_m,
            positions_m=self._engine.positions_m,
            volume_series_m3=self._engine.volume_series_m3,
            displacement_engine_state=np.str_(displacement_engine),
            volume_engine_state=np.str_(volume_engine),
        )

    def restore_checkpoint(self, path: str | os.PathLike[str]) -> None:
        """Continue the run a checkpoint holds; the simulator must have the same spheres and settings.

        Raises ValueError naming what does not fit; the simulator is then unchanged.
        """
        with np.load(path, allow_pickle=False) as data:
            if "format" not in data.files or str(data["format"]) != _CHECKPOINT_FORMAT:
                raise ValueError(f"{os.fspath(path)} is not an isobaric checkpoint.")
            saved: Mapping[str, Any] = json.loads(str(data["settings_json"]))
            if saved != self._settings():
                raise ValueError(f"{os.fspath(path)} was saved by a simulator with other spheres or settings.")
            self._engine.restore(
                data["box_lengths_m"],
                data["positions_m"],
                json.loads(str(data["counters_json"])),
                data["volume_series_m3"],
                str(data["displacement_engine_state"]),
                str(data["volume_engine_state"]),
            )

    def __repr__(self) -> str:
        return f"<IsobaricSimulator beta_pressure={self._beta_pressure_per_m3:g} / m**3>"


def _rate(accepted: float, attempted: float) -> float:
    return accepted / attempted if attempted else 0.0


def _plain_number(value: Any, name: str) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float, np.integer, np.floating)):
        raise ValueError(f"{name} must be a plain number.")
    return float(value)


def _count(value: Any, name: str, *, lowest: int, highest: int = 2**63 - 1) -> int:
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise ValueError(f"{name} must be an integer.")
    if not lowest <= int(value) <= highest:
        raise ValueError(f"{name} must lie between {lowest} and {highest}.")
    return int(value)


def _positive_magnitude(quantity: Any, name: str, unit: str, example: str) -> float:
    ureg = get_ureg()
    if not isinstance(quantity, ureg.Quantity) or quantity.dimensionality != ureg.Quantity(1, unit).dimensionality:
        raise ValueError(f"{name} must be a quantity in units of {unit}, e.g. {example}.")
    values = np.asarray(quantity.to(unit).magnitude, dtype=float)
    if values.ndim != 0:
        raise ValueError(f"{name} must be a single value.")
    magnitude = float(values)
    if not (math.isfinite(magnitude) and magnitude > 0.0):
        raise ValueError(f"{name} must be finite and positive.")
    return magnitude
