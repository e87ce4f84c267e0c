"""The reciprocal-space stage of the study.

configurations -> averaged partial S_ab(k) -> Percus-Yevick S_ab(k) on the
same shells -> scattering intensity I(q) of the mixture -> files.
"""

from __future__ import annotations

import csv
import pathlib
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np

from .._unit_registry import get_ureg
from ..analysis.structure_factor import StructureFactor
from ..analysis.structure_factor_grid import chosen_method, compute_structure_factor
from ..analysis.zero_wavenumber import zero_wavenumber_estimate
from ..analytical import (
    form_factor_intensity,
    mixture_structure_factor,
    partial_structure_intensity,
    scattering_intensity,
    zero_wavenumber_structure_factor,
)
from ..monte_carlo import PackingConfiguration
from .figures import mixture_title, plot_intensity, plot_structure_factor_pair
from .domain import meters_per_unit
from .files import species_pairs
from .parameters import StudySettings
from .progress import Progress, StudyProgress, no_progress
from .theory import rational_function


def evenly_spaced(snapshots: Sequence[np.ndarray], count: int | None) -> list[np.ndarray]:
    """``count`` configurations spread evenly over the run, first and last included (all when fewer or None)."""
    snapshots = list(snapshots)
    if count is None or count >= len(snapshots):
        return snapshots
    return [snapshots[i] for i in np.unique(np.round(np.linspace(0, len(snapshots) - 1, count)).astype(int))]


def average_structure_factor(
    box: Any,
    radii_m: np.ndarray,
    classes_index: Sequence[int],
    snapshots: Sequence[np.ndarray],
    k_max_per_m: float,
    maximum_vectors_per_shell: int = 0,
    threads: int = 0,
    progress: Progress = no_progress,
    method: str = "automatic",
    blocks: int = 10,
) -> dict[str, np.ndarray]:
    """S_ab(k) and S(k) averaged over configurations, with their standard errors.

    Successive configurations of a run are correlated, most at small k, where
    density waves relax slowest: the errors come from the means of ``blocks``
    contiguous blocks of configurations (their spread over the square root of
    their number). A single configuration keeps its own error, the spread of
    its vectors. Returns k (shell centres), k_mean, vector_counts, S_ab, S,
    S_ab_error and S_error, wavenumbers in 1/m, and the method that ran.
    """
    ureg = get_ureg()
    results = []
    method_run = method
    for positions in snapshots:
        configuration = PackingConfiguration.from_arrays(
            np.asarray(positions) * ureg.meter, np.asarray(radii_m) * ureg.meter, np.asarray(classes_index)
        )
        k_max = k_max_per_m / ureg.meter
        method_run = chosen_method(configuration, box, k_max, method, maximum_vectors_per_shell)
        results.append(
            compute_structure_factor(
                configuration,
                box,
                k_max,
                method=method_run,
                maximum_vectors_per_shell=maximum_vectors_per_shell,
                random_seed=len(results),
                threads=threads,
            )
        )
        progress(1, "S(k)")
    if not results:
        raise ValueError("no configuration to average.")
    S_ab = np.asarray([r.S_ab for r in results])
    S = np.asarray([r.S for r in results])
    if len(results) == 1:
        S_ab_error, S_error = results[0].S_ab_error, results[0].S_error
    else:
        bounds = np.linspace(0, len(results), min(blocks, len(results)) + 1).round().astype(int)
        block_S_ab = np.asarray([S_ab[start:stop].mean(axis=0) for start, stop in zip(bounds[:-1], bounds[1:])])
        block_S = np.asarray([S[start:stop].mean(axis=0) for start, stop in zip(bounds[:-1], bounds[1:])])
        S_ab_error = block_S_ab.std(axis=0, ddof=1) / np.sqrt(len(block_S))
        S_error = block_S.std(axis=0, ddof=1) / np.sqrt(len(block_S))
    return {
        "k": results[0].k.to("1/meter").magnitude,
        "k_mean": results[0].k_mean.to("1/meter").magnitude,
        "vector_counts": results[0].vector_counts,
        "S_ab": S_ab.mean(axis=0),
        "S": S.mean(axis=0),
        "S_ab_error": S_ab_error,
        "S_error": S_error,
        "configurations": len(results),
        "method": method_run,
    }


def zero_wavenumber_comparison(
    simulated: dict[str, Any], class_radii_m: np.ndarray, densities_per_m3: np.ndarray, fit_diameters: float = 3.0
) -> dict[str, Any] | None:
    """S(0) extrapolated from the shells below ``fit_diameters`` over the
    largest diameter, beside the Percus-Yevick (compressibility route) and
    BMCSL values of the mixture; None when too few shells lie below."""
    ureg = get_ureg()
    present = ~np.isnan(class_radii_m)
    k_fit = fit_diameters / (2.0 * float(np.max(class_radii_m[present])))
    record = StructureFactor(
        k=simulated["k"] / ureg.meter,
        S_ab=simulated["S_ab"],
        S=simulated["S"],
        number_fractions=np.zeros(simulated["S_ab"].shape[0]),
        source="simulation",
        k_mean=simulated["k_mean"] / ureg.meter,
        vector_counts=simulated["vector_counts"],
        S_ab_error=simulated["S_ab_error"],
        S_error=simulated["S_error"],
    )
    try:
        estimate = zero_wavenumber_estimate(record, k_fit / ureg.meter)
    except ValueError:
        return None
    radii = class_radii_m[present] * ureg.meter
    densities = densities_per_m3[present] / ureg.meter**3
    shells = simulated["k_mean"][~np.isnan(simulated["k_mean"])]
    return {
        "S_nn": estimate.S,
        "S_nn_error": estimate.S_error,
        "S_nn_percus_yevick": zero_wavenumber_structure_factor(radii, densities, "percus-yevick")[1],
        "S_nn_bmcsl": zero_wavenumber_structure_factor(radii, densities, "bmcsl")[1],
        "k_fit_max_per_m": k_fit,
        "shells_fitted": estimate.shells,
        "reduced_chi_squared": estimate.reduced_chi_squared,
        "k_smallest_per_m": float(shells[0]) if shells.size else float("nan"),
    }


def percus_yevick_structure_factor_at(radii_m: np.ndarray, densities_per_m3: np.ndarray, k_per_m: np.ndarray):
    """PY partial and number-number structure factors of the mixture at the wavenumbers."""
    ureg = get_ureg()
    return mixture_structure_factor(
        np.asarray(densities_per_m3, dtype=float) / ureg.meter**3,
        np.asarray(radii_m, dtype=float) * ureg.meter,
        np.asarray(k_per_m, dtype=float) / ureg.meter,
    )


def rational_function_structure_factor_at(radii_m: np.ndarray, densities_per_m3: np.ndarray, k_per_m: np.ndarray):
    """RFA (BMCSL) partial and number-number structure factors of the mixture at the wavenumbers."""
    ureg = get_ureg()
    return rational_function(radii_m, densities_per_m3).structure_factor(np.asarray(k_per_m, dtype=float) / ureg.meter)


def rational_function_intensity(
    radii_m: np.ndarray, densities_per_m3: np.ndarray, q_per_m: np.ndarray, contrast_per_m2: float
) -> np.ndarray:
    """I(q) in 1/cm with the RFA (BMCSL) partial structure factors."""
    ureg = get_ureg()
    return (
        scattering_intensity(
            np.asarray(densities_per_m3, dtype=float) / ureg.meter**3,
            np.asarray(radii_m, dtype=float) * ureg.meter,
            float(contrast_per_m2) / ureg.meter**2,
            np.asarray(q_per_m, dtype=float) / ureg.meter,
            model="rational-function",
        )
        .to("1/cm")
        .magnitude
    )


def intensity(
    radii_m: np.ndarray, densities_per_m3: np.ndarray, q_per_m: np.ndarray, contrast_per_m2: float
) -> tuple[np.ndarray, np.ndarray]:
    """I(q) in 1/cm with the PY partial structure factors, and with S = 1."""
    ureg = get_ureg()
    arguments = (
        np.asarray(densities_per_m3, dtype=float) / ureg.meter**3,
        np.asarray(radii_m, dtype=float) * ureg.meter,
        float(contrast_per_m2) / ureg.meter**2,
        np.asarray(q_per_m, dtype=float) / ureg.meter,
    )
    return (
        scattering_intensity(*arguments).to("1/cm").magnitude,
        form_factor_intensity(*arguments).to("1/cm").magnitude,
    )


def simulated_intensity(
    radii_m: np.ndarray,
    densities_per_m3: np.ndarray,
    q_per_m: np.ndarray,
    contrast_per_m2: float,
    S_ab: np.ndarray,
    S_ab_error: np.ndarray,
) -> tuple[np.ndarray, np.ndarray]:
    """I(q) in 1/cm from the simulation's partial structure factors at q, and its standard error."""
    ureg = get_ureg()
    intensity, error = partial_structure_intensity(
        np.asarray(densities_per_m3, dtype=float) / ureg.meter**3,
        np.asarray(radii_m, dtype=float) * ureg.meter,
        float(contrast_per_m2) / ureg.meter**2,
        np.asarray(q_per_m, dtype=float) / ureg.meter,
        S_ab,
        S_ab_error,
    )
    return intensity.to("1/cm").magnitude, error.to("1/cm").magnitude


def write_iq_simulation_csv(path: pathlib.Path, q: np.ndarray, columns: Sequence[np.ndarray]) -> None:
    """The simulation's I(q) at the shells' mean |k|, with the theory at the same q."""
    with open(path, "w", newline="", encoding="ascii") as stream:
        writer = csv.writer(stream)
        writer.writerow(
            [
                "q_per_m",
                "I_simulation_per_cm",
                "error_I_simulation_per_cm",
                "I_percus_yevick_per_cm",
                "I_form_factor_per_cm",
            ]
        )
        for row in zip(q, *columns):
            writer.writerow([_number(value) for value in row])


def _number(value: float) -> str:
    return repr(float(value))


def write_sk_csv(
    path: pathlib.Path,
    k: np.ndarray,
    S_ab: np.ndarray,
    S: np.ndarray,
    k_mean: np.ndarray | None = None,
    vector_counts: np.ndarray | None = None,
    S_ab_error: np.ndarray | None = None,
    S_error: np.ndarray | None = None,
) -> None:
    """One row per wavenumber: k (1/m), then the optional shell columns, S_a_b for a <= b and S_nn."""
    pairs = species_pairs(S_ab.shape[0])
    header = ["k_per_m"]
    if k_mean is not None:
        header += ["k_mean_per_m", "vectors"]
    header += [f"S_{a}_{b}" for a, b in pairs] + ["S_nn"]
    if S_ab_error is not None:
        header += [f"error_S_{a}_{b}" for a, b in pairs] + ["error_S_nn"]
    with open(path, "w", newline="", encoding="ascii") as stream:
        writer = csv.writer(stream)
        writer.writerow(header)
        for i in range(len(k)):
            row = [_number(k[i])]
            if k_mean is not None:
                row += [_number(k_mean[i]), str(int(vector_counts[i]))]
            row += [_number(S_ab[a, b, i]) for a, b in pairs] + [_number(S[i])]
            if S_ab_error is not None:
                row += [_number(S_ab_error[a, b, i]) for a, b in pairs] + [_number(S_error[i])]
            writer.writerow(row)


def write_iq_csv(
    path: pathlib.Path, q: np.ndarray, with_structure: np.ndarray, form_only: np.ndarray, with_rfa: np.ndarray
) -> None:
    with open(path, "w", newline="", encoding="ascii") as stream:
        writer = csv.writer(stream)
        writer.writerow(["q_per_m", "I_percus_yevick_per_cm", "I_form_factor_per_cm", "I_rational_function_per_cm"])
        for row in zip(q, with_structure, form_only, with_rfa):
            writer.writerow([_number(value) for value in row])


@dataclass
class ReciprocalResult:
    """What the reciprocal-space stage measured; wavenumbers in 1/m, I in 1/cm."""

    simulation: dict[str, np.ndarray]
    percus_yevick: Any  # StructureFactor at the shells' mean |k|
    q: np.ndarray
    intensity: np.ndarray
    intensity_form_factor: np.ndarray
    summary: dict[str, Any]
    # The simulation's I(q) and its error at the shells' mean |k| (percus_yevick.k).
    intensity_simulation: np.ndarray | None = None
    intensity_simulation_error: np.ndarray | None = None
    rational_function: Any = None  # StructureFactor of the RFA at the shells' mean |k|
    intensity_rational_function: np.ndarray | None = None


def run_reciprocal(
    box: Any,
    radii_m: np.ndarray,
    classes_index: Sequence[int],
    snapshots: Sequence[np.ndarray],
    class_radii_m: np.ndarray,
    densities_per_m3: np.ndarray,
    k_max_diameters: float = StudySettings.k_max_diameters,
    maximum_vectors_per_shell: int = 0,
    threads: int = 0,
    contrast_per_m2: float = StudySettings.contrast_per_m2,
    length_unit: str = "micrometer",
    out: pathlib.Path | None = None,
    progress: StudyProgress | None = None,
    figures: bool = True,
    method: str = "automatic",
) -> ReciprocalResult:
    """S_ab(k) averaged over the configurations, PY and RFA S_ab(k) at the same
    shells and I(q) of the mixture. In ``out``: ``sk_simulation.csv``,
    ``sk_percus_yevick.csv``, ``sk_rational_function.csv``, ``iq.csv``,
    ``iq_simulation.csv`` (the I(q) of the simulated S_ab(k) at its shells,
    with errors) and, unless ``figures`` is false, ``sk_ab.png`` for every
    pair of classes present and ``iq.png``.

    ``class_radii_m`` holds NaN for a class without spheres; theory covers the
    classes present. ``method`` chooses how S(k) is computed (see
    ``Morvane.analysis.structure_factor_grid.compute_structure_factor``).
    """
    if not k_max_diameters > 0.0:
        raise ValueError("k_max must be positive.")
    progress = progress or StudyProgress()
    present = np.flatnonzero(~np.isnan(class_radii_m))
    radii_present, densities_present = class_radii_m[present], densities_per_m3[present]
    mean_diameter = 2.0 * float(np.mean(radii_m))
    k_max = k_max_diameters / mean_diameter

    progress.open("S(k)", len(snapshots), "config")
    try:
        simulated = average_structure_factor(
            box, radii_m, classes_index, snapshots, k_max, maximum_vectors_per_shell, threads, progress, method
        )
    finally:
        progress.close()

    # Theory at each shell's mean |k|, the wavenumber its average stands for.
    shells = ~np.isnan(simulated["k_mean"])
    k_theory = simulated["k_mean"][shells]
    theory = percus_yevick_structure_factor_at(radii_present, densities_present, k_theory)
    classes = len(class_radii_m)
    S_ab = np.full((classes, classes, len(k_theory)), np.nan)
    S_ab[np.ix_(present, present)] = theory.S_ab

    # I(q) from well below the first peak to k_max, evenly in log q.
    q = np.geomspace(0.02 / mean_diameter, k_max, 400)
    with_structure, form_only = intensity(radii_present, densities_present, q, contrast_per_m2)
    rfa = rational_function_structure_factor_at(radii_present, densities_present, k_theory)
    with_rfa = rational_function_intensity(radii_present, densities_present, q, contrast_per_m2)
    # The simulation's own I(q) at its shells, beside the theory there.
    simulated_pairs = np.ix_(present, present, np.flatnonzero(shells))
    simulated_iq = simulated_intensity(
        radii_present,
        densities_present,
        k_theory,
        contrast_per_m2,
        simulated["S_ab"][simulated_pairs],
        simulated["S_ab_error"][simulated_pairs],
    )
    theory_iq = intensity(radii_present, densities_present, k_theory, contrast_per_m2)

    # How far simulation and theory lie apart beyond the first peak, in standard errors.
    beyond = shells & (simulated["k_mean"] * mean_diameter > 8.5)
    deviation = (simulated["S"][beyond] - theory.S[beyond[shells]]) / simulated["S_error"][beyond]
    summary = {
        "k_max_per_m": k_max,
        "contrast_per_m2": float(contrast_per_m2),
        "shells": len(simulated["k"]),
        "configurations": simulated["configurations"],
        "method": simulated["method"],
        "S_nn_rms_deviation_beyond_first_peak_in_errors": float(np.sqrt(np.mean(deviation**2)))
        if deviation.size
        else float("nan"),
        "zero_wavenumber": zero_wavenumber_comparison(simulated, class_radii_m, densities_per_m3),
    }

    if out is not None:
        write_sk_csv(
            out / "sk_simulation.csv",
            simulated["k"],
            simulated["S_ab"],
            simulated["S"],
            simulated["k_mean"],
            simulated["vector_counts"],
            simulated["S_ab_error"],
            simulated["S_error"],
        )
        write_sk_csv(out / "sk_percus_yevick.csv", k_theory, S_ab, theory.S)
        S_ab_rfa = np.full_like(S_ab, np.nan)
        S_ab_rfa[np.ix_(present, present)] = rfa.S_ab
        write_sk_csv(out / "sk_rational_function.csv", k_theory, S_ab_rfa, rfa.S)
        write_iq_csv(out / "iq.csv", q, with_structure, form_only, with_rfa)
        write_iq_simulation_csv(out / "iq_simulation.csv", k_theory, [*simulated_iq, *theory_iq])
        if figures:
            scale = meters_per_unit(length_unit)
            k_fine = np.linspace(0.0, k_max, 600)
            fine = percus_yevick_structure_factor_at(radii_present, densities_present, k_fine)
            fine_rfa = rational_function_structure_factor_at(radii_present, densities_present, k_fine)
            fraction = float(np.sum(densities_present * 4.1887902047863905 * radii_present**3))

            def title(name: str, radii: np.ndarray) -> str:
                return mixture_title(name, radii, length_unit, scale, fraction, len(radii_m))

            for a, b in species_pairs(classes):
                if a not in present or b not in present:
                    continue
                ia, ib = int(np.searchsorted(present, a)), int(np.searchsorted(present, b))
                plot_structure_factor_pair(
                    out / f"sk_{a}{b}.png",
                    a,
                    b,
                    simulated["k_mean"],
                    simulated["S_ab"][a, b],
                    simulated["S_ab_error"][a, b],
                    k_fine,
                    fine.S_ab[ia, ib],
                    length_unit,
                    scale,
                    fine_rfa.S_ab[ia, ib],
                    title=title(f"S_{a}{b}(k)", class_radii_m[[a, b]] if a != b else class_radii_m[[a]]),
                )
            plot_intensity(
                out / "iq.png",
                q,
                with_structure,
                form_only,
                length_unit,
                scale,
                (k_theory, *simulated_iq),
                with_rfa,
                title=title("I(q)", radii_present),
            )
    return ReciprocalResult(simulated, theory, q, with_structure, form_only, summary, *simulated_iq, rfa, with_rfa)
