"""Fits of the polydisperse hard-sphere model to measured 1D small-angle scattering.

The model is the sasmodels plugin file shipped beside this module; the fit runs
through sasmodels' own bumps interface, so the instrument resolution of the
data (its dq column) smears the model exactly as SasView would. Reading
canSAS XML and NXcanSAS files needs ``sasdata``; sasmodels and bumps are needed
for the fit itself (``pip install 'morvane[sas]'``).
"""

from __future__ import annotations

import json
import math
import pathlib
from collections.abc import Sequence
from dataclasses import dataclass, field
from typing import Any

import numpy as np

__all__ = [
    "MODEL_PATH",
    "PARAMETERS",
    "FitOutcome",
    "SasData",
    "fit_polydisperse_hardsphere",
    "format_outcome",
    "read_sas_data",
    "write_fit",
]

MODEL_PATH = pathlib.Path(__file__).with_name("polydisperse_hardsphere.py")
# The model's parameters in the order its table lists them, with sasmodels' scale and background first.
PARAMETERS = ("scale", "background", "sld", "sld_solvent", "radius", "width", "volfraction")
_INSTALL = "pip install 'morvane[sas]'"
# Files these suffixes name are read by sasdata; everything else is a column text file.
_SASDATA_SUFFIXES = {".xml", ".h5", ".hdf5", ".nxs", ".hdf"}
_Q_UNITS_PER_ANGSTROM = {"1/angstrom": 1.0, "1/nm": 0.1}


@dataclass(frozen=True, eq=False)
class SasData:
    """A 1D data set: q and dq in 1/Å, I and dI in the file's intensity unit (1/cm for absolute data)."""

    q: np.ndarray
    intensity: np.ndarray
    error: np.ndarray
    resolution: np.ndarray | None = None


@dataclass(frozen=True, eq=False)
class FitOutcome:
    """Best parameters, their standard errors and the fitted curve on the data's q."""

    values: dict[str, float]
    uncertainties: dict[str, float]
    free: tuple[str, ...]
    distribution: str
    reduced_chi_squared: float
    model: np.ndarray
    residuals: np.ndarray = field(repr=False)


def _checked(q, intensity, error, resolution) -> SasData:
    columns = [np.asarray(values, dtype=np.float64) for values in (q, intensity, error)]
    if resolution is not None:
        resolution = np.asarray(resolution, dtype=np.float64)
        # A file without a resolution may fill the column with zeros.
        if not np.any(resolution > 0.0):
            resolution = None
    if columns[0].size < 2:
        raise ValueError("the data hold fewer than two points.")
    every = [*columns] + ([resolution] if resolution is not None else [])
    if not all(np.all(np.isfinite(values)) for values in every):
        raise ValueError("the data hold a value that is not finite.")
    if not np.all(columns[0] > 0.0):
        raise ValueError("every q of the data must be positive.")
    if not np.all(columns[2] > 0.0):
        raise ValueError("every intensity error dI must be positive; a fit weights the points by them.")
    return SasData(*columns, resolution)


def _read_columns(path: pathlib.Path) -> np.ndarray:
    rows = []
    for line in path.read_text().splitlines():
        words = line.replace(",", " ").split()
        if not words or words[0].startswith("#"):
            continue
        try:
            rows.append([float(word) for word in words])
        except ValueError:
            if rows:
                raise ValueError(f"{path}: a line of text among the numbers: {line.strip()!r}.") from None
            continue  # a header before the numbers
    widths = {len(row) for row in rows}
    if not rows or len(widths) != 1 or widths.pop() not in (3, 4):
        raise ValueError(f"{path}: expected three or four columns q, I, dI[, dq] on every line.")
    return np.array(rows)


def _read_with_sasdata(path: pathlib.Path) -> tuple[Any, float]:
    try:
        from sasdata.dataloader.loader import Loader
    except ImportError:
        raise ImportError(f"reading {path.suffix} files needs sasdata: {_INSTALL}.") from None
    loaded = [
        entry for entry in Loader().load(str(path)) if hasattr(entry, "dy") and getattr(entry, "y", None) is not None
    ]
    if not loaded or np.ndim(loaded[0].x) != 1:
        raise ValueError(f"{path}: no 1D data set in the file.")
    unit = str(getattr(loaded[0], "_xunit", "A^{-1}")).lower()
    return loaded[0], 0.1 if "nm" in unit else 1.0


def read_sas_data(path: str | pathlib.Path, q_unit: str = "1/angstrom") -> SasData:
    """Read three/four-column text (q, I, dI[, dq]) or, through sasdata, canSAS XML and NXcanSAS.

    Parameters
    ----------
    path : str or pathlib.Path
        The data file. Text columns may be separated by blanks or commas;
        lines starting with ``#`` and a header before the numbers are skipped.
    q_unit : str
        ``"1/angstrom"`` or ``"1/nm"``: the unit of q and dq in a text file
        (canSAS files state their own).

    Returns
    -------
    SasData
        With q and dq in 1/Å; ``resolution`` is None when the file has no dq
        or only zeros.
    """
    path = pathlib.Path(path)
    if q_unit not in _Q_UNITS_PER_ANGSTROM:
        raise ValueError("q_unit must be '1/angstrom' or '1/nm'.")
    if not path.is_file():
        raise FileNotFoundError(f"{path} not found.")
    if path.suffix.lower() in _SASDATA_SUFFIXES:
        data, factor = _read_with_sasdata(path)
        dq = None if data.dx is None else np.asarray(data.dx) * factor
        return _checked(np.asarray(data.x) * factor, data.y, data.dy, dq)
    table = _read_columns(path)
    factor = _Q_UNITS_PER_ANGSTROM[q_unit]
    return _checked(
        table[:, 0] * factor, table[:, 1], table[:, 2], table[:, 3] * factor if table.shape[1] == 4 else None
    )


def _fit_range(name: str, start: float, data: SasData) -> tuple[float, float]:
    if name == "radius":
        return start / 10.0, start * 10.0
    if name == "width":
        return 0.0, 0.7
    if name == "volfraction":
        return 0.0, 0.64
    if name == "scale":
        return start / 100.0, start * 100.0
    if name == "background":
        top = float(np.max(np.abs(data.intensity)))
        return -top, top
    # A contrast may change sign in a fit; keep it within a hundred times its start.
    reach = 100.0 * max(abs(start), 1.0)
    return -reach, reach


def _experiment(data: SasData, values: dict[str, float], distribution: str) -> tuple[Any, Any]:
    try:
        from sasmodels.bumps_model import Experiment, Model
        from sasmodels.core import load_model
        from sasmodels.data import Data1D
    except ImportError:
        raise ImportError(f"fitting needs sasmodels and bumps: {_INSTALL}.") from None
    kernel_model = load_model(str(MODEL_PATH))
    sas = Data1D(x=data.q, y=data.intensity, dx=data.resolution, dy=data.error)
    model = Model(kernel_model, distribution=["schulz", "lognormal"].index(distribution), **values)
    return model, Experiment(data=sas, model=model)


def fit_polydisperse_hardsphere(
    data: SasData,
    start: dict[str, float],
    free: Sequence[str] = ("radius", "width", "volfraction"),
    distribution: str = "schulz",
    method: str = "lm",
    steps: int = 200,
) -> FitOutcome:
    """Least-squares fit of the model to the data, weighted by dI and smeared by dq.

    Parameters
    ----------
    data : SasData
        The measured curve.
    start : dict
        Starting (and, for the fixed ones, final) values of the model's
        parameters in sasmodels' units (Å, 1e-6/Å², 1/cm); missing ones take
        the model's defaults.
    free : sequence of str
        The parameters to fit; each varies within a range around its start
        (radius within a factor ten, width in [0, 0.7], volume fraction in
        [0, 0.64]).
    distribution : str
        ``"schulz"`` or ``"lognormal"``.
    method : str
        A bumps fitter id: ``"lm"`` (Levenberg-Marquardt), ``"amoeba"``,
        ``"de"``, ``"dream"``, ...
    steps : int
        The fitter's step budget.

    Returns
    -------
    FitOutcome
        Standard errors come from the fitter's covariance at the best point.
    """
    unknown = sorted(set(start) - set(PARAMETERS)) + sorted(set(free) - set(PARAMETERS))
    if unknown:
        raise ValueError(f"unknown model parameter {unknown[0]!r}; the parameters are {', '.join(PARAMETERS)}.")
    if distribution not in ("schulz", "lognormal"):
        raise ValueError("distribution must be 'schulz' or 'lognormal'.")
    if not free:
        raise ValueError("no parameter is free to fit.")
    from bumps.fitproblem import FitProblem
    from bumps.fitters import FITTERS, FitDriver

    defaults = {"scale": 1.0, "background": 0.0, "sld": 1.0, "sld_solvent": 6.0, "radius": 50.0}
    values = {**defaults, "width": 0.1, "volfraction": 0.2, **{k: float(v) for k, v in start.items()}}
    model, experiment = _experiment(data, values, distribution)
    for name in free:
        getattr(model, name).range(*_fit_range(name, values[name], data))
    fitters = {fitter.id: fitter for fitter in FITTERS}
    if method not in fitters:
        raise ValueError(f"unknown fit method {method!r}; bumps has {', '.join(sorted(fitters))}.")
    problem = FitProblem(experiment)
    driver = FitDriver(fitclass=fitters[method], problem=problem, monitors=[], steps=int(steps))
    driver.clip()
    best, _ = driver.fit()
    problem.setp(best)
    errors = np.asarray(driver.stderr(), dtype=np.float64)
    labels = problem.labels()
    fitted = dict(zip(labels, (float(v) for v in best)))
    theory = np.asarray(experiment.theory(), dtype=np.float64)
    return FitOutcome(
        values={name: fitted.get(name, values[name]) for name in PARAMETERS},
        uncertainties={label: float(error) for label, error in zip(labels, errors)},
        free=tuple(labels),
        distribution=distribution,
        reduced_chi_squared=float(problem.chisq()),
        model=theory,
        residuals=(data.intensity - theory) / data.error,
    )


_UNITS = {"background": "1/cm", "sld": "1e-6/Å²", "sld_solvent": "1e-6/Å²", "radius": "Å"}


def format_outcome(outcome: FitOutcome) -> str:
    """The parameters with their standard errors, one a line."""
    lines = [f"{outcome.distribution} distribution, reduced chi^2 = {outcome.reduced_chi_squared:.4g}"]
    for name in PARAMETERS:
        value, unit = outcome.values[name], _UNITS.get(name, "")
        if name in outcome.uncertainties:
            lines.append(f"  {name:12s} = {value:.6g} ± {outcome.uncertainties[name]:.2g} {unit}".rstrip())
        else:
            lines.append(f"  {name:12s} = {value:.6g}" + (f" {unit}" if unit else "") + " (fixed)")
    return "\n".join(lines)


def write_fit(outcome: FitOutcome, data: SasData, out: pathlib.Path) -> list[pathlib.Path]:
    """fit.json (parameters, errors), fit.csv (q, I, dI, model, residual), fit.png and fit_residuals.png."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    out = pathlib.Path(out)
    summary = {
        "model": "polydisperse_hardsphere",
        "distribution": outcome.distribution,
        "values": outcome.values,
        "uncertainties": outcome.uncertainties,
        "free": list(outcome.free),
        "reduced_chi_squared": outcome.reduced_chi_squared,
        "units": {"q": "1/angstrom", "intensity": "1/cm", **_UNITS},
    }
    (out / "fit.json").write_text(json.dumps(summary, indent=2) + "\n")
    table = np.column_stack([data.q, data.intensity, data.error, outcome.model, outcome.residuals])
    np.savetxt(
        out / "fit.csv", table, delimiter=",", header="q_per_angstrom,I,dI,I_model,residual_over_dI", comments=""
    )

    figure, axes = plt.subplots(figsize=(6.0, 4.0), dpi=120)
    axes.errorbar(data.q, data.intensity, yerr=data.error, fmt="o", ms=2.5, color="tab:red", lw=0.8, label="data")
    axes.plot(data.q, outcome.model, "-", color="tab:blue", label="exact Percus-Yevick, best fit")
    axes.set_xscale("log")
    if np.all(data.intensity > 0.0):
        axes.set_yscale("log")
    axes.set_xlabel("q (1/Å)")
    axes.set_ylabel("I(q)")
    axes.set_title(f"{outcome.distribution}: " + _short(outcome), fontsize=9)
    axes.legend()
    figure.tight_layout()
    figure.savefig(out / "fit.png")
    plt.close(figure)

    figure, axes = plt.subplots(figsize=(6.0, 2.8), dpi=120)
    axes.plot(data.q, outcome.residuals, "o", ms=2.5, color="tab:red")
    axes.axhline(0.0, color="0.4", lw=0.8)
    for level in (-2.0, 2.0):
        axes.axhline(level, color="0.7", lw=0.8, ls="--")
    axes.set_xscale("log")
    axes.set_xlabel("q (1/Å)")
    axes.set_ylabel("(I - model) / dI")
    figure.tight_layout()
    figure.savefig(out / "fit_residuals.png")
    plt.close(figure)
    return [out / name for name in ("fit.json", "fit.csv", "fit.png", "fit_residuals.png")]


def _short(outcome: FitOutcome) -> str:
    parts = []
    for name in ("radius", "width", "volfraction"):
        value = outcome.values[name]
        error = outcome.uncertainties.get(name)
        parts.append(f"{name} {value:.4g}" + (f" ± {error:.2g}" if error is not None and math.isfinite(error) else ""))
    return ", ".join(parts)
