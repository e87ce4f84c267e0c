"""Saturated RSA packings of a domain's mixture, and the kinetics of their approach.

A saturated packing is grown by :class:`Morvane.monte_carlo.RSASaturation`
until no further sphere of the smallest radius fits anywhere, which is
proved by the run. These functions drive it in slices (so progress can be
shown and Ctrl-C stops cleanly between slices; the slices give exactly the
packing of one uninterrupted run) and write what the ``morvane rsa
--saturate`` command writes: the kinetics as CSV and a figure, and a JSON
record with the proved-saturated flag.
"""

from __future__ import annotations

import csv
import json
import pathlib
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

import numpy as np

from ..monte_carlo import PackingDomain, RSAOptions, RSASaturation, RSASimulator, sampler_from_domain
from .progress import StudyProgress

KINETICS_COLUMNS = ("time", "equivalent_trials", "sphere_count", "packing_fraction")


@dataclass
class SaturatedPacking:
    """What a saturation run produced."""

    result: Any
    kinetics: dict[str, np.ndarray]
    saturated: bool
    trials: int
    equivalent_trials: float
    saturation_radius_m: float


def saturate_packing(
    domain: Any,
    seed: int,
    chunk_trials: int = 200_000,
    progress: StudyProgress | None = None,
    on_chunk: Callable[[Any], None] | None = None,
) -> SaturatedPacking:
    """Grow a periodic RSA packing of the domain's mixture until it is saturated.

    Parameters
    ----------
    domain : Morvane.analytical.PercusYevickDomain
        The box side and the mixture (radius bins and number fractions); its
        volume fraction is not a target here, the packing fills the box.
    seed : int
        Random seed; 0 takes a fresh one.
    chunk_trials : int
        Trials per slice; after each slice ``progress`` is told how much of
        the region of possible centres was newly proved covered, and
        ``on_chunk`` receives the packing so far.

    Returns
    -------
    SaturatedPacking
        The packing (``PackingResult``), its kinetics, and whether it was
        proved saturated with respect to the smallest radius.
    """
    progress = progress or StudyProgress()
    options = RSAOptions()
    options.random_seed = int(seed)
    simulator = RSASimulator(PackingDomain(domain.size, periodic=True), sampler_from_domain(domain), options)
    run = RSASaturation(simulator)
    remaining = 1.0
    progress.open("rsa saturate", 1.0, "box")
    try:
        while True:
            result = run.run(maximum_trials=int(chunk_trials))
            if on_chunk is not None:
                on_chunk(result)
            now = run.remaining_volume_fraction
            progress(remaining - now, "rsa saturate")
            remaining = now
            if run.finished:
                break
    finally:
        progress.close()
    return SaturatedPacking(
        result=result,
        kinetics=run.kinetics,
        saturated=run.saturated,
        trials=run.trials,
        equivalent_trials=run.equivalent_trials,
        saturation_radius_m=float(run.saturation_radius.to("meter").magnitude),
    )


def write_kinetics_csv(path: pathlib.Path, kinetics: dict[str, np.ndarray]) -> None:
    """The kinetics as CSV, one row per recorded point, columns ``KINETICS_COLUMNS``."""
    with open(path, "w", newline="", encoding="utf-8") as stream:
        writer = csv.writer(stream)
        writer.writerow(KINETICS_COLUMNS)
        for row in zip(*(kinetics[name] for name in KINETICS_COLUMNS)):
            writer.writerow([repr(float(row[0])), repr(float(row[1])), int(row[2]), repr(float(row[3]))])


def read_kinetics_csv(path: pathlib.Path) -> dict[str, np.ndarray]:
    """Read what :func:`write_kinetics_csv` wrote."""
    with open(path, newline="", encoding="utf-8") as stream:
        rows = list(csv.reader(stream))
    if not rows or tuple(rows[0]) != KINETICS_COLUMNS:
        raise ValueError(f"{path} is not a kinetics table.")
    columns = list(zip(*rows[1:])) if len(rows) > 1 else [()] * len(KINETICS_COLUMNS)
    return {
        name: np.asarray(column, dtype=np.uint64 if name == "sphere_count" else np.float64)
        for name, column in zip(KINETICS_COLUMNS, columns)
    }


def plot_kinetics(path: pathlib.Path, kinetics: dict[str, np.ndarray], final_fraction: float) -> None:
    """Packing fraction against dimensionless time, and its distance from the
    final fraction on logarithmic axes with the slope -1/3 of Feder's law."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    time = np.asarray(kinetics["time"], dtype=float)
    fraction = np.asarray(kinetics["packing_fraction"], dtype=float)
    figure, (left, right) = plt.subplots(1, 2, figsize=(10, 4), constrained_layout=True)
    left.semilogx(time, fraction, "o-", markersize=3)
    left.axhline(final_fraction, color="grey", linestyle=":", label=f"saturated: {final_fraction:.5f}")
    left.set_xlabel("dimensionless time t")
    left.set_ylabel("packing fraction")
    left.legend()
    gap = final_fraction - fraction
    shown = (gap > 0) & (time > 0)
    if np.any(shown):
        right.loglog(time[shown], gap[shown], "o", markersize=3, label="saturated fraction - fraction")
        anchor = np.flatnonzero(shown)[len(np.flatnonzero(shown)) // 2]
        reference = gap[anchor] * (time[shown] / time[anchor]) ** (-1.0 / 3.0)
        right.loglog(time[shown], reference, "--", color="grey", label="slope -1/3 (Feder)")
        right.legend()
    right.set_xlabel("dimensionless time t")
    right.set_ylabel("distance from the saturated fraction")
    figure.savefig(path, dpi=120)
    plt.close(figure)


def run_saturation(
    domain: Any,
    seed: int,
    out: pathlib.Path | None = None,
    progress: StudyProgress | None = None,
    length_unit: str = "meter",
) -> SaturatedPacking:
    """The saturated packing of the domain's mixture. In ``out``: ``rsa.npz``
    and ``rsa.xyz`` (lengths in ``length_unit``; its metadata carry the ``saturated`` flag),
    ``rsa_kinetics.csv``, ``rsa_kinetics.png`` and ``rsa_saturation.json``;
    ``rsa.partial.npz`` when interrupted between slices."""
    latest: list[Any] = []
    try:
        packing = saturate_packing(domain, seed, progress=progress, on_chunk=latest.append)
    except KeyboardInterrupt:
        if latest and out is not None:
            latest[-1].save(out / "rsa.partial.npz")
        raise
    if out is not None:
        packing.result.save(out / "rsa.npz")
        packing.result.to_xyz(out / "rsa.xyz", length_unit)
        write_kinetics_csv(out / "rsa_kinetics.csv", packing.kinetics)
        plot_kinetics(out / "rsa_kinetics.png", packing.kinetics, packing.result.packing_fraction)
        (out / "rsa_saturation.json").write_text(json.dumps(saturation_record(packing), indent=2) + "\n")
    return packing


def saturation_record(packing: SaturatedPacking) -> dict[str, Any]:
    """The figures of a saturation run, for ``rsa_saturation.json``."""
    statistics = packing.result.statistics
    return {
        "saturated": bool(packing.saturated),
        "saturation_radius_m": packing.saturation_radius_m,
        "packing_fraction": float(packing.result.packing_fraction),
        "spheres": int(packing.result.configuration.count),
        "trials": int(packing.trials),
        "equivalent_uniform_trials": float(packing.equivalent_trials),
        "final_time": float(packing.kinetics["time"][-1]) if len(packing.kinetics["time"]) else 0.0,
        "runtime_seconds": float(statistics.total_runtime),
    }


def format_saturation(packing: SaturatedPacking) -> str:
    """A short report of a saturation run for the terminal."""
    record = saturation_record(packing)
    state = "proved saturated" if record["saturated"] else "NOT proved saturated"
    return (
        f"{record['spheres']} spheres, packing fraction {record['packing_fraction']:.6f}, {state} "
        f"(smallest radius {record['saturation_radius_m']:.6g} m); {record['trials']} trials, "
        f"{record['equivalent_uniform_trials']:.3g} equivalent uniform trials"
    )
