"""The study's figures: g_ab(r) of each pair of classes (and the total g), S_ab(k) and I(q), simulation
beside theory."""

from __future__ import annotations

import pathlib
from typing import Any

import numpy as np

from .._unit_registry import get_ureg
from ..io import resolve_length_unit
from .files import species_pairs
from .pair_correlation import PairCorrelation, total_pair_correlation
from .theory import exact_percus_yevick, rational_function


def _title(name: str, radii, length_unit: str, scale: float, packing_fraction, spheres) -> str:
    parts = [name]
    if radii is not None:
        parts.append(f"R = {radii[0] / scale:.4g} and {radii[1] / scale:.4g} {length_unit}")
    if packing_fraction is not None:
        parts.append(f"phi = {packing_fraction:.4f}")
    if spheres is not None:
        parts.append(f"N = {spheres}")
    return ", ".join(parts)


def _plot_g(
    path, ylabel, title, r_sim, g_sim, g_error, r_py, g_py, length_unit, scale, contact, points, g_rfa=None
) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    figure, axes = plt.subplots(figsize=(6.0, 4.0), dpi=120)
    r_sim = np.asarray(r_sim) / scale
    axes.plot(np.asarray(r_py) / scale, g_py, "-", color="tab:blue", label="Percus-Yevick")
    if g_rfa is not None:
        axes.plot(np.asarray(r_py) / scale, g_rfa, "--", color="tab:green", lw=1.2, label="RFA (BMCSL)")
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
    g_rfa=None,
) -> None:
    """One figure: simulation points with their block error band, the PY curve and (``g_rfa``, on the
    distances of PY) the RFA curve for the pair (a, b)."""
    title = _title(f"g_{a}{b}", radii, length_unit, scale, packing_fraction, spheres)
    _plot_g(path, f"g_{a}{b}(r)", title, r_sim, g_sim, g_error, r_py, g_py, length_unit, scale, contact, True, g_rfa)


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
    g_rfa=None,
) -> None:
    """The number-weighted total g(r) of all classes, simulation, PY and RFA."""
    title = _title("total g(r)", None, length_unit, scale, packing_fraction, spheres)
    _plot_g(
        path,
        "g(r), number-weighted",
        title,
        r_sim,
        g_sim,
        g_error,
        r_py,
        g_py,
        length_unit,
        scale,
        contact,
        False,
        g_rfa,
    )


def draw_figures(
    out: pathlib.Path,
    measured: PairCorrelation,
    radii_m: np.ndarray,
    densities_per_m3: np.ndarray,
    final: Any,
    length_unit: str,
) -> None:
    """``gr_ab.png`` for each pair of classes present (and ``gr_total.png`` beyond three classes):
    the simulation with its block errors on the exact PY and the RFA curves of a fine grid, lengths in
    ``length_unit``."""
    centers, g_sim, g_error = measured.centers_m, measured.g, measured.error
    present = np.flatnonzero(~np.isnan(radii_m))
    classes = len(radii_m)
    labels = np.asarray(final.configuration.classes_index)
    spheres = final.configuration.count
    phi = float(final.statistics.packing_fraction_geometry)
    scale = resolve_length_unit(length_unit, radii_m[present]).meters
    # The contact distances, and a point just inside each, draw the jump at contact upright.
    contacts = np.add.outer(radii_m[present], radii_m[present]).ravel()
    fine = np.unique(np.concatenate([np.linspace(0.0, float(centers[-1]), 1200), contacts, contacts * (1 - 1e-9)]))
    distances = fine * get_ureg().meter
    g_fine = exact_percus_yevick(radii_m[present], densities_per_m3[present]).pair_correlation(distances)
    g_rfa = rational_function(radii_m[present], densities_per_m3[present]).pair_correlation(distances)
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
                g_rfa=g_rfa[ia, ib],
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
            g_rfa=total_pair_correlation(g_rfa, counts),
        )


def _pyplot():
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    return plt


def mixture_title(name: str, class_radii_m, length_unit: str, scale: float, packing_fraction, spheres) -> str:
    """A figure title naming the classes' radii, the packing fraction and the number of spheres."""
    radii = ", ".join(f"{r / scale:.4g}" for r in np.asarray(class_radii_m, dtype=float) if np.isfinite(r))
    return f"{name}, R = {radii} {length_unit}, phi = {packing_fraction:.4f}, N = {spheres}"


def plot_structure_factor_pair(
    path: pathlib.Path,
    a: int,
    b: int,
    k_sim,
    S_sim,
    error_sim,
    k_py,
    S_py,
    length_unit: str,
    scale: float,
    S_rfa=None,
    title: str | None = None,
) -> None:
    """One figure: simulation shells with error bars on the PY curve and (``S_rfa``, at the
    wavenumbers of PY) the RFA curve for the pair (a, b)."""
    plt = _pyplot()
    figure, axes = plt.subplots(figsize=(6.0, 4.0), dpi=120)
    axes.plot(np.asarray(k_py) * scale, S_py, "-", color="tab:blue", label="Percus-Yevick")
    if S_rfa is not None:
        axes.plot(np.asarray(k_py) * scale, S_rfa, "--", color="tab:green", lw=1.2, label="RFA (BMCSL)")
    axes.errorbar(
        np.asarray(k_sim) * scale, S_sim, yerr=error_sim, fmt="o", ms=3, color="tab:red", label="Metropolis (averaged)"
    )
    axes.axhline(1.0 if a == b else 0.0, color="0.6", lw=0.8)
    axes.set_xlabel(f"k (1/{length_unit})")
    axes.set_ylabel(f"S_{a}{b}(k)")
    axes.set_title(title or f"Partial structure factor, classes {a} and {b}", fontsize=10)
    axes.legend()
    figure.tight_layout()
    figure.savefig(path)
    plt.close(figure)


def plot_intensity(
    path: pathlib.Path,
    q,
    with_structure,
    form_only,
    length_unit: str,
    scale: float,
    simulated=None,
    with_rfa=None,
    title: str | None = None,
) -> None:
    """PY, RFA (``with_rfa``) and S = 1 curves; ``simulated`` = (q, I, error) adds the simulation's
    points with error bars."""
    plt = _pyplot()
    figure, axes = plt.subplots(figsize=(6.0, 4.0), dpi=120)
    axes.loglog(np.asarray(q) * scale, with_structure, "-", color="tab:blue", label="Percus-Yevick mixture")
    if with_rfa is not None:
        axes.loglog(np.asarray(q) * scale, with_rfa, "--", color="tab:green", lw=1.2, label="RFA (BMCSL) mixture")
    axes.loglog(np.asarray(q) * scale, form_only, "--", color="tab:gray", label="form factors only (S = 1)")
    if simulated is not None:
        q_sim, intensity, error = (np.asarray(values) for values in simulated)
        # A log axis cannot show points at or below zero (deep form-factor minima with noise).
        shown = intensity > 0.0
        axes.errorbar(
            q_sim[shown] * scale,
            intensity[shown],
            yerr=np.minimum(error[shown], 0.999 * intensity[shown]),
            fmt="o",
            ms=2.5,
            lw=0.8,
            color="tab:red",
            label="simulation S_ab(k)",
        )
    axes.set_xlabel(f"q (1/{length_unit})")
    axes.set_ylabel("I(q) (1/cm)")
    axes.set_title(title or "Scattering intensity of the mixture", fontsize=10)
    axes.legend()
    figure.tight_layout()
    figure.savefig(path)
    plt.close(figure)
