"""The two engines an equilibration may run, behind one face, so that its loop does not care which.

``metropolis``: single-sphere trial moves, the maximum displacement tuned during the warm-up towards
an acceptance. ``event-chain``: Newtonian event chains (rejection-free; no tuning).

The study counts its rules in sweeps (warm-up budget, production length, sample spacing), so an
event-chain sweep is made to cost about as much CPU time as a Metropolis sweep: a Metropolis sweep
is N trial moves, and a flight of a chain (a sphere moved until it hits another or the chain ends)
costs about 3.3 of them (measured when FLIGHTS_PER_SPHERE was chosen: default binary mixture, 2,000
spheres, 0.25 us a trial move and 0.85 us a flight at packing fraction 0.50, 0.45 and 1.4 us at
0.55). A sweep therefore runs chains
of CHAIN_TIME_DIAMETERS mean diameters (at the mean speed sqrt(8 / pi) of unit-variance velocities)
until about FLIGHTS_PER_SPHERE flights per sphere are expected: a chain of length l lifts about
(Z - 1) l / (2 sigma / 3) times (the argument of ``monte_carlo.chain_pressure``), Z taken from
Carnahan and Starling at the packing's fraction: 7 and 5 chains of about 85 and 145 flights for 2,000
spheres at 0.50 and 0.55. Measured over whole studies (``benchmarks/bench_study_engines.py``), a sweep
of chains cost 0.97 Metropolis sweeps at 0.50, and 0.71 and 0.97 at 0.55 (two seeds); at 0.30, where a
flight costs about 5 trial moves and a chain flies about 20 times where the estimate says 14, 1.3 to
1.8. Those figures predate a cheaper collision search: a flight now takes 0.60 us at 0.45 and 0.50 and
0.66 us at 0.55 (CPU time, the study's chains; 0.82 and 0.92 us before, measured alike), about 2.4
trial moves of 0.25 us, so a sweep of chains costs about 0.73 of what it did. FLIGHTS_PER_SPHERE is kept, as it
fixes which chains a study runs.
"""

from __future__ import annotations

import math
from typing import Any, Mapping

import numpy as np

from .._unit_registry import get_ureg
from ..analytical.equation_of_state import carnahan_starling_compressibility_factor
from ..monte_carlo import EventChainOptions, EventChainSimulator, MetropolisOptions, MetropolisSimulator
from ..monte_carlo.results import PackingResult
from .chain_checkpoint import EventChainCheckpoint
from .checkpoints import MetropolisCheckpoint

ENGINES = ("metropolis", "event-chain")
# The engine a run's records do not name (the only one before the choice existed).
DEFAULT_ENGINE = "metropolis"
# What ``engine`` may be asked: an engine, or "automatic" for the one that reaches independent
# configurations sooner at the packing's fraction (``automatic_engine``).
AUTOMATIC = "automatic"
ENGINE_CHOICES = (AUTOMATIC, *ENGINES)
# From this packing fraction up, event chains reach tau_alpha sooner in CPU time than Metropolis
# sweeps (default binary mixture, 2,000 spheres, whole studies, ``benchmarks/bench_study_engines.py``):
AUTOMATIC_CHAIN_FRACTION = 0.35

# Time of one Newtonian chain in mean diameters (over 1 m/s): of 1, 3 and 10, the fastest to
# tau_alpha in CPU time at 0.50 (1 and 10 took 20% and 8% longer).
CHAIN_TIME_DIAMETERS = 3.0
# Flights per sphere in a sweep, chosen when a flight cost about 3.3 Metropolis trial moves (now 2.4).
FLIGHTS_PER_SPHERE = 0.3
MEAN_SPEED = math.sqrt(8.0 / math.pi)


def check_engine(engine: str) -> str:
    if engine not in ENGINE_CHOICES:
        raise ValueError(f"engine must be one of {', '.join(ENGINE_CHOICES)}, not {engine!r}.")
    return engine


def automatic_engine(packing_fraction: float) -> str:
    """The engine ``"automatic"`` runs at ``packing_fraction``: event chains from
    ``AUTOMATIC_CHAIN_FRACTION`` up, Metropolis below (where a chain's flight costs five trial moves and
    the fluid relaxes in a few dozen sweeps either way)."""
    return "event-chain" if float(packing_fraction) >= AUTOMATIC_CHAIN_FRACTION else "metropolis"


def chains_per_sweep(spheres: int, packing_fraction: float) -> int:
    """Chains of a sweep whose flights cost about what a Metropolis sweep of ``spheres`` does."""
    eta = min(max(float(packing_fraction), 0.0), 0.74)
    liftings = 1.5 * MEAN_SPEED * CHAIN_TIME_DIAMETERS * (carnahan_starling_compressibility_factor(eta) - 1.0)
    return max(1, round(FLIGHTS_PER_SPHERE * spheres / (1.0 + liftings)))


class MetropolisEngine:
    """Metropolis sweeps; the warm-up scales the maximum displacement after each chunk towards
    ``target_acceptance`` (at most by 1.5 and at least by 0.5, never beyond a quarter box)."""

    name = "metropolis"
    record_file = "metropolis.json"
    checkpoint = MetropolisCheckpoint

    def __init__(self, packing: Any, seed: int, target_acceptance: float = 0.4) -> None:
        self._ureg = get_ureg()
        radii = np.asarray(packing.configuration.radii.to("meter").magnitude)
        box_lengths = np.asarray(packing.domain.lengths.to("meter").magnitude)
        self.maximum_displacement_m = 0.1 * float(radii.min())
        # A proposal longer than half the box would only wrap around.
        self._largest_m = 0.25 * float(box_lengths.min())
        self._target = target_acceptance
        self._options = MetropolisOptions()
        self._options.random_seed = int(seed)
        self._options.maximum_displacement = self.maximum_displacement_m * self._ureg.meter
        self.simulator = MetropolisSimulator(packing.domain, packing.configuration, self._options)
        self.statistics = self.simulator.statistics

    def run_sweeps(self, sweeps: int) -> PackingResult:
        return self.simulator.run_sweeps(sweeps)

    def moves(self) -> tuple[int, int]:
        """(accepted, attempted) moves so far."""
        return self.statistics.accepted_moves, self.statistics.attempted_moves

    def _set_displacement(self, displacement_m: float) -> None:
        self.maximum_displacement_m = displacement_m
        self._options.maximum_displacement = displacement_m * self._ureg.meter

    def tune(self, rate: float) -> None:
        """After a warm-up chunk whose acceptance was ``rate``."""
        scale = min(max(rate / self._target, 0.5), 1.5) if rate > 0 else 0.5
        self._set_displacement(min(self.maximum_displacement_m * scale, self._largest_m))

    def capture(self, result: Any, chunks: int, baselines: Mapping[str, int], kept: list[np.ndarray]) -> Any:
        return MetropolisCheckpoint.capture(
            self.simulator, result, chunks, self.maximum_displacement_m, baselines, kept
        )

    def restore(self, checkpoint: Any) -> None:
        checkpoint.restore(self.simulator)
        self._set_displacement(checkpoint.maximum_displacement_m)

    def record(self) -> dict[str, Any]:
        """The engine's settings for the summary beside its counters."""
        return {"maximum_displacement_m": self.maximum_displacement_m}


class EventChainEngine:
    """Newtonian event chains of ``CHAIN_TIME_DIAMETERS`` mean diameters, ``chains_per_sweep`` a sweep.

    Its analogue of an acceptance is the fraction of flights that end their chain rather than in a
    collision, one over the flights of a chain: like an acceptance it falls as the fluid gets denser.
    """

    name = "event-chain"
    record_file = "event_chain.json"
    checkpoint = EventChainCheckpoint

    def __init__(self, packing: Any, seed: int) -> None:
        ureg = get_ureg()
        configuration = packing.configuration
        radii = np.asarray(configuration.radii.to("meter").magnitude, dtype=float)
        self.chain_length_m = CHAIN_TIME_DIAMETERS * 2.0 * float(radii.mean())
        self.chains_per_sweep = chains_per_sweep(configuration.count, packing.statistics.packing_fraction_geometry)
        options = EventChainOptions()
        options.random_seed = int(seed)
        options.newtonian = True
        options.chain_length = self.chain_length_m * ureg.meter
        options.chains_per_sweep = self.chains_per_sweep
        self._options = options
        self.simulator = EventChainSimulator(packing.domain, configuration, options)
        self.statistics = self.simulator.statistics
        self.maximum_displacement_m = math.nan

    def run_sweeps(self, sweeps: int) -> PackingResult:
        return self.simulator.run_sweeps(sweeps)

    def moves(self) -> tuple[int, int]:
        """(chains ended, flights) so far."""
        return self.statistics.completed_chains, self.statistics.displacements

    def tune(self, rate: float) -> None:
        """Chains need no tuning."""

    def capture(self, result: Any, chunks: int, baselines: Mapping[str, int], kept: list[np.ndarray]) -> Any:
        return EventChainCheckpoint.capture(self.simulator, result, chunks, baselines, kept)

    def restore(self, checkpoint: Any) -> None:
        checkpoint.restore(self.simulator)

    def record(self) -> dict[str, Any]:
        return {"chain_length_m": self.chain_length_m, "chains_per_sweep": self.chains_per_sweep}


def make_engine(
    engine: str, packing: Any, seed: int, target_acceptance: float = 0.4
) -> MetropolisEngine | EventChainEngine:
    if check_engine(engine) == AUTOMATIC:
        engine = automatic_engine(packing.statistics.packing_fraction_geometry)
    if engine == "metropolis":
        return MetropolisEngine(packing, seed, target_acceptance)
    return EventChainEngine(packing, seed)


ENGINE_CLASSES: dict[str, type[MetropolisEngine] | type[EventChainEngine]] = {
    "metropolis": MetropolisEngine,
    "event-chain": EventChainEngine,
}
