"""The g(r) stage: partial g_ab(r) averaged over the production snapshots, with errors from blocks."""

from __future__ import annotations

import pathlib
from dataclasses import dataclass
from typing import Any, Callable, Sequence

import numpy as np

from .._unit_registry import get_ureg
from ..monte_carlo import PackingConfiguration
from .checkpoints import PAIR_CORRELATION_PARTIAL, PairCorrelationCheckpoint, digest
from .domain import class_radii
from .files import write_gr_csv
from .parameters import StudyFiles
from .progress import Progress, StudyProgress, no_progress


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
    progress: Progress = no_progress,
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
