"""The scientific workflow of a study, one function per stage, and ``run_study``
that chains them.

domain -> RSA packing with the domain's exact counts at a safe fraction ->
compression to the domain's volume fraction -> Metropolis equilibration (with
contact shells counted during production) -> partial g_ab(r) of the equilibrated fluid up to a few
diameters -> Percus-Yevick g_ij(r) of the same mixture -> contact values and
the equation of state beside PY and BMCSL -> files.

``morvane study``, ``morvane ensemble`` and Python callers all run
``run_study``; it writes files only when given a folder.

Every stage that runs long works in chunks and reports after each chunk
through a ``progress`` callable, so the caller can show progress and stop
cleanly between chunks; a chunked run gives exactly the result of one
uninterrupted run with the same seed.
"""

from __future__ import annotations

import csv
import json
import math
import pathlib
import time
from dataclasses import dataclass
from typing import Any, Callable, Sequence

import numpy as np

from ._unit_registry import get_ureg
from .checkpoints import MetropolisCheckpoint, RSACheckpoint

# Called after each chunk with (number of units done in this chunk, description).
Progress = Callable[[float, str], None]


def _no_progress(done: float, description: str) -> None:
    return None


# RSA grows every packing at no more than this fraction. Dealing exact counts
# means the last, often large, spheres must still find room: a 5-class
# mixture with radii 1 to 2 only just places them all at 0.30 (one species
# jams near 0.38), so RSA stops well below; compression takes the packing on
# to denser targets.
SAFE_RSA_FRACTION = 0.25

# Sweep budget of a compression; a few hundred sweeps take the RSA packing
# to 0.5 whatever the number of spheres.
COMPRESSION_SWEEPS = 20_000


class StageShortfall(RuntimeError):
    """A stage stopped short of the packing fraction it was asked for.

    ``result`` is what the stage reached (a ``PackingResult``, or None).
    """

    def __init__(self, stage: str, reached: float, target: float, result: Any, detail: str = "") -> None:
        message = f"{stage} stopped at packing fraction {reached:.4f}, short of {target:.4f}"
        super().__init__(message + (f" ({detail})" if detail else "") + ".")
        self.stage = stage
        self.reached = float(reached)
        self.target = float(target)
        self.result = result


class StudyProgress:
    """Where the stages of ``run_study`` report; this one shows nothing.

    ``open`` announces a stage and the amount of work it plans (a
    ``fraction`` stage: the packing fraction it aims at, starting from
    ``initial``), a call reports the work done by one chunk, ``close`` ends
    the stages announced so far.
    """

    def open(self, name: str, total: float, unit: str, *, fraction: bool = False, initial: float = 0.0) -> None:
        return None

    def __call__(self, done: float, name: str) -> None:
        return None

    def close(self) -> None:
        return None


@dataclass
class StudyParameters:
    """The mixture of a study; lengths in ``length_unit``."""

    radii: Sequence[float] = (1.0, 1.4)
    number_fractions: Sequence[float] = (0.5, 0.5)
    volume_fraction: float = 0.3
    spheres: int = 3000
    length_unit: str = "micrometer"


@dataclass
class StudySettings:
    """How long a study runs and how finely it measures."""

    # None: default_warmup_sweeps of the packing fraction.
    warmup_sweeps: int | None = None
    # None: default_production_sweeps of the packing's sphere count.
    production_sweeps: int | None = None
    # Sweep budget of the compression to the volume fraction.
    compression_sweeps: int = COMPRESSION_SWEEPS
    snapshots: int = 50
    # g(r) bins and range: None takes default_gr_range (bins of 1/50 of the
    # smallest diameter up to 6 largest diameters or half the box side).
    bins: int | None = None
    r_max_m: float | None = None
    # Threads for g(r) and S(k); None uses every core. Results do not depend on it.
    threads: int | None = None
    # S(k) and I(q): configurations averaged (evenly spaced among the
    # snapshots; 0 skips the stage), the largest wavenumber in units of one
    # over the number-mean diameter, wave vectors per shell (0: all) and the
    # contrast of every class, 1/m^2 (1e14 is 1e-6 / Å^2). S(k) uses
    # ``threads`` too.
    structure_factor_configurations: int = 10
    k_max_diameters: float = 20.0
    vectors_per_shell: int = 0
    contrast_per_m2: float = 1e14


# --------------------------------------------------------------------------
# Domain
# --------------------------------------------------------------------------


def cube_side_for(
    radii: Sequence[float], number_fractions: Sequence[float], volume_fraction: float, spheres: int
) -> float:
    """Side of the cube that holds about ``spheres`` spheres of the mixture."""
    fractions = np.asarray(number_fractions, dtype=float)
    fractions = fractions / fractions.sum()
    mean_volume = float(np.sum(fractions * (4.0 / 3.0) * math.pi * np.asarray(radii, dtype=float) ** 3))
    return (spheres * mean_volume / volume_fraction) ** (1.0 / 3.0)


def make_domain(parameters: StudyParameters) -> Any:
    """The polydisperse cubic domain of the study."""
    from .analytical import PercusYevickDomain

    ureg = get_ureg()
    unit = ureg(parameters.length_unit).units
    side = cube_side_for(parameters.radii, parameters.number_fractions, parameters.volume_fraction, parameters.spheres)
    return PercusYevickDomain(
        side * unit,
        np.asarray(parameters.radii, dtype=float) * unit,
        parameters.volume_fraction,
        np.asarray(parameters.number_fractions, dtype=float),
    )


def domain_record(domain: Any) -> dict[str, Any]:
    """What the later stages need of a domain, in SI units, for ``domain.json``."""
    return {
        "size_m": float(domain.size.to("meter").magnitude),
        "radii_m": [float(r) for r in domain.radii.to("meter").magnitude],
        "number_fractions": [float(f) for f in domain.number_fractions],
        "volume_fraction": float(domain.volume_fraction),
        "number_of_particles_total": int(domain.number_of_particles_total),
        "number_of_particles_per_radius": [int(c) for c in domain.number_of_particles_per_radius],
    }


def domain_from_record(record: dict[str, Any]) -> Any:
    from .analytical import PercusYevickDomain

    ureg = get_ureg()
    return PercusYevickDomain(
        record["size_m"] * ureg.meter,
        np.asarray(record["radii_m"], dtype=float) * ureg.meter,
        float(record["volume_fraction"]),
        np.asarray(record["number_fractions"], dtype=float),
    )


# --------------------------------------------------------------------------
# RSA
# --------------------------------------------------------------------------


def rsa_stopping_criterion(statistics: Any, options: Any) -> str:
    """The RSA stopping criterion other than the attempt limit that holds ("" when none), in the engine's order."""
    if options.maximum_spheres and statistics.sphere_count >= options.maximum_spheres:
        return "maximum_spheres"
    if options.target_packing_fraction > 0 and options.target_packing_fraction <= statistics.packing_fraction_simulator:
        return "target_packing_fraction"
    if options.maximum_consecutive_rejections and (
        statistics.consecutive_rejections >= options.maximum_consecutive_rejections
    ):
        return "maximum_consecutive_rejections"
    return ""


def rsa_finished(statistics: Any, options: Any) -> bool:
    """Whether one of the RSA stopping criteria other than the attempt limit holds."""
    return bool(rsa_stopping_criterion(statistics, options))


def rsa_box_side(domain: Any, rsa_fraction: float = SAFE_RSA_FRACTION) -> float:
    """Side (metres) of the cube that holds the domain's counts at the RSA fraction.

    The fraction is the lower of the domain's volume fraction and ``rsa_fraction``.
    """
    radii = np.asarray(domain.radii.to("meter").magnitude, dtype=float)
    counts = np.asarray(domain.number_of_particles_per_radius, dtype=float)
    total_volume = float(np.sum(counts * (4.0 / 3.0) * math.pi * radii**3))
    fraction = min(float(domain.volume_fraction), rsa_fraction)
    return (total_volume / fraction) ** (1.0 / 3.0)


def grow_packing(
    domain: Any,
    seed: int,
    chunk_attempts: int = 500,
    progress: Progress = _no_progress,
    maximum_chunks: int = 1_000_000,
    on_chunk: Callable[[RSACheckpoint], None] | None = None,
    resume: RSACheckpoint | None = None,
    rsa_fraction: float = SAFE_RSA_FRACTION,
) -> Any:
    """Grow a periodic RSA packing that holds exactly the domain's counts per class.

    The box is the cube of :func:`rsa_box_side`: the packing fraction is the
    lower of the domain's and ``rsa_fraction``, and :func:`compress_packing`
    takes the packing on to a denser target. The radii are dealt in a seeded
    random order (``sampler_from_domain(domain, exact=True)``).

    The run proceeds in slices of ``chunk_attempts`` radii; as the RSA engine
    continues its packing and its random sequence from one ``run`` to the
    next, the slices give exactly the packing of one uninterrupted run.
    ``progress`` receives the growth of the packing fraction after each slice,
    ``on_chunk`` a checkpoint of the run so far, from which ``resume``
    continues it (in this or another process) to the same packing. The
    result's metadata records the ``stopping_criterion`` that ended the run
    and the number of ``chunks``.

    Raises
    ------
    StageShortfall
        If the packing jams before every sphere is placed.
    """
    from .monte_carlo import PackingDomain, RSAOptions, RSASimulator, sampler_from_domain

    ureg = get_ureg()
    box = PackingDomain(rsa_box_side(domain, rsa_fraction) * ureg.meter, periodic=True)
    options = RSAOptions()
    options.random_seed = int(seed)
    options.maximum_spheres = int(domain.number_of_particles_total)
    options.maximum_attempts = int(chunk_attempts)
    sampler = sampler_from_domain(domain, exact=True)
    simulator = RSASimulator(box, sampler, options)
    chunks = 0
    reached = 0.0
    if resume is not None:
        resume.restore(simulator)
        # A chunk ends with every radius it drew placed, so the deck still
        # holds exactly the radii the saved packing lacks.
        placed = np.bincount(
            np.asarray(resume.packing.configuration.classes_index, dtype=np.int64), minlength=len(sampler.counts)
        )
        sampler.deal_from([int(count) - int(done) for count, done in zip(sampler.counts, placed)])
        chunks = resume.chunks
        reached = resume.packing.statistics.packing_fraction_simulator
        progress(reached, "rsa")
    result = None
    criterion = "maximum_attempts"
    while chunks < maximum_chunks:
        result = simulator.run()
        chunks += 1
        statistics = result.statistics
        if on_chunk is not None:
            on_chunk(RSACheckpoint.capture(simulator, result, chunks))
        progress(statistics.packing_fraction_simulator - reached, "rsa")
        reached = statistics.packing_fraction_simulator
        held = rsa_stopping_criterion(statistics, options)
        if held:
            criterion = held
            break
    if result is None:
        options.maximum_attempts = 0
        result = simulator.run()
    if result.configuration.count < options.maximum_spheres:
        raise StageShortfall(
            "rsa",
            reached,
            min(float(domain.volume_fraction), rsa_fraction),
            result,
            f"{result.configuration.count} of {options.maximum_spheres} spheres placed",
        )
    return result.with_metadata(stopping_criterion=criterion, chunks=chunks)


# --------------------------------------------------------------------------
# Compression
# --------------------------------------------------------------------------


def compress_packing(
    packing: Any,
    target: float,
    seed: int,
    chunk_sweeps: int = 100,
    maximum_sweeps: int = COMPRESSION_SWEEPS,
    progress: Progress = _no_progress,
    on_chunk: Callable[[Any], None] | None = None,
) -> Any:
    """Compress a packing to the packing fraction ``target`` (or expand it to a lower one).

    Metropolis sweeps alternate with isotropic shrinks of the box
    (``MetropolisCompressor``); the last step lands on the target. The run
    proceeds in slices of ``chunk_sweeps`` sweeps, which give exactly the
    result of one uninterrupted compression. ``progress`` receives the growth
    of the packing fraction after each slice, ``on_chunk`` the packing so far.

    Raises
    ------
    StageShortfall
        If ``maximum_sweeps`` sweeps do not reach the target; its ``result``
        is the packing reached.
    """
    from .monte_carlo import CompressionError, CompressionOptions, MetropolisCompressor

    ureg = get_ureg()
    radii = np.asarray(packing.configuration.radii.to("meter").magnitude)
    options = CompressionOptions()
    options.random_seed = int(seed)
    options.target_packing_fraction = float(target)
    options.maximum_sweeps = int(maximum_sweeps)
    options.maximum_displacement = 0.1 * float(radii.min()) * ureg.meter
    compressor = MetropolisCompressor(packing.domain, packing.configuration, options)
    reached = compressor.packing_fraction
    while True:
        try:
            result = compressor.run_sweeps(max(1, chunk_sweeps))
        except CompressionError as error:
            if on_chunk is not None:
                on_chunk(error.result)
            raise StageShortfall(
                "compression", error.packing_fraction, target, error.result, f"budget of {maximum_sweeps} sweeps spent"
            ) from None
        if on_chunk is not None:
            on_chunk(result)
        progress(compressor.packing_fraction - reached, "compression")
        reached = compressor.packing_fraction
        if compressor.target_reached:
            return result

# --------------------------------------------------------------------------
# Metropolis
# --------------------------------------------------------------------------


@dataclass
class Equilibration:
    """What the Metropolis stage produced."""

    result: Any
    snapshots: list[np.ndarray]
    maximum_displacement_m: float
    warmup_acceptance: float
    production_acceptance: float
    production_sweeps: int
    # Contact-shell counts sampled during production (ContactShellSamples), if asked for.
    contact_samples: Any = None
    warmup_sweeps: int = 0


def _chunk_sizes(total: int, chunk: int) -> list[int]:
    sizes = [chunk] * (total // chunk)
    if total % chunk:
        sizes.append(total % chunk)
    return sizes


def equilibrate(
    packing: Any,
    seed: int,
    warmup_sweeps: int = 300,
    warmup_chunk_sweeps: int = 10,
    target_acceptance: float = 0.4,
    production_sweeps: int = 2000,
    snapshots: int = 20,
    progress: Progress = _no_progress,
    on_chunk: Callable[[MetropolisCheckpoint], None] | None = None,
    samples_per_snapshot: int = 1,
    on_sample: Callable[[Any], None] | None = None,
    resume: MetropolisCheckpoint | None = None,
) -> Equilibration:
    """Equilibrate an RSA packing by Metropolis sweeps.

    A warm-up in chunks of ``warmup_chunk_sweeps`` sweeps scales the maximum
    displacement after each chunk towards ``target_acceptance``; production
    then runs ``production_sweeps`` sweeps in ``snapshots`` equal slices and
    keeps the positions (metres) after each slice. Each slice runs in
    ``samples_per_snapshot`` parts, and ``on_sample`` receives the run after
    every part: cheap measurements (contact shells) can sample more often
    than whole configurations are kept. ``on_chunk`` receives a checkpoint
    after every chunk of either phase (a warm-up chunk or a production
    slice), from which ``resume`` continues the equilibration (in this or
    another process) to the same result.
    """
    from .monte_carlo import MetropolisOptions, MetropolisSimulator

    ureg = get_ureg()
    configuration = packing.configuration
    radii = np.asarray(configuration.radii.to("meter").magnitude)
    box_lengths = np.asarray(packing.domain.lengths.to("meter").magnitude)
    displacement = 0.1 * float(radii.min())
    # A proposal longer than half the box would only wrap around.
    largest_displacement = 0.25 * float(box_lengths.min())
    options = MetropolisOptions()
    options.random_seed = int(seed)
    options.maximum_displacement = displacement * ureg.meter
    simulator = MetropolisSimulator(packing.domain, configuration, options)
    statistics = simulator.statistics

    def acceptance_since(accepted: int, attempted: int) -> float:
        tried = statistics.attempted_moves - attempted
        return (statistics.accepted_moves - accepted) / tried if tried else 0.0

    warmup = _chunk_sizes(warmup_sweeps, max(1, warmup_chunk_sweeps))
    production = _chunk_sizes(production_sweeps, max(1, production_sweeps // max(1, snapshots)))
    baselines = {"warmup_accepted": statistics.accepted_moves, "warmup_attempted": statistics.attempted_moves}
    kept: list[np.ndarray] = []
    done = 0
    if resume is not None:
        resume.restore(simulator)
        done = resume.chunks
        displacement = resume.maximum_displacement_m
        options.maximum_displacement = displacement * ureg.meter
        baselines = dict(resume.baselines)
        kept = list(resume.snapshots_m)
        progress(sum(warmup[:done]), "warm-up")
        progress(sum(production[: max(0, done - len(warmup))]), "production")
    result = None
    for index, sweeps in enumerate(warmup + production):
        if index < done:
            continue
        if index == len(warmup):
            baselines["production_accepted"] = statistics.accepted_moves
            baselines["production_attempted"] = statistics.attempted_moves
        accepted, attempted = statistics.accepted_moves, statistics.attempted_moves
        if index < len(warmup):
            result = simulator.run_sweeps(sweeps)
            rate = acceptance_since(accepted, attempted)
            scale = min(max(rate / target_acceptance, 0.5), 1.5) if rate > 0 else 0.5
            displacement = min(displacement * scale, largest_displacement)
            options.maximum_displacement = displacement * ureg.meter
        else:
            # Sweeps continue exactly from one call to the next, so the parts
            # leave the slice's end state unchanged.
            for part in _chunk_sizes(sweeps, max(1, sweeps // max(1, samples_per_snapshot))):
                result = simulator.run_sweeps(part)
                if on_sample is not None:
                    on_sample(result)
            kept.append(np.asarray(result.configuration.positions.to("meter").magnitude))
        if on_chunk is not None:
            on_chunk(MetropolisCheckpoint.capture(simulator, result, index + 1, displacement, baselines, kept))
        progress(sweeps, "warm-up" if index < len(warmup) else "production")
    # Without production chunks the production starts (and ends) here.
    baselines.setdefault("production_accepted", statistics.accepted_moves)
    baselines.setdefault("production_attempted", statistics.attempted_moves)
    if result is None or production_sweeps == 0:
        result = simulator.run_sweeps(0)
    warmup_end = (baselines["production_accepted"], baselines["production_attempted"]) if warmup else None
    return Equilibration(
        result=result,
        snapshots=kept,
        maximum_displacement_m=displacement,
        warmup_acceptance=_rate(baselines["warmup_accepted"], baselines["warmup_attempted"], warmup_end),
        production_acceptance=acceptance_since(baselines["production_accepted"], baselines["production_attempted"]),
        production_sweeps=sum(production),
        warmup_sweeps=sum(warmup),
    )


def _rate(accepted: int, attempted: int, end: tuple[int, int] | None) -> float:
    """Acceptance between a start and an end count of (accepted, attempted) moves."""
    if end is None:
        return 0.0
    tried = end[1] - attempted
    return (end[0] - accepted) / tried if tried else 0.0


# --------------------------------------------------------------------------
# Pair correlations
# --------------------------------------------------------------------------


def default_gr_range(box_lengths_m: Sequence[float], class_radii_m: Sequence[float]) -> tuple[float, int]:
    """The study's g(r) range and bins: (r_max in metres, number of bins).

    The range reaches 6 largest diameters, beyond which g of a hard-sphere
    fluid is flat to within the noise up to volume fractions near freezing,
    in bins of exactly 1/50 of the smallest diameter; when half the shortest
    box length is shorter, the range is that half, in bins of about 1/50 of
    the smallest diameter.
    """
    radii = np.asarray(class_radii_m, dtype=float)
    radii = radii[np.isfinite(radii)]
    width = 2.0 * float(radii.min()) / 50.0
    half_box = 0.5 * float(np.min(box_lengths_m))
    reach = 6.0 * 2.0 * float(radii.max())
    if reach < half_box:
        # Whole bins; the slack keeps a quotient like 419.99999999999994 at 420.
        bins = max(1, int(reach / width * (1.0 + 1e-12)))
        return bins * width, bins
    return half_box, max(1, round(half_box / width))


@dataclass
class PairCorrelation:
    """g_ab(r) averaged over configurations, with errors from blocks of them."""

    centers_m: np.ndarray
    g: np.ndarray
    # Standard error of g from the block means (NaN with fewer than two blocks).
    error: np.ndarray
    # Mean g of each contiguous block of configurations, shape (blocks, classes, classes, bins).
    block_means: np.ndarray

    def error_of(self, combine: Callable[[np.ndarray], np.ndarray]) -> np.ndarray:
        """Block error of a quantity made linearly from g (``combine`` of a g array)."""
        blocks = len(self.block_means)
        if blocks < 2:
            return np.full(np.shape(combine(self.g)), np.nan)
        values = np.asarray([combine(mean) for mean in self.block_means])
        return values.std(axis=0, ddof=1) / np.sqrt(blocks)


def average_pair_correlation(
    box: Any,
    radii_m: np.ndarray,
    classes_index: Sequence[int],
    snapshots: Sequence[np.ndarray],
    bins: int,
    progress: Progress = _no_progress,
    r_max_m: float | None = None,
    threads: int | None = None,
    blocks: int = 10,
    resume: Sequence[np.ndarray] = (),
    on_configuration: Callable[[list[np.ndarray]], None] | None = None,
) -> PairCorrelation:
    """Partial g_ab(r) averaged over configurations, every pair of each counted.

    Without ``r_max_m`` the range is half the shortest box length (all
    pairs); with it, pairs closer than ``r_max_m`` are found through a cell
    list on ``threads`` threads (None: every core). Returns the bin centres
    (metres), the mean g of shape (classes, classes, bins), its standard error
    and the means of ``blocks`` contiguous blocks of configurations.
    ``on_configuration`` receives the g of every configuration done so far;
    ``resume`` = such a list continues the average to exactly the
    uninterrupted one.
    """
    from .monte_carlo import PackingConfiguration

    ureg = get_ureg()
    each = list(resume)
    centers = None
    for index, positions in enumerate(snapshots):
        # A resumed list holds the first configurations; the last one is
        # measured again for the bin centres should nothing be left to do.
        if index < len(resume) and index != len(snapshots) - 1:
            continue
        configuration = PackingConfiguration.from_arrays(
            np.asarray(positions) * ureg.meter, np.asarray(radii_m) * ureg.meter, np.asarray(classes_index)
        )
        if r_max_m is None:
            centers, g = configuration.compute_partial_pair_correlation_function(box, bins, maximum_pairs=0)
        else:
            centers, g = configuration.compute_partial_pair_correlation_function_within(
                box, bins, r_max_m * ureg.meter, threads=threads
            )
        if index < len(resume):
            continue
        each.append(g)
        if on_configuration is not None:
            on_configuration(each)
        progress(1, "g(r)")
    if not each:
        raise ValueError("no configuration to average.")
    stacked = np.asarray(each)
    used = min(blocks, len(each))
    bounds = np.linspace(0, len(each), used + 1).round().astype(int)
    block_means = np.asarray([stacked[start:stop].mean(axis=0) for start, stop in zip(bounds[:-1], bounds[1:])])
    result = PairCorrelation(centers, stacked.mean(axis=0), np.empty(0), block_means)
    result.error = result.error_of(lambda g: g)
    return result


def total_pair_correlation(g: np.ndarray, counts: Sequence[int]) -> np.ndarray:
    """The number-weighted total g(r) = sum_ab x_a x_b g_ab(r) / sum_ab x_a x_b over present classes."""
    fractions = np.asarray(counts, dtype=float)
    fractions = fractions / fractions.sum()
    weights = np.outer(fractions, fractions)
    return np.tensordot(weights, g, axes=([0, 1], [0, 1])) / weights.sum()


def default_warmup_sweeps(packing_fraction: float) -> int:
    """Warm-up sweeps of the study: 300 up to packing fraction 0.45, then ten
    times more for every further 0.065 (about 1,760 at 0.50 and 10,400 at
    0.55), at most 100,000. A compressed packing is no equilibrium state, and
    a dense fluid relaxes ever more slowly: at 0.55, 300 sweeps leave the
    contact values about 10% high and 2,000 about 5%."""
    excess = max(0.0, float(packing_fraction) - 0.45)
    return int(min(100_000, round(300 * 10 ** (excess / 0.065))))


def default_production_sweeps(spheres: int) -> int:
    """Production sweeps of the study: 5000 up to 3000 spheres, then the
    same number of moves (at least 500 sweeps), since each configuration of a
    larger box holds proportionally more pairs."""
    if spheres <= 3000:
        return 5000
    return max(500, int(round(5000 * 3000 / spheres)))


def class_radii(radii_m: np.ndarray, classes_index: Sequence[int], classes: int) -> np.ndarray:
    """The radius of each class (the first sphere of the class; NaN for an empty class)."""
    labels = np.asarray(classes_index)
    out = np.full(classes, np.nan)
    for c in range(classes):
        members = np.flatnonzero(labels == c)
        if members.size:
            out[c] = radii_m[members[0]]
    return out


def percus_yevick(
    radii_m: np.ndarray, densities_per_m3: np.ndarray, distances_m: np.ndarray, radial_resolution_m: float | None = None
) -> np.ndarray:
    """PY g_ij on the given distances (automatic wavenumber grid; a finer
    ``radial_resolution_m`` than the default narrows the ringing at contact)."""
    from .analytical import PercusYevickSolver

    ureg = get_ureg()
    solver = PercusYevickSolver(
        np.asarray(densities_per_m3, dtype=float) / ureg.meter**3,
        np.asarray(radii_m, dtype=float) * ureg.meter,
        radial_resolution=None if radial_resolution_m is None else radial_resolution_m * ureg.meter,
    )
    return solver.compute(np.asarray(distances_m, dtype=float) * ureg.meter).g


def percus_yevick_contact_values(radii_m: np.ndarray, densities_per_m3: np.ndarray) -> np.ndarray:
    """Contact values g_ij(R_i + R_j+) of the PY solution in closed form (SI arrays)."""
    from .analytical.equation_of_state import percus_yevick_contact_values as closed_form

    ureg = get_ureg()
    return closed_form(np.asarray(radii_m, dtype=float) * ureg.meter, np.asarray(densities_per_m3) / ureg.meter**3)


def equation_of_state_theory(radii_m: np.ndarray, densities_per_m3: np.ndarray) -> dict[str, Any]:
    """Closed-form contact values and Z of the mixture: PY (both routes) and BMCSL."""
    from .analytical import equation_of_state as eos

    ureg = get_ureg()
    radii = np.asarray(radii_m, dtype=float) * ureg.meter
    densities = np.asarray(densities_per_m3, dtype=float) / ureg.meter**3
    return {
        "contact_percus_yevick": eos.percus_yevick_contact_values(radii, densities),
        "contact_bmcsl": eos.bmcsl_contact_values(radii, densities),
        "z_percus_yevick_virial": eos.percus_yevick_compressibility_factor(radii, densities, "virial"),
        "z_percus_yevick_compressibility": eos.percus_yevick_compressibility_factor(
            radii, densities, "compressibility"
        ),
        "z_bmcsl": eos.bmcsl_compressibility_factor(radii, densities),
    }


def species_pairs(classes: int) -> list[tuple[int, int]]:
    return [(a, b) for a in range(classes) for b in range(a, classes)]


def write_gr_csv(path: pathlib.Path, centers: np.ndarray, g: np.ndarray) -> None:
    pairs = species_pairs(g.shape[0])
    with open(path, "w", newline="", encoding="ascii") as stream:
        writer = csv.writer(stream)
        writer.writerow(["r_m"] + [f"g_{a}_{b}" for a, b in pairs])
        for k, r in enumerate(centers):
            writer.writerow([repr(float(r))] + [repr(float(g[a, b, k])) for a, b in pairs])


def read_gr_csv(path: pathlib.Path) -> tuple[np.ndarray, np.ndarray]:
    with open(path, newline="", encoding="ascii") as stream:
        rows = list(csv.reader(stream))
    header, body = rows[0], np.array(rows[1:], dtype=float)
    pairs = [tuple(int(index) for index in name.split("_")[1:]) for name in header[1:]]
    classes = max(max(p) for p in pairs) + 1
    g = np.zeros((classes, classes, body.shape[0]))
    for column, (a, b) in enumerate(pairs, start=1):
        g[a, b] = g[b, a] = body[:, column]
    return body[:, 0], g


def write_json(path: pathlib.Path, payload: dict[str, Any]) -> None:
    path.write_text(json.dumps(payload, indent=2) + "\n", encoding="utf-8")


def _title(name: str, radii, length_unit: str, scale: float, packing_fraction, spheres) -> str:
    parts = [name]
    if radii is not None:
        parts.append(f"R = {radii[0] / scale:.4g} and {radii[1] / scale:.4g} {length_unit}")
    if packing_fraction is not None:
        parts.append(f"phi = {packing_fraction:.4f}")
    if spheres is not None:
        parts.append(f"N = {spheres}")
    return ", ".join(parts)


def _plot_g(path, ylabel, title, r_sim, g_sim, g_error, r_py, g_py, length_unit, scale, contact, points) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    figure, axes = plt.subplots(figsize=(6.0, 4.0), dpi=120)
    r_sim = np.asarray(r_sim) / scale
    axes.plot(np.asarray(r_py) / scale, g_py, "-", color="tab:blue", label="Percus-Yevick")
    if g_error is not None and np.all(np.isfinite(g_error)):
        axes.fill_between(
            r_sim, g_sim - g_error, g_sim + g_error, color="tab:red", alpha=0.25, lw=0, label="block error"
        )
    style = {"marker": "o", "ms": 2.5, "ls": "none"} if points else {"lw": 1.0}
    axes.plot(r_sim, g_sim, color="tab:red", label="Metropolis (averaged)", **style)
    axes.axhline(1.0, color="0.6", lw=0.8)
    axes.set_xlabel(f"r ({length_unit})")
    axes.set_ylabel(ylabel)
    axes.set_title(title, fontsize=10)
    axes.set_ylim(bottom=0.0)
    # The structure lies within a few contact distances; beyond, g is flat at 1.
    axes.set_xlim(0.0, min(float(np.max(r_sim)), 5.0 * contact / scale))
    axes.legend()
    figure.tight_layout()
    figure.savefig(path)
    plt.close(figure)


def plot_pair(
    path: pathlib.Path,
    a: int,
    b: int,
    r_sim,
    g_sim,
    r_py,
    g_py,
    length_unit: str,
    scale: float,
    contact: float,
    *,
    g_error=None,
    radii: tuple[float, float] | None = None,
    packing_fraction: float | None = None,
    spheres: int | None = None,
) -> None:
    """One figure: simulation points with their block error band and the PY curve for the pair (a, b)."""
    title = _title(f"g_{a}{b}", radii, length_unit, scale, packing_fraction, spheres)
    _plot_g(path, f"g_{a}{b}(r)", title, r_sim, g_sim, g_error, r_py, g_py, length_unit, scale, contact, True)


def plot_total(
    path: pathlib.Path,
    r_sim,
    g_sim,
    r_py,
    g_py,
    length_unit: str,
    scale: float,
    contact: float,
    *,
    g_error=None,
    packing_fraction: float | None = None,
    spheres: int | None = None,
) -> None:
    """The number-weighted total g(r) of all classes, simulation and PY."""
    title = _title("total g(r)", None, length_unit, scale, packing_fraction, spheres)
    _plot_g(path, "g(r), number-weighted", title, r_sim, g_sim, g_error, r_py, g_py, length_unit, scale, contact, False)


# --------------------------------------------------------------------------
# Stages with their files (written only when given a folder)
# --------------------------------------------------------------------------


def write_domain(domain: Any, parameters: StudyParameters, out: pathlib.Path) -> None:
    record = domain_record(domain)
    record["length_unit"] = parameters.length_unit
    write_json(out / "domain.json", record)
    (out / "domain.txt").write_text(domain.bins_table(), encoding="utf-8")


@dataclass
class StudyFiles:
    """How the stages write their files and continue interrupted runs.

    ``length_unit``: lengths in the XYZ and GSD files and on the figures' axes
    (a pint unit, or ``"diameter"`` for the smallest sphere's diameter);
    ``trajectory_format``: ``"gsd"`` (``trajectory.gsd``, needs the ``gsd``
    package), ``"xyz"`` (multi-frame ``trajectory.xyz``) or ``"npz"`` (only
    ``trajectory.npz``, which is always written); ``resume``: continue from
    the checkpoints of an interrupted run and keep the results of stages
    already done.
    """

    length_unit: str = "meter"
    trajectory_format: str = "npz"
    resume: bool = False


def run_rsa(
    domain: Any,
    seed: int,
    out: pathlib.Path | None = None,
    progress: StudyProgress | None = None,
    files: StudyFiles | None = None,
) -> Any:
    """The RSA packing of the domain's exact counts (:func:`grow_packing`);
    ``rsa.npz`` and ``rsa.xyz`` in ``out``, or the checkpoint ``rsa.partial.npz``
    when interrupted between chunks or short of room for every sphere."""
    from .checkpoints import RSA_PARTIAL, rsa_resume_point

    progress = progress or StudyProgress()
    files = files or StudyFiles()
    settings = {"seed": seed, "domain": domain_record(domain)}
    resume = None
    if out is not None and files.resume:
        resume, done = rsa_resume_point(out, settings)
        if done is not None:
            return done
    latest: list[RSACheckpoint] = []
    progress.open("rsa", min(float(domain.volume_fraction), SAFE_RSA_FRACTION), "phi", fraction=True)
    try:
        packing = grow_packing(
            domain, seed, progress=progress, on_chunk=lambda c: latest.__setitem__(slice(None), [c]), resume=resume
        )
    except (KeyboardInterrupt, StageShortfall):
        if latest and out is not None:
            latest[-1].save(out / RSA_PARTIAL, settings)
        raise
    finally:
        progress.close()
    if out is not None:
        # A compression of an earlier RSA packing is stale now.
        (out / "compressed.npz").unlink(missing_ok=True)
        packing.save(out / "rsa.npz")
        packing.to_xyz(out / "rsa.xyz", files.length_unit)
        # What an earlier interrupted run saved is superseded now.
        (out / RSA_PARTIAL).unlink(missing_ok=True)
    return packing


def run_compression(
    packing: Any,
    target: float,
    seed: int,
    maximum_sweeps: int = COMPRESSION_SWEEPS,
    out: pathlib.Path | None = None,
    progress: StudyProgress | None = None,
    files: StudyFiles | None = None,
) -> Any:
    """The packing compressed to ``target`` (:func:`compress_packing`);
    ``compressed.npz`` and ``compressed.xyz`` in ``out``, or
    ``compressed.partial.npz`` when interrupted between chunks or out of
    sweeps."""
    progress = progress or StudyProgress()
    files = files or StudyFiles()
    latest: list[Any] = []
    progress.open("compression", target, "phi", fraction=True, initial=packing.packing_fraction)
    try:
        compressed = compress_packing(
            packing, target, seed, maximum_sweeps=maximum_sweeps, progress=progress, on_chunk=latest.append
        )
    except (KeyboardInterrupt, StageShortfall):
        if latest and out is not None:
            latest[-1].save(out / "compressed.partial.npz")
        raise
    finally:
        progress.close()
    if out is not None:
        compressed.save(out / "compressed.npz")
        compressed.to_xyz(out / "compressed.xyz", files.length_unit)
        (out / "compressed.partial.npz").unlink(missing_ok=True)
    return compressed


def run_equilibration(
    packing: Any,
    seed: int,
    warmup_sweeps: int | None,
    production_sweeps: int | None,
    snapshots: int,
    out: pathlib.Path | None = None,
    progress: StudyProgress | None = None,
    files: StudyFiles | None = None,
) -> Equilibration:
    """Metropolis equilibration of the packing, with contact shells counted
    about every 10 production sweeps (``contact_samples`` of the result).
    ``warmup_sweeps`` None takes ``default_warmup_sweeps`` of the packing
    fraction, ``production_sweeps`` None ``default_production_sweeps``. In
    ``out``: ``equilibrated.npz``, ``equilibrated.xyz``, ``trajectory.npz``
    (and ``trajectory.gsd`` or ``.xyz``), ``contact_shells.npz`` and
    ``metropolis.json``, or the checkpoint ``equilibrated.partial.npz`` (with
    ``contact_shells.partial.npz``) when interrupted between chunks.
    """
    from .checkpoints import (
        CONTACT_SHELLS_PARTIAL,
        EQUILIBRATION_PARTIAL,
        equilibration_resume_point,
        equilibration_settings,
        load_contact_samples,
    )
    from .monte_carlo import ContactShellSamples

    progress = progress or StudyProgress()
    files = files or StudyFiles()
    if warmup_sweeps is None:
        warmup_sweeps = default_warmup_sweeps(packing.statistics.packing_fraction_geometry)
    if production_sweeps is None:
        production_sweeps = default_production_sweeps(packing.configuration.count)
    # Contact shells are cheap to count: sample them about every 10 sweeps,
    # more often than whole configurations are kept.
    per_snapshot = max(1, production_sweeps // max(1, snapshots) // 10)
    contact = ContactShellSamples(packing.domain)
    settings = equilibration_settings(packing, seed, warmup_sweeps, production_sweeps, snapshots)
    resume = None
    if out is not None and files.resume:
        resume, done = equilibration_resume_point(out, settings)
        if done is not None:
            done.contact_samples = load_contact_samples(out / "contact_shells.npz", packing.domain)
            return done
        if resume is not None:
            contact = load_contact_samples(out / CONTACT_SHELLS_PARTIAL, packing.domain, resume.contact_samples)
    latest: list[MetropolisCheckpoint] = []

    def keep(checkpoint: MetropolisCheckpoint) -> None:
        checkpoint.contact_samples = len(contact)
        latest[:] = [checkpoint]

    progress.open("warm-up", warmup_sweeps, "sweep")
    progress.open("production", production_sweeps, "sweep")
    try:
        run = equilibrate(
            packing,
            seed,
            warmup_sweeps=warmup_sweeps,
            production_sweeps=production_sweeps,
            snapshots=snapshots,
            progress=progress,
            on_chunk=keep,
            samples_per_snapshot=per_snapshot,
            on_sample=lambda result: contact.add(result.configuration),
            resume=resume,
        )
    except KeyboardInterrupt:
        if latest and out is not None:
            checkpoint = latest[-1]
            checkpoint.save(out / EQUILIBRATION_PARTIAL, settings)
            # Samples taken after the checkpoint's chunk belong to the run that continues.
            samples = checkpoint.contact_samples
            del contact.counts[samples:], contact.expected[samples:], contact.z_weights[samples:]
            contact.save(out / CONTACT_SHELLS_PARTIAL)
        raise
    finally:
        progress.close()
    if len(contact) == 0:
        contact.add(run.result.configuration)
    run.contact_samples = contact
    if out is not None:
        trajectory = configurations_of(run)
        run.result.save(out / "equilibrated.npz")
        run.result.to_xyz(out / "equilibrated.xyz", files.length_unit)
        slices = _chunk_sizes(production_sweeps, max(1, production_sweeps // max(1, snapshots)))
        steps = [warmup_sweeps + int(s) for s in np.cumsum(slices)] if run.snapshots else [warmup_sweeps]
        write_trajectory(out, run.result, trajectory, steps, files)
        contact.save(out / "contact_shells.npz")
        write_json(
            out / "metropolis.json",
            {
                "maximum_displacement_m": run.maximum_displacement_m,
                "warmup_acceptance": run.warmup_acceptance,
                "production_acceptance": run.production_acceptance,
                "production_sweeps": run.production_sweeps,
                "snapshots": len(trajectory),
                "contact_samples": len(contact),
                "snapshots_kept": bool(run.snapshots),
                "settings": settings,
            },
        )
        # What an earlier interrupted run saved is superseded now (trajectory.partial.npz: older versions).
        for name in (EQUILIBRATION_PARTIAL, CONTACT_SHELLS_PARTIAL, "trajectory.partial.npz"):
            (out / name).unlink(missing_ok=True)
    return run


def configurations_of(run: Equilibration) -> list[np.ndarray]:
    """The configurations g(r) averages over: the snapshots, or the final one when none was kept."""
    return run.snapshots or [np.asarray(run.result.configuration.positions.to("meter").magnitude)]


def write_trajectory(
    out: pathlib.Path, result: Any, snapshots: Sequence[np.ndarray], steps: Sequence[int], files: StudyFiles
) -> None:
    """``trajectory.npz`` (exact, labelled), and ``trajectory.gsd`` or ``trajectory.xyz`` as asked."""
    from .io import Trajectory, save_trajectory, write_gsd, write_xyz

    trajectory = Trajectory.from_result(result, snapshots, steps)
    save_trajectory(out / "trajectory.npz", trajectory)
    if files.trajectory_format == "gsd":
        write_gsd(out / "trajectory.gsd", trajectory, files.length_unit)
    elif files.trajectory_format == "xyz":
        write_xyz(out / "trajectory.xyz", trajectory, files.length_unit)


def gr_range(
    box_lengths_m: np.ndarray, class_radii_m: np.ndarray, bins: int | None, r_max_m: float | None
) -> tuple[float, int]:
    """(r_max in metres, bins): the given ones, ``default_gr_range`` filling what is not given
    (a given r_max alone keeps bins of 1/50 of the smallest diameter)."""
    r_max, default_bins = default_gr_range(box_lengths_m, class_radii_m)
    if r_max_m is not None:
        half = 0.5 * float(np.min(box_lengths_m))
        if not 0.0 < r_max_m <= half:
            raise ValueError(f"r_max must be positive and at most half the box side ({half:.6g} m).")
        r_max = float(r_max_m)
        default_bins = max(1, round(r_max / (2.0 * float(np.nanmin(class_radii_m)) / 50.0)))
    if bins is not None and bins < 1:
        raise ValueError("bins must be positive.")
    return r_max, default_bins if bins is None else int(bins)


def run_pair_correlation(
    box: Any,
    radii_m: np.ndarray,
    classes_index: Sequence[int],
    snapshots: Sequence[np.ndarray],
    bins: int | None,
    out: pathlib.Path | None = None,
    progress: StudyProgress | None = None,
    r_max_m: float | None = None,
    threads: int | None = None,
    files: StudyFiles | None = None,
) -> PairCorrelation:
    """``average_pair_correlation`` with its bar over the range of ``gr_range``.
    ``gr_simulation.csv`` and ``gr_simulation_error.csv`` in ``out``, or the
    checkpoint ``gr.partial.npz`` when interrupted between configurations."""
    from .checkpoints import PAIR_CORRELATION_PARTIAL, PairCorrelationCheckpoint, digest

    progress = progress or StudyProgress()
    files = files or StudyFiles()
    labels = np.asarray(classes_index)
    lengths = np.asarray(box.lengths.to("meter").magnitude, dtype=float)
    r_max, bins = gr_range(lengths, class_radii(np.asarray(radii_m), labels, int(labels.max()) + 1), bins, r_max_m)
    # The thread count changes no result, so a checkpoint does not depend on it.
    settings = {
        "bins": bins,
        "r_max_m": r_max,
        "input_sha256": digest(lengths, np.asarray(radii_m, dtype=np.float64), labels, *snapshots),
    }
    partial = None if out is None else out / PAIR_CORRELATION_PARTIAL
    resume: list[np.ndarray] = []
    if partial is not None and files.resume and partial.is_file():
        resume = PairCorrelationCheckpoint.load(partial, settings).each[: len(snapshots)]
    latest: list[PairCorrelationCheckpoint] = []
    progress.open("g(r)", len(snapshots), "config")
    try:
        measured = average_pair_correlation(
            box,
            radii_m,
            classes_index,
            list(snapshots),
            bins,
            progress=progress,
            r_max_m=r_max,
            threads=threads,
            resume=resume,
            on_configuration=lambda each: latest.__setitem__(slice(None), [PairCorrelationCheckpoint(list(each))]),
        )
    except KeyboardInterrupt:
        if latest and partial is not None:
            latest[-1].save(partial, settings)
        raise
    finally:
        progress.close()
    if out is not None and partial is not None:
        write_gr_csv(out / "gr_simulation.csv", measured.centers_m, measured.g)
        write_gr_csv(out / "gr_simulation_error.csv", measured.centers_m, measured.error)
        partial.unlink(missing_ok=True)
    return measured


def composition(packing: Any) -> tuple[np.ndarray, np.ndarray]:
    """Class radii (m) and number densities (1/m^3) of a packing."""
    configuration = packing.configuration
    radii = np.asarray(configuration.radii.to("meter").magnitude)
    labels = np.asarray(configuration.classes_index)
    classes = packing.number_of_classes
    volume = float(packing.domain.volume.to("meter**3").magnitude)
    counts = np.bincount(labels, minlength=classes)
    return class_radii(radii, labels, classes), counts / volume


def default_radial_resolution(radii_m: np.ndarray) -> float:
    """The PY distance step of a study: the smallest radius / 100, fine enough that g is sharp at contact."""
    return float(np.nanmin(radii_m)) / 100.0


def run_percus_yevick(
    radii_m: np.ndarray,
    densities_per_m3: np.ndarray,
    centers: np.ndarray,
    out: pathlib.Path | None = None,
    radial_resolution_m: float | None = None,
) -> np.ndarray:
    """PY g of every class pair on the bin centres (zero for pairs with an empty
    class), with ``radial_resolution_m`` (default: :func:`default_radial_resolution`);
    ``gr_percus_yevick.csv`` in ``out``."""
    present = ~np.isnan(radii_m)
    resolution = default_radial_resolution(radii_m) if radial_resolution_m is None else radial_resolution_m
    g_present = percus_yevick(radii_m[present], densities_per_m3[present], centers, resolution)
    g = np.zeros((len(radii_m), len(radii_m), len(centers)))
    index = np.flatnonzero(present)
    g[np.ix_(index, index)] = g_present
    if out is not None:
        write_gr_csv(out / "gr_percus_yevick.csv", centers, g)
    return g


def draw_figures(
    out: pathlib.Path,
    measured: PairCorrelation,
    radii_m: np.ndarray,
    densities_per_m3: np.ndarray,
    final: Any,
    length_unit: str,
) -> None:
    """``gr_ab.png`` for each pair of classes present (and ``gr_total.png`` beyond three classes):
    the simulation with its block errors on the PY curve of a fine grid, lengths in ``length_unit``."""
    from .io import resolve_length_unit

    centers, g_sim, g_error = measured.centers_m, measured.g, measured.error
    present = np.flatnonzero(~np.isnan(radii_m))
    classes = len(radii_m)
    labels = np.asarray(final.configuration.classes_index)
    spheres = final.configuration.count
    phi = float(final.statistics.packing_fraction_geometry)
    scale = resolve_length_unit(length_unit, radii_m[present]).meters
    fine = np.linspace(0.0, float(centers[-1]), 1200)
    g_fine = percus_yevick(radii_m[present], densities_per_m3[present], fine, default_radial_resolution(radii_m))
    for a, b in species_pairs(classes):
        if a in present and b in present:
            ia, ib = int(np.searchsorted(present, a)), int(np.searchsorted(present, b))
            plot_pair(
                out / f"gr_{a}{b}.png",
                a,
                b,
                centers,
                g_sim[a, b],
                fine,
                g_fine[ia, ib],
                length_unit,
                scale,
                float(radii_m[a] + radii_m[b]),
                g_error=g_error[a, b],
                radii=(float(radii_m[a]), float(radii_m[b])),
                packing_fraction=phi,
                spheres=spheres,
            )
    if len(present) > 3:
        counts = np.bincount(labels, minlength=classes)[present]
        inner = np.ix_(present, present)
        plot_total(
            out / "gr_total.png",
            centers,
            total_pair_correlation(g_sim[inner], counts),
            fine,
            total_pair_correlation(g_fine, counts),
            length_unit,
            scale,
            2.0 * float(np.nanmax(radii_m)),
            g_error=measured.error_of(lambda g: total_pair_correlation(g[inner], counts)),
            packing_fraction=phi,
            spheres=spheres,
        )


# --------------------------------------------------------------------------
# The whole study
# --------------------------------------------------------------------------


@dataclass
class StudyResult:
    """Everything a study measured. ``summary`` is what ``summary.json`` holds."""

    summary: dict[str, Any]
    domain: Any
    packing: Any
    equilibration: Equilibration
    centers_m: np.ndarray
    g_simulation: np.ndarray
    g_simulation_error: np.ndarray
    g_percus_yevick: np.ndarray
    contact: Any
    class_radii_m: np.ndarray
    densities_per_m3: np.ndarray
    reciprocal: Any = None  # study_reciprocal.ReciprocalResult


def run_study(
    parameters: StudyParameters,
    seed: int,
    settings: StudySettings | None = None,
    out: pathlib.Path | None = None,
    progress: StudyProgress | None = None,
    figures: bool = True,
    files: StudyFiles | None = None,
) -> StudyResult:
    """Run the whole study of one mixture from one seed.

    With a folder ``out`` every stage writes its files there, then one figure
    for each pair of classes (unless ``figures`` is false) and ``summary.json``;
    without one nothing is written. Equal parameters, settings and seed give
    equal results, the ``seconds`` timings of the summary aside. ``files``
    sets the files' length unit (default: that of the radii), the trajectory
    format and whether an interrupted study is resumed.
    """
    from .monte_carlo import contact_values
    from .monte_carlo.contact_values import FIT_ORDER as CONTACT_FIT_ORDER

    settings = settings or StudySettings()
    progress = progress or StudyProgress()
    files = files or StudyFiles(length_unit=parameters.length_unit)
    started = time.perf_counter()
    timings: dict[str, float] = {}

    def lap(name: str, since: float) -> float:
        now = time.perf_counter()
        timings[name] = round(now - since, 3)
        return now

    domain = make_domain(parameters)
    if out is not None:
        write_domain(domain, parameters, out)
    mark = lap("domain", started)
    packing = run_rsa(domain, seed, out, progress, files)
    mark = lap("rsa", mark)
    compressed = run_compression(
        packing, float(domain.volume_fraction), seed, settings.compression_sweeps, out, progress, files
    )
    mark = lap("compression", mark)
    run = run_equilibration(
        compressed, seed, settings.warmup_sweeps, settings.production_sweeps, settings.snapshots, out, progress, files
    )
    mark = lap("equilibrate", mark)
    final = run.result
    configuration = final.configuration
    measured = run_pair_correlation(
        final.domain,
        np.asarray(configuration.radii.to("meter").magnitude),
        np.asarray(configuration.classes_index, dtype=np.int32),
        configurations_of(run),
        settings.bins,
        out,
        progress,
        settings.r_max_m,
        settings.threads,
        files,
    )
    centers, g_sim, g_error = measured.centers_m, measured.g, measured.error
    mark = lap("gr", mark)
    radii, densities = composition(final)
    g_py = run_percus_yevick(radii, densities, centers, out)
    classes = len(radii)
    spheres = configuration.count

    present = np.flatnonzero(~np.isnan(radii))
    pairs = [(a, b) for a, b in species_pairs(classes) if a in present and b in present]
    theory = equation_of_state_theory(radii[present], densities[present])
    simulated = run.contact_samples.contact_values()
    # The RSA packing before equilibration, for comparison: RSA is no
    # equilibrium ensemble, and its contact values differ from the fluid's.
    rsa = contact_values(packing.domain, [packing.configuration])
    contact: dict[str, dict[str, float]] = {name: {} for name in ("rsa", "simulation", "error", "py", "bmcsl")}
    for a, b in pairs:
        ia, ib = int(np.searchsorted(present, a)), int(np.searchsorted(present, b))
        key = f"{a}{b}"
        contact["simulation"][key] = float(simulated.values[a, b])
        contact["error"][key] = float(simulated.errors[a, b])
        contact["rsa"][key] = float(rsa.values[a, b])
        contact["py"][key] = float(theory["contact_percus_yevick"][ia, ib])
        contact["bmcsl"][key] = float(theory["contact_bmcsl"][ia, ib])
    if figures and out is not None:
        draw_figures(out, measured, radii, densities, final, files.length_unit)
    mark = lap("py_and_figures", mark)
    reciprocal = None
    if settings.structure_factor_configurations > 0:
        from .study_reciprocal import evenly_spaced, run_reciprocal

        reciprocal = run_reciprocal(
            final.domain,
            np.asarray(configuration.radii.to("meter").magnitude),
            np.asarray(configuration.classes_index, dtype=np.int32),
            evenly_spaced(configurations_of(run), settings.structure_factor_configurations),
            radii,
            densities,
            settings.k_max_diameters,
            settings.vectors_per_shell,
            0 if settings.threads is None else settings.threads,
            settings.contrast_per_m2,
            parameters.length_unit,
            out,
            progress,
            figures,
        )
        lap("sk_and_iq", mark)

    summary = {
        "spheres": spheres,
        "box_side_m": float(final.domain.lengths[0].to("meter").magnitude),
        "length_unit": parameters.length_unit,
        "class_radii_m": [float(r) for r in radii],
        "counts_domain": [int(c) for c in domain.number_of_particles_per_radius],
        "counts_packing": [int(c) for c in np.bincount(np.asarray(configuration.classes_index), minlength=classes)],
        "volume_fraction_target": float(domain.volume_fraction),
        "packing_fraction_rsa": float(packing.statistics.packing_fraction_geometry),
        "packing_fraction_compressed": float(compressed.statistics.packing_fraction_geometry),
        "packing_fraction_final": float(final.statistics.packing_fraction_geometry),
        "compression_sweeps": int(compressed.run_metadata["completed_sweeps"]),
        "warmup_sweeps": run.warmup_sweeps,
        "rsa_attempted_insertions": int(packing.statistics.attempted_insertions),
        "maximum_displacement_m": run.maximum_displacement_m,
        "acceptance_warmup": run.warmup_acceptance,
        "acceptance_production": run.production_acceptance,
        "production_sweeps": run.production_sweeps,
        "snapshots": len(run.snapshots),
        "contact_rsa": contact["rsa"],
        "contact_simulation": contact["simulation"],
        "contact_simulation_error": contact["error"],
        "contact_percus_yevick": contact["py"],
        "contact_bmcsl": contact["bmcsl"],
        "contact_samples": simulated.configurations,
        "contact_fit": {
            "shell_width": simulated.shell_width,
            "shells": int(simulated.reduced_distances.size),
            "order": CONTACT_FIT_ORDER,
            "blocks": simulated.blocks,
        },
        "compressibility_factor": {
            "simulation": simulated.compressibility_factor,
            "simulation_error": simulated.compressibility_factor_error,
            "percus_yevick_virial": theory["z_percus_yevick_virial"],
            "percus_yevick_compressibility": theory["z_percus_yevick_compressibility"],
            "bmcsl": theory["z_bmcsl"],
        },
        "structure_factor": None if reciprocal is None else reciprocal.summary,
        "seconds": timings,
        "seed": seed,
    }
    if out is not None:
        write_json(out / "summary.json", summary)
    return StudyResult(
        summary=summary,
        domain=domain,
        packing=packing,
        equilibration=run,
        centers_m=centers,
        g_simulation=g_sim,
        g_simulation_error=g_error,
        g_percus_yevick=g_py,
        contact=simulated,
        class_radii_m=radii,
        densities_per_m3=densities,
        reciprocal=reciprocal,
    )
