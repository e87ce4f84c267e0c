"""The scientific workflow behind ``morvane study``, one function per stage.

domain -> RSA packing -> Metropolis equilibration -> partial g_ab(r) of the
equilibrated fluid -> Percus-Yevick g_ij(r) of the same mixture -> files.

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
from dataclasses import dataclass
from typing import Any, Callable, Sequence

import numpy as np

from ._unit_registry import get_ureg
from .checkpoints import MetropolisCheckpoint, RSACheckpoint

# Called after each chunk with (number of units done in this chunk, description).
Progress = Callable[[float, str], None]


def _no_progress(done: float, description: str) -> None:
    return None


@dataclass
class StudyParameters:
    """The mixture of a study; lengths in ``length_unit``."""

    radii: Sequence[float] = (1.0, 1.4)
    number_fractions: Sequence[float] = (0.5, 0.5)
    volume_fraction: float = 0.3
    spheres: int = 3000
    length_unit: str = "micrometer"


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


def grow_packing(
    domain: Any,
    seed: int,
    chunk_attempts: int = 500,
    progress: Progress = _no_progress,
    maximum_chunks: int = 1_000_000,
    on_chunk: Callable[[RSACheckpoint], None] | None = None,
    resume: RSACheckpoint | None = None,
) -> Any:
    """Grow a periodic RSA packing of the domain's mixture up to its volume fraction.

    The run proceeds in slices of ``chunk_attempts`` radii; as the RSA engine
    continues its packing and its random sequence from one ``run`` to the
    next, the slices give exactly the packing of one uninterrupted run.
    ``progress`` receives the growth of the packing fraction after each slice,
    ``on_chunk`` a checkpoint of the run so far, from which ``resume``
    continues it (in this or another process) to the same packing. The
    result's metadata records the ``stopping_criterion`` that ended the run
    and the number of ``chunks``.
    """
    from .monte_carlo import PackingDomain, RSAOptions, RSASimulator, sampler_from_domain

    box = PackingDomain(domain.size, periodic=True)
    options = RSAOptions()
    options.random_seed = int(seed)
    options.target_packing_fraction = float(domain.volume_fraction)
    options.maximum_attempts = int(chunk_attempts)
    simulator = RSASimulator(box, sampler_from_domain(domain), options)
    chunks = 0
    reached = 0.0
    if resume is not None:
        resume.restore(simulator)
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
    return result.with_metadata(stopping_criterion=criterion, chunks=chunks)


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
    resume: MetropolisCheckpoint | None = None,
) -> Equilibration:
    """Equilibrate an RSA packing by Metropolis sweeps.

    A warm-up in chunks of ``warmup_chunk_sweeps`` sweeps scales the maximum
    displacement after each chunk towards ``target_acceptance``; production
    then runs ``production_sweeps`` sweeps in ``snapshots`` equal slices and
    keeps the positions (metres) after each slice. ``on_chunk`` receives a
    checkpoint after every chunk of either phase, from which ``resume``
    continues the equilibration (in this or another process) to the same result.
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
        result = simulator.run_sweeps(sweeps)
        if index < len(warmup):
            rate = acceptance_since(accepted, attempted)
            scale = min(max(rate / target_acceptance, 0.5), 1.5) if rate > 0 else 0.5
            displacement = min(displacement * scale, largest_displacement)
            options.maximum_displacement = displacement * ureg.meter
        else:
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


def average_pair_correlation(
    box: Any,
    radii_m: np.ndarray,
    classes_index: Sequence[int],
    snapshots: Sequence[np.ndarray],
    bins: int,
    progress: Progress = _no_progress,
    resume: tuple[np.ndarray, int] | None = None,
    on_configuration: Callable[[np.ndarray, int], None] | None = None,
) -> tuple[np.ndarray, np.ndarray]:
    """Partial g_ab(r) averaged over configurations (all pairs of each).

    Returns the bin centres (metres) and g of shape (classes, classes, bins).
    ``on_configuration`` receives the running sum and the number of
    configurations in it; ``resume`` = such a sum and count continues the
    average to exactly the uninterrupted one.
    """
    from .monte_carlo import PackingConfiguration

    ureg = get_ureg()
    total, done = (None, 0) if resume is None else resume
    centers = None
    for index, positions in enumerate(snapshots):
        # A resumed sum holds the first configurations; the last one is
        # still read for the bin centres should nothing be left to add.
        if index < done and index != len(snapshots) - 1:
            continue
        configuration = PackingConfiguration.from_arrays(
            np.asarray(positions) * ureg.meter, np.asarray(radii_m) * ureg.meter, np.asarray(classes_index)
        )
        if index < done:
            centers, _ = configuration.compute_partial_pair_correlation_function(box, bins, maximum_pairs=1)
            continue
        centers, g = configuration.compute_partial_pair_correlation_function(box, bins, maximum_pairs=0)
        total = g if total is None else total + g
        if on_configuration is not None:
            on_configuration(total, index + 1)
        progress(1, "g(r)")
    if total is None or centers is None:
        raise ValueError("no configuration to average.")
    return centers, total / len(snapshots)


def class_radii(radii_m: np.ndarray, classes_index: Sequence[int], classes: int) -> np.ndarray:
    """The radius of each class (the first sphere of the class; NaN for an empty class)."""
    labels = np.asarray(classes_index)
    out = np.full(classes, np.nan)
    for c in range(classes):
        members = np.flatnonzero(labels == c)
        if members.size:
            out[c] = radii_m[members[0]]
    return out


def contact_value_from_histogram(centers: np.ndarray, g: np.ndarray, contact: float, points: int = 4) -> float:
    """g at contact, extrapolated linearly from the first bins wholly outside contact."""
    width = centers[1] - centers[0]
    outside = np.flatnonzero(centers - 0.5 * width >= contact)[:points]
    if outside.size < 2:
        return float("nan")
    slope, intercept = np.polyfit(centers[outside], g[outside], 1)
    return float(slope * contact + intercept)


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
    """Contact values g_ij(R_i + R_j+) of the PY solution in closed form.

    The numerical inverse transform converges to the midpoint of the jump at
    contact and rings next to it, so the exact closed form of the PY mixture
    solution is the reliable contact value:
    1/(1 - xi3) + 3 xi2 s_i s_j / ((s_i + s_j)(1 - xi3)^2), s the diameters
    and xi_k = (pi/6) sum_i rho_i s_i^k.
    """
    diameters = 2.0 * np.asarray(radii_m, dtype=float)
    densities = np.asarray(densities_per_m3, dtype=float)
    xi2 = math.pi / 6.0 * float(np.sum(densities * diameters**2))
    xi3 = math.pi / 6.0 * float(np.sum(densities * diameters**3))
    products = np.outer(diameters, diameters)
    sums = np.add.outer(diameters, diameters)
    return 1.0 / (1.0 - xi3) + 3.0 * xi2 * products / (sums * (1.0 - xi3) ** 2)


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


def plot_pair(
    path: pathlib.Path, a: int, b: int, r_sim, g_sim, r_py, g_py, length_unit: str, scale: float, contact: float
) -> None:
    """One figure: simulation points and the PY curve for the pair (a, b)."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    figure, axes = plt.subplots(figsize=(6.0, 4.0), dpi=120)
    axes.plot(np.asarray(r_py) / scale, g_py, "-", color="tab:blue", label="Percus-Yevick")
    axes.plot(np.asarray(r_sim) / scale, g_sim, "o", ms=3, color="tab:red", label="Metropolis (averaged)")
    axes.axhline(1.0, color="0.6", lw=0.8)
    axes.set_xlabel(f"r ({length_unit})")
    axes.set_ylabel(f"g_{a}{b}(r)")
    axes.set_title(f"Partial pair correlation, classes {a} and {b}")
    axes.set_ylim(bottom=0.0)
    # The structure lies within a few contact distances; beyond, g is flat at 1.
    axes.set_xlim(0.0, min(float(np.max(r_sim)), 5.0 * contact) / scale)
    axes.legend()
    figure.tight_layout()
    figure.savefig(path)
    plt.close(figure)
