"""The ensemble's tables: ``ensemble.json``, ``ensemble.csv``, ``gr_<label>.csv`` and ``sk_<label>.csv``,
and its figures."""

from __future__ import annotations

import csv
import pathlib
from typing import Sequence

from ..study import species_pairs, write_json
from .aggregate import Ensemble, EnsemblePoint, present_pairs
from .figures import plot_pair, plot_scan


def write_ensemble(ensemble: Ensemble, out: pathlib.Path, figures: bool = True) -> list[pathlib.Path]:
    """``ensemble.json``, ``ensemble.csv`` (one row per mixture), ``gr_<label>.csv``
    per mixture, and with ``figures`` one g(r) figure for each pair of classes and, for
    a scan, the contact values and Z against volume fraction. Returns the paths."""
    written = [out / "ensemble.json", out / "ensemble.csv"]
    write_json(written[0], ensemble.record())
    _write_values_csv(written[1], ensemble.points)
    for point in ensemble.points:
        path = out / f"gr_{point.label}.csv"
        _write_gr_table(path, point)
        written.append(path)
        if point.k_per_m.size:
            path = out / f"sk_{point.label}.csv"
            _write_sk_table(path, point)
            written.append(path)
    if figures:
        for a, b in present_pairs(ensemble.points[0]):
            path = out / f"gr_{a}{b}.png"
            plot_pair(path, ensemble.points, a, b)
            written.append(path)
        if len(ensemble.points) > 1:
            for quantity, name in (("contact", "contact_vs_volume_fraction.png"), ("z", "z_vs_volume_fraction.png")):
                plot_scan(out / name, ensemble.points, quantity)
                written.append(out / name)
    return written


def _write_gr_table(path: pathlib.Path, point: EnsemblePoint) -> None:
    pairs = species_pairs(point.g_mean.shape[0])
    columns = ["mean", "standard_error", "percus_yevick"]
    tables = [point.g_mean, point.g_standard_error, point.g_percus_yevick]
    with open(path, "w", newline="", encoding="ascii") as stream:
        writer = csv.writer(stream)
        writer.writerow(["r_m"] + [f"g_{a}_{b}_{c}" for a, b in pairs for c in columns])
        for k, r in enumerate(point.centers_m):
            writer.writerow([repr(float(r))] + [repr(float(t[a, b, k])) for a, b in pairs for t in tables])


def _write_sk_table(path: pathlib.Path, point: EnsemblePoint) -> None:
    """S_ab(k) and S(k) per shell (mean |k| in 1/m): replica mean and standard error."""
    pairs = species_pairs(point.S_ab_mean.shape[0])
    with open(path, "w", newline="", encoding="ascii") as stream:
        writer = csv.writer(stream)
        writer.writerow(
            ["k_per_m"]
            + [f"S_{a}_{b}_{c}" for a, b in pairs for c in ("mean", "standard_error")]
            + ["S_mean", "S_standard_error"]
        )
        for shell, k in enumerate(point.k_per_m):
            row = [repr(float(k))]
            for a, b in pairs:
                row += [repr(float(point.S_ab_mean[a, b, shell])), repr(float(point.S_ab_standard_error[a, b, shell]))]
            row += [repr(float(point.S_mean[shell])), repr(float(point.S_standard_error[shell]))]
            writer.writerow(row)


def _write_values_csv(path: pathlib.Path, points: Sequence[EnsemblePoint]) -> None:
    names = [name for name in points[0].values if all(name in p.values for p in points)]
    with open(path, "w", newline="", encoding="ascii") as stream:
        writer = csv.writer(stream)
        writer.writerow(["label", "replicas"] + [f"{n}_{c}" for n in names for c in ("mean", "standard_error")])
        for p in points:
            row = [p.label, len(p.replicas)]
            for name in names:
                row += [repr(p.values[name].mean), repr(p.values[name].standard_error)]
            writer.writerow(row)
