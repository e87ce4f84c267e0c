"""Aggregation per mixture: the mean and the standard error of the mean over replicas of every g_ab(r)
bin, every S_ab(k) shell and every number of the study summary."""

from __future__ import annotations

import dataclasses
import math
import pathlib
from dataclasses import dataclass, field
from typing import Any, Sequence

import numpy as np

from ..study import StudyParameters, StudySettings, species_pairs
from .consistency import Consistency, measured_values
from .replicas import ReplicaResult, plain, settings_record

# Summary entries that are no result of the physics: wall times and the seed.
_NOT_AVERAGED = ("seconds", "seed")


@dataclass(frozen=True)
class Estimate:
    """Mean over replicas and standard error of that mean (NaN from one replica)."""

    mean: float
    standard_error: float


def mean_and_standard_error(samples: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Mean and standard error of the mean along the first axis (replicas)."""
    samples = np.asarray(samples, dtype=float)
    count = samples.shape[0]
    mean = samples.mean(axis=0)
    if count < 2:
        return mean, np.full_like(mean, np.nan)
    return mean, samples.std(axis=0, ddof=1) / math.sqrt(count)


def summary_values(summary: dict[str, Any], prefix: str = "") -> dict[str, float]:
    """The numbers of a study summary by dotted name (``contact_simulation.01``,
    ``counts_packing.1``), timings and seed left out."""
    values: dict[str, float] = {}
    for name, value in summary.items():
        if not prefix and name in _NOT_AVERAGED:
            continue
        path = f"{prefix}{name}"
        if isinstance(value, dict):
            values.update(summary_values(value, f"{path}."))
        elif isinstance(value, list):
            values.update(summary_values({str(i): v for i, v in enumerate(value)}, f"{path}."))
        elif isinstance(value, (int, float)) and not isinstance(value, bool):
            values[path] = float(value)
    return values


@dataclass
class EnsemblePoint:
    """The replicas of one mixture and their aggregate."""

    label: str
    parameters: StudyParameters
    replicas: list[ReplicaResult]
    centers_m: np.ndarray
    g_mean: np.ndarray
    g_standard_error: np.ndarray
    g_percus_yevick: np.ndarray
    values: dict[str, Estimate]
    # S_ab(k) and S(k) over the replicas on their common shells; empty when
    # the replicas have no S(k) or their boxes differ.
    k_per_m: np.ndarray = field(default_factory=lambda: np.empty(0))
    S_ab_mean: np.ndarray = field(default_factory=lambda: np.empty((0, 0, 0)))
    S_ab_standard_error: np.ndarray = field(default_factory=lambda: np.empty((0, 0, 0)))
    S_mean: np.ndarray = field(default_factory=lambda: np.empty(0))
    S_standard_error: np.ndarray = field(default_factory=lambda: np.empty(0))
    # Contact values and Z: the replicas' reduced chi-square about their mean given their own errors.
    consistency: dict[str, Consistency] = field(default_factory=dict)


def aggregate(label: str, parameters: StudyParameters, replicas: Sequence[ReplicaResult]) -> EnsemblePoint:
    """Means and standard errors over the replicas, taken in the order given."""
    if not replicas:
        raise ValueError("no replica to aggregate.")
    centers = replicas[0].centers_m
    for replica in replicas[1:]:
        if not np.array_equal(replica.centers_m, centers):
            raise ValueError("the replicas of one mixture have different g(r) bins.")
    g_mean, g_error = mean_and_standard_error(np.stack([r.g_simulation for r in replicas]))
    samples = [summary_values(r.summary) for r in replicas]
    names = [name for name in samples[0] if all(name in s for s in samples)]
    table = np.array([[s[name] for name in names] for s in samples])
    means, errors = mean_and_standard_error(table)
    values = {name: Estimate(float(m), float(e)) for name, m, e in zip(names, means, errors, strict=True)}
    structure: dict[str, np.ndarray] = {}
    k = replicas[0].k_per_m
    if k.size and all(np.array_equal(r.k_per_m, k, equal_nan=True) for r in replicas[1:]):
        S_ab_mean, S_ab_error = mean_and_standard_error(np.stack([r.S_ab for r in replicas]))
        S_mean, S_error = mean_and_standard_error(np.stack([r.S for r in replicas]))
        structure = {
            "k_per_m": k,
            "S_ab_mean": S_ab_mean,
            "S_ab_standard_error": S_ab_error,
            "S_mean": S_mean,
            "S_standard_error": S_error,
        }
    return EnsemblePoint(
        label=label,
        parameters=parameters,
        replicas=list(replicas),
        centers_m=centers,
        g_mean=g_mean,
        g_standard_error=g_error,
        g_percus_yevick=replicas[0].g_percus_yevick,
        values=values,
        consistency=measured_values([r.summary for r in replicas]),
        **structure,
    )


@dataclass
class Ensemble:
    """The aggregate of every mixture of the run, and how many replicas ran now."""

    points: list[EnsemblePoint]
    seeds: list[int]
    settings: StudySettings
    computed: int = 0
    reused: int = 0
    files: list[pathlib.Path] = field(default_factory=list)

    def record(self) -> dict[str, Any]:
        """What ``ensemble.json`` holds; it depends only on parameters, settings and seeds."""
        return plain(
            {
                "seeds": self.seeds,
                "settings": settings_record(self.settings),
                "points": [
                    {
                        "label": point.label,
                        "parameters": dataclasses.asdict(point.parameters),
                        "replicas": len(point.replicas),
                        "mean": {name: e.mean for name, e in point.values.items()},
                        "standard_error": {name: e.standard_error for name, e in point.values.items()},
                        "consistency": {name: c.record() for name, c in point.consistency.items()},
                        "per_replica": [
                            {
                                "seed": r.seed,
                                "folder": f"replicas/{r.key}",
                                "summary": {k: v for k, v in r.summary.items() if k != "seconds"},
                            }
                            for r in point.replicas
                        ],
                    }
                    for point in self.points
                ],
            }
        )


def present_pairs(point: EnsemblePoint) -> list[tuple[int, int]]:
    present = np.flatnonzero(~np.isnan(point.replicas[0].class_radii_m))
    return [(a, b) for a, b in species_pairs(len(point.replicas[0].class_radii_m)) if a in present and b in present]
