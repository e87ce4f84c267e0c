"""The scientific workflow behind ``morvane study``, one function per stage.

domain -> RSA packing with the domain's exact counts at a safe fraction ->
compression to the domain's volume fraction -> Metropolis equilibration ->
partial g_ab(r) of the equilibrated fluid -> Percus-Yevick g_ij(r) of the
same mixture -> files.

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

# Called after each chunk with (number of units done in this chunk, description).
Progress = Callable[[float, str], None]

# RSA grows every packing at no more than this fraction. Dealing exact counts
# means the last, often large, spheres must still find room: a 5-class
# mixture with radii 1 to 2 only just places them all at 0.30 (one species
# jams near 0.38), so RSA stops well below; compression takes the packing on
# to denser targets.
SAFE_RSA_FRACTION = 0.25

# Sweep budget of a compression: enough to take a few thousand spheres from
# the RSA fraction to 0.55.
COMPRESSION_SWEEPS = 200_000


class StageShortfall(RuntimeError):
    """A stage stopped short of the packing fraction it was asked for.

    ``result`` is what the stage reached (a ``PackingResult``).
    """

    def __init__(self, stage: str, reached: float, target: float, result: Any, detail: str = "") -> None:
        message = f"{stage} stopped at packing fraction {reached:.4f}, short of {target:.4f}"
        super().__init__(message + (f" ({detail})" if detail else "") + ".")
        self.stage = stage
        self.reached = float(reached)
        self.target = float(target)
        self.result = result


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


def rsa_finished(statistics: Any, options: Any) -> bool:
    """Whether one of the RSA stopping criteria other than the attempt limit holds."""
    if options.maximum_spheres and statistics.sphere_count >= options.maximum_spheres:
        return True
    if options.target_packing_fraction > 0 and options.target_packing_fraction <= statistics.packing_fraction_simulator:
        return True
    if options.maximum_consecutive_rejections and (
        statistics.consecutive_rejections >= options.maximum_consecutive_rejections
    ):
        return True
    return False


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
    on_chunk: Callable[[Any], None] | None = None,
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
    ``on_chunk`` the packing so far.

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
    simulator = RSASimulator(box, sampler_from_domain(domain, exact=True), options)
    reached = 0.0
    result = None
    for _ in range(maximum_chunks):
        result = simulator.run()
        statistics = result.statistics
        if on_chunk is not None:
            on_chunk(result)
        progress(statistics.packing_fraction_simulator - reached, "rsa")
        reached = statistics.packing_fraction_simulator
        if rsa_finished(statistics, options):
            break
    if result is None or result.configuration.count < options.maximum_spheres:
        target = rsa_fraction if result is None else min(float(domain.volume_fraction), rsa_fraction)
        raise StageShortfall(
            "rsa",
            reached,
            target,
            result,
            f"{0 if result is None else result.configuration.count} of {options.maximum_spheres} spheres placed",
        )
    return result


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
    on_chunk: Callable[[Any, list[np.ndarray]], None] | None = None,
) -> Equilibration:
    """Equilibrate an RSA packing by Metropolis sweeps.

    A warm-up in chunks of ``warmup_chunk_sweeps`` sweeps scales the maximum
    displacement after each chunk towards ``target_acceptance``; production
    then runs ``production_sweeps`` sweeps in ``snapshots`` equal slices and
    keeps the positions (metres) after each slice. ``on_chunk`` receives the
    latest run and the snapshots so far after every chunk of either phase.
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

    warm_accepted, warm_attempted = statistics.accepted_moves, statistics.attempted_moves
    result = None
    for sweeps in _chunk_sizes(warmup_sweeps, max(1, warmup_chunk_sweeps)):
        accepted, attempted = statistics.accepted_moves, statistics.attempted_moves
        result = simulator.run_sweeps(sweeps)
        rate = acceptance_since(accepted, attempted)
        scale = min(max(rate / target_acceptance, 0.5), 1.5) if rate > 0 else 0.5
        displacement = min(displacement * scale, largest_displacement)
        options.maximum_displacement = displacement * ureg.meter
        if on_chunk is not None:
            on_chunk(result, [])
        progress(sweeps, "warm-up")
    warmup_acceptance = acceptance_since(warm_accepted, warm_attempted)

    kept: list[np.ndarray] = []
    production_accepted, production_attempted = statistics.accepted_moves, statistics.attempted_moves
    slices = max(1, snapshots)
    done = 0
    for sweeps in _chunk_sizes(production_sweeps, max(1, production_sweeps // slices)):
        result = simulator.run_sweeps(sweeps)
        done += sweeps
        positions = np.asarray(result.configuration.positions.to("meter").magnitude)
        kept.append(positions)
        if on_chunk is not None:
            on_chunk(result, kept)
        progress(sweeps, "production")
    if result is None or production_sweeps == 0:
        result = simulator.run_sweeps(0)
    return Equilibration(
        result=result,
        snapshots=kept,
        maximum_displacement_m=displacement,
        warmup_acceptance=warmup_acceptance,
        production_acceptance=acceptance_since(production_accepted, production_attempted),
        production_sweeps=done,
    )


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
) -> tuple[np.ndarray, np.ndarray]:
    """Partial g_ab(r) averaged over configurations (all pairs of each).

    Returns the bin centres (metres) and g of shape (classes, classes, bins).
    """
    from .monte_carlo import PackingConfiguration

    ureg = get_ureg()
    total = None
    centers = None
    for positions in snapshots:
        configuration = PackingConfiguration.from_arrays(
            np.asarray(positions) * ureg.meter, np.asarray(radii_m) * ureg.meter, np.asarray(classes_index)
        )
        centers, g = configuration.compute_partial_pair_correlation_function(box, bins, maximum_pairs=0)
        total = g if total is None else total + g
        progress(1, "g(r)")
    if total is None:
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
