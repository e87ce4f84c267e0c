"""The ensemble's figures: g_ab(r) of each mixture with a band of one standard error beside PY, and for a
scan the contact values and Z against volume fraction beside the closed forms."""

from __future__ import annotations

import math
import pathlib
from typing import Any, Sequence

import numpy as np

from .._unit_registry import get_ureg
from ..study import equation_of_state_theory, exact_percus_yevick
from ..study.domain import meters_per_unit
from .aggregate import EnsemblePoint, present_pairs


def _pyplot() -> Any:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    return plt


def plot_pair(path: pathlib.Path, points: Sequence[EnsemblePoint], a: int, b: int) -> None:
    """g_ab(r) of each mixture: the replica mean with a band of one standard error, and PY."""
    plt = _pyplot()
    unit = points[0].parameters.length_unit
    scale = meters_per_unit(unit)
    contact = float(points[0].replicas[0].class_radii_m[a] + points[0].replicas[0].class_radii_m[b])
    figure, axes = plt.subplots(figsize=(6.0, 4.0), dpi=120)
    for index, point in enumerate(points):
        colour = f"C{index}"
        r = point.centers_m / scale
        mean, error = point.g_mean[a, b], point.g_standard_error[a, b]
        name = f"{point.label}, {len(point.replicas)} replicas"
        axes.fill_between(r, mean - error, mean + error, color=colour, alpha=0.3, lw=0)
        axes.plot(r, mean, "-", color=colour, lw=1.0, label=name)
        fine, g_fine = _fine_percus_yevick(point, a, b)
        axes.plot(fine / scale, g_fine, "--", color=colour, lw=0.8)
    axes.plot([], [], "--", color="0.3", lw=0.8, label="Percus-Yevick")
    axes.axhline(1.0, color="0.6", lw=0.8)
    axes.set_xlabel(f"r ({unit})")
    axes.set_ylabel(f"g_{a}{b}(r)")
    axes.set_title(f"Partial pair correlation, classes {a} and {b}: mean and standard error")
    axes.set_ylim(bottom=0.0)
    largest = max(float(np.max(p.centers_m)) for p in points)
    axes.set_xlim(0.0, min(largest, 5.0 * contact) / scale)
    axes.legend(fontsize="small")
    figure.tight_layout()
    figure.savefig(path)
    plt.close(figure)


def _fine_percus_yevick(point: EnsemblePoint, a: int, b: int) -> tuple[np.ndarray, np.ndarray]:
    """The exact PY g_ab on a fine grid with the contact distance in it (the bin centres would cut the peak)."""
    radii, densities = point.replicas[0].class_radii_m, point.replicas[0].densities_per_m3
    present = np.flatnonzero(~np.isnan(radii))
    contacts = np.add.outer(radii[present], radii[present]).ravel()
    fine = np.unique(
        np.concatenate([np.linspace(0.0, float(point.centers_m[-1]), 1200), contacts, contacts * (1 - 1e-9)])
    )
    g = exact_percus_yevick(radii[present], densities[present]).pair_correlation(fine * get_ureg().meter)
    return fine, g[int(np.searchsorted(present, a)), int(np.searchsorted(present, b))]


def plot_scan(path: pathlib.Path, points: Sequence[EnsemblePoint], quantity: str) -> None:
    """Contact values (``quantity`` "contact") or Z ("z") against packing fraction:
    replica means with standard errors, beside the closed forms."""
    plt = _pyplot()
    phi = np.array([p.values["packing_fraction_final"].mean for p in points])
    theory = _closed_forms(points)
    figure, axes = plt.subplots(figsize=(6.0, 4.0), dpi=120)
    if quantity == "contact":
        series = [(f"contact_simulation.{a}{b}", f"g_{a}{b}", (a, b)) for a, b in present_pairs(points[0])]
        axes.set_ylabel("g_ab at contact")
        axes.set_title("Contact values: mean and standard error over replicas")
    else:
        series = [("compressibility_factor.simulation", "Z", None)]
        axes.set_ylabel("Z = beta P / rho")
        axes.set_title("Compressibility factor (virial route): mean and standard error")
    for index, (name, label, pair) in enumerate(series):
        if not all(name in p.values for p in points):
            continue
        colour = f"C{index}"
        mean = np.array([p.values[name].mean for p in points])
        error = np.array([p.values[name].standard_error for p in points])
        axes.errorbar(phi, mean, yerr=error, fmt="o", ms=4, capsize=3, color=colour, label=f"{label} Metropolis")
        if theory is None:
            continue
        grid, forms = theory
        if pair is None:
            curves = [("z_bmcsl", "-", "BMCSL"), ("z_percus_yevick_virial", ":", "PY virial")]
            curves.append(("z_percus_yevick_compressibility", "--", "PY compressibility"))
            for key, style, name_ in curves:
                axes.plot(grid, [f[key] for f in forms], style, color=colour, lw=1.0, label=f"{label} {name_}")
        else:
            a, b = pair
            for key, style, name_ in (("contact_bmcsl", "-", "BMCSL"), ("contact_percus_yevick", "--", "PY")):
                axes.plot(grid, [f[key][a, b] for f in forms], style, color=colour, lw=1.0, label=f"{label} {name_}")
    axes.set_xlabel("packing fraction")
    axes.legend(fontsize="x-small", ncol=2)
    figure.tight_layout()
    figure.savefig(path)
    plt.close(figure)


def _closed_forms(points: Sequence[EnsemblePoint]) -> tuple[np.ndarray, list[dict[str, Any]]] | None:
    """PY and BMCSL contact values and Z over the scanned packing fractions, for
    a scan of one composition whose classes are all present; None otherwise."""
    first = points[0].parameters
    if any(
        list(p.parameters.radii) != list(first.radii)
        or list(p.parameters.number_fractions) != list(first.number_fractions)
        for p in points
    ):
        return None
    if any(np.isnan(p.replicas[0].class_radii_m).any() for p in points):
        return None
    scale = meters_per_unit(first.length_unit)
    radii = np.asarray(first.radii, dtype=float) * scale
    fractions = np.asarray(first.number_fractions, dtype=float)
    fractions = fractions / fractions.sum()
    mean_volume = float(np.sum(fractions * (4.0 / 3.0) * math.pi * radii**3))
    phi = [p.values["packing_fraction_final"].mean for p in points]
    grid = np.linspace(min(phi), max(phi), 100)
    return grid, [equation_of_state_theory(radii, f / mean_volume * fractions) for f in grid]
