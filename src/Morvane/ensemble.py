"""Ensembles: many independent replicas of the study, with error bars.

A replica is one run of ``study.run_study`` for one mixture and one seed. The
replicas of an ensemble run as Dask tasks, on a ``distributed.Client`` the
caller gives or on a local cluster of processes started for the run (the
numerical cores hold the interpreter lock, so threads would not overlap), or
one after another in this process. Each replica writes its study files and a
small result file into its own folder as it finishes; a rerun finds those
results and runs only what is missing. A result depends only on the
parameters, settings and seed, so the aggregate is the same bit for bit
however the replicas were scheduled, retried after a lost worker, or resumed.

Aggregation is per mixture (a point of a scan): the mean and the standard
error of the mean over replicas of every g_ab(r) bin and of every number of
the study summary (packing fractions, contact values, ...), with the
per-replica results kept beside them.

    from Morvane import ensemble, study

    points = ensemble.volume_fraction_scan(study.StudyParameters(spheres=2000), [0.2, 0.3])
    result = ensemble.run_ensemble(points, seeds=range(1, 9), out="ensemble-output")
    point = result.points[1]
    print(point.values["contact_simulation.01"])   # Estimate(mean=..., standard_error=...)
"""

from __future__ import annotations

import csv
import dataclasses
import hashlib
import json
import math
import os
import pathlib
import uuid
import zipfile
from dataclasses import dataclass, field
from typing import Any, Iterable, Sequence

import numpy as np

from . import __version__, study
from ._unit_registry import get_ureg

REPLICA_FILE = "replica.npz"
INSTALL_HINT = "Dask is not installed; install it with: pip install 'morvane[ensemble]'"

# Summary entries that are no result of the physics: wall times and the seed.
_NOT_AVERAGED = ("seconds", "seed")
# Settings that change how fast a replica runs, never what it finds.
_SPEED_SETTINGS = ("threads",)


# --------------------------------------------------------------------------
# Replicas
# --------------------------------------------------------------------------


@dataclass
class Replica:
    """One study to run: a mixture, the run settings and a seed."""

    parameters: study.StudyParameters
    settings: study.StudySettings
    seed: int

    def record(self) -> dict[str, Any]:
        """The replica as JSON: every field of the parameters and settings (so a
        field added later tells replicas apart too), the mixture's numbers as
        floats (so 1 and 1.0 name the same replica), and the package version
        (so an upgrade does not mix old results into new ones)."""
        parameters = dataclasses.asdict(self.parameters)
        parameters["radii"] = [float(r) for r in self.parameters.radii]
        parameters["number_fractions"] = [float(x) for x in self.parameters.number_fractions]
        parameters["volume_fraction"] = float(self.parameters.volume_fraction)
        return _plain(
            {
                "parameters": parameters,
                "settings": _settings_record(self.settings),
                "seed": int(self.seed),
                "version": __version__,
            }
        )

    @property
    def key(self) -> str:
        """Name of the replica's task and folder: readable, and unique to its parameters, settings and seed."""
        text = json.dumps(self.record(), sort_keys=True)
        digest = hashlib.sha256(text.encode("utf-8")).hexdigest()[:12]
        return f"phi{self.parameters.volume_fraction:.6g}-seed{self.seed}-{digest}"


# The arrays of a replica's result file, by field name.
_REPLICA_ARRAYS = (
    "centers_m",
    "g_simulation",
    "g_percus_yevick",
    "class_radii_m",
    "densities_per_m3",
    "k_per_m",
    "S_ab",
    "S",
)


@dataclass
class ReplicaResult:
    """What one replica measured: its summary and its tables (lengths in metres)."""

    key: str
    seed: int
    summary: dict[str, Any]
    centers_m: np.ndarray
    g_simulation: np.ndarray
    g_percus_yevick: np.ndarray
    class_radii_m: np.ndarray
    densities_per_m3: np.ndarray
    # S_ab(k) and the number-number S(k) on the shells' mean |k| (1/m); empty
    # when the study ran without its reciprocal-space stage.
    k_per_m: np.ndarray = field(default_factory=lambda: np.empty(0))
    S_ab: np.ndarray = field(default_factory=lambda: np.empty((0, 0, 0)))
    S: np.ndarray = field(default_factory=lambda: np.empty(0))

    def save(self, path: pathlib.Path) -> None:
        """Write the result in one step: a reader finds the whole file or none."""
        partial = path.with_name(f".{path.name}.{uuid.uuid4().hex}.partial")
        with open(partial, "wb") as stream:
            np.savez(
                stream,
                key=np.str_(self.key),
                seed=np.int64(self.seed),
                summary_json=np.str_(json.dumps(self.summary)),
                **{name: getattr(self, name) for name in _REPLICA_ARRAYS},
            )
        os.replace(partial, path)

    @classmethod
    def load(cls, path: pathlib.Path) -> ReplicaResult:
        # Opened here, so that a damaged file is closed as well.
        with open(path, "rb") as stream, np.load(stream, allow_pickle=False) as data:
            return cls(
                key=str(data["key"]),
                seed=int(data["seed"]),
                summary=json.loads(str(data["summary_json"])),
                **{name: data[name] for name in _REPLICA_ARRAYS},
            )


def _settings_record(settings: study.StudySettings) -> dict[str, Any]:
    return {k: v for k, v in dataclasses.asdict(settings).items() if k not in _SPEED_SETTINGS}


def replica_folder(out: pathlib.Path, replica: Replica) -> pathlib.Path:
    return out / "replicas" / replica.key


def run_replica(replica: Replica, out: str | None) -> ReplicaResult:
    """Run one replica (the body of its task); with a folder, write its study
    files (no figures) and then its result file there."""
    folder = None
    if out is not None:
        folder = replica_folder(pathlib.Path(out), replica)
        folder.mkdir(parents=True, exist_ok=True)
    done = study.run_study(replica.parameters, replica.seed, replica.settings, out=folder, figures=False)
    reciprocal = {}
    if done.reciprocal is not None:
        simulated = done.reciprocal.simulation
        reciprocal = {"k_per_m": simulated["k_mean"], "S_ab": simulated["S_ab"], "S": simulated["S"]}
    result = ReplicaResult(
        key=replica.key,
        seed=replica.seed,
        summary=done.summary,
        centers_m=done.centers_m,
        g_simulation=done.g_simulation,
        g_percus_yevick=done.g_percus_yevick,
        class_radii_m=done.class_radii_m,
        densities_per_m3=done.densities_per_m3,
        **reciprocal,
    )
    if folder is not None:
        result.save(folder / REPLICA_FILE)
    return result


# --------------------------------------------------------------------------
# Aggregation
# --------------------------------------------------------------------------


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
    parameters: study.StudyParameters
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


def aggregate(label: str, parameters: study.StudyParameters, replicas: Sequence[ReplicaResult]) -> EnsemblePoint:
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
        **structure,
    )


@dataclass
class Ensemble:
    """The aggregate of every mixture of the run, and how many replicas ran now."""

    points: list[EnsemblePoint]
    seeds: list[int]
    settings: study.StudySettings
    computed: int = 0
    reused: int = 0
    files: list[pathlib.Path] = field(default_factory=list)

    def record(self) -> dict[str, Any]:
        """What ``ensemble.json`` holds; it depends only on parameters, settings and seeds."""
        return _plain(
            {
                "seeds": self.seeds,
                "settings": _settings_record(self.settings),
                "points": [
                    {
                        "label": point.label,
                        "parameters": dataclasses.asdict(point.parameters),
                        "replicas": len(point.replicas),
                        "mean": {name: e.mean for name, e in point.values.items()},
                        "standard_error": {name: e.standard_error for name, e in point.values.items()},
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


# --------------------------------------------------------------------------
# Running
# --------------------------------------------------------------------------


def volume_fraction_scan(
    parameters: study.StudyParameters, volume_fractions: Iterable[float]
) -> list[study.StudyParameters]:
    """The mixture at each volume fraction (box sides follow from the sphere count)."""
    return [dataclasses.replace(parameters, volume_fraction=float(f)) for f in volume_fractions]


def point_labels(points: Sequence[study.StudyParameters]) -> list[str]:
    """``phi0.3`` for each point of a volume-fraction scan, ``p0``, ``p1``, ... otherwise."""
    labels = [f"phi{p.volume_fraction:.6g}" for p in points]
    if len(set(labels)) == len(labels):
        return labels
    return [f"p{i}" for i in range(len(points))]


def run_ensemble(
    points: study.StudyParameters | Sequence[study.StudyParameters],
    seeds: Iterable[int],
    settings: study.StudySettings | None = None,
    out: str | os.PathLike[str] | None = None,
    client: Any = None,
    workers: int | None = None,
    progress: study.StudyProgress | None = None,
    figures: bool = True,
) -> Ensemble:
    """Run every seed of every mixture and aggregate per mixture.

    ``client`` is a ``distributed.Client``; without one, a local cluster of
    ``workers`` processes (default: one per core) runs the replicas and is
    shut down afterwards, and ``workers=0`` runs them one after another in
    this process without Dask. With a folder ``out``, replicas found there
    are not run again, and the aggregate tables, figures and
    ``ensemble.json`` are written there (figures unless ``figures`` is false).
    ``progress`` hears of each replica done, as the ``"replicas"`` stage.
    """
    points = [points] if isinstance(points, study.StudyParameters) else list(points)
    seeds = [int(s) for s in seeds]
    settings = settings or study.StudySettings()
    progress = progress or study.StudyProgress()
    if not points:
        raise ValueError("give at least one mixture.")
    if not seeds:
        raise ValueError("give at least one seed.")
    if any(s <= 0 for s in seeds):
        raise ValueError("seeds must be positive: seed 0 draws a fresh seed, which no rerun could repeat.")
    if len(set(seeds)) != len(seeds):
        raise ValueError("seeds must be distinct.")
    for parameters in points:
        study.make_domain(parameters)  # a bad mixture fails here, before any task starts
    folder = None if out is None else pathlib.Path(out)
    if folder is not None:
        folder.mkdir(parents=True, exist_ok=True)

    replicas = [Replica(p, settings, s) for p in points for s in seeds]
    results: list[ReplicaResult | None] = [None] * len(replicas)
    if folder is not None:
        for index, replica in enumerate(replicas):
            results[index] = _finished(replica_folder(folder, replica) / REPLICA_FILE, replica)
    missing = [i for i, r in enumerate(results) if r is None]
    reused = len(replicas) - len(missing)

    progress.open("replicas", len(replicas), "replica")
    try:
        if reused:
            progress(reused, "replicas")
        if missing and workers == 0 and client is None:
            for index in missing:
                results[index] = run_replica(replicas[index], None if folder is None else str(folder))
                progress(1, "replicas")
        elif missing:
            _run_on_dask(replicas, missing, results, folder, client, workers, progress)
    finally:
        progress.close()

    labels = point_labels(points)
    done = [r for r in results if r is not None]
    ensemble = Ensemble(
        points=[
            aggregate(labels[p], parameters, done[p * len(seeds) : (p + 1) * len(seeds)])
            for p, parameters in enumerate(points)
        ],
        seeds=seeds,
        settings=settings,
        computed=len(missing),
        reused=reused,
    )
    if folder is not None:
        ensemble.files = write_ensemble(ensemble, folder, figures=figures)
    return ensemble


def _finished(path: pathlib.Path, replica: Replica) -> ReplicaResult | None:
    """The replica's result on disk, or None to run it: a missing, damaged or
    foreign file is no result."""
    if not path.is_file():
        return None
    try:
        result = ReplicaResult.load(path)
    except (OSError, ValueError, KeyError, EOFError, zipfile.BadZipFile):
        return None
    return result if result.key == replica.key else None


def _run_on_dask(
    replicas: list[Replica],
    missing: list[int],
    results: list[ReplicaResult | None],
    folder: pathlib.Path | None,
    client: Any,
    workers: int | None,
    progress: study.StudyProgress,
) -> None:
    try:
        from distributed import Client, LocalCluster, as_completed
    except ImportError:
        raise ModuleNotFoundError(INSTALL_HINT) from None

    own_cluster = None
    if client is None:
        own_cluster = LocalCluster(
            n_workers=workers or os.cpu_count() or 1, threads_per_worker=1, processes=True, dashboard_address=":0"
        )
        client = Client(own_cluster)
    out = None if folder is None else str(folder)
    futures = {}
    try:
        for index in missing:
            replica = replicas[index]
            # The replicas fill the cores; a replica's own threads would only compete.
            if replica.settings.threads is None:
                replica = dataclasses.replace(replica, settings=dataclasses.replace(replica.settings, threads=1))
            futures[client.submit(run_replica, replica, out, key=f"replica-{replica.key}")] = index
        for future in as_completed(list(futures)):
            index = futures[future]
            result = future.result()
            # Held by no one, a result lost with its worker is not computed again.
            future.release()
            results[index] = result
            # A worker without the client's file system kept the file to itself.
            if folder is not None:
                path = replica_folder(folder, replicas[index]) / REPLICA_FILE
                if not path.is_file():
                    path.parent.mkdir(parents=True, exist_ok=True)
                    result.save(path)
            progress(1, "replicas")
    finally:
        for future in futures:
            future.release()
        if own_cluster is not None:
            client.close()
            own_cluster.close()


def _plain(value: Any) -> Any:
    """JSON-ready: tuples as lists, NumPy numbers as Python ones, NaN as null."""
    if isinstance(value, dict):
        return {str(k): _plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_plain(v) for v in value]
    if isinstance(value, np.generic):
        value = value.item()
    if isinstance(value, float) and not math.isfinite(value):
        return None
    return value


# --------------------------------------------------------------------------
# Tables and figures
# --------------------------------------------------------------------------


def write_ensemble(ensemble: Ensemble, out: pathlib.Path, figures: bool = True) -> list[pathlib.Path]:
    """``ensemble.json``, ``ensemble.csv`` (one row per mixture), ``gr_<label>.csv``
    per mixture, and with ``figures`` one g(r) figure for each pair of classes and, for
    a scan, the contact values and Z against volume fraction. Returns the paths."""
    written = [out / "ensemble.json", out / "ensemble.csv"]
    study.write_json(written[0], ensemble.record())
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
        for a, b in _pairs(ensemble.points[0]):
            path = out / f"gr_{a}{b}.png"
            _plot_pair(path, ensemble.points, a, b)
            written.append(path)
        if len(ensemble.points) > 1:
            for quantity, name in (("contact", "contact_vs_volume_fraction.png"), ("z", "z_vs_volume_fraction.png")):
                _plot_scan(out / name, ensemble.points, quantity)
                written.append(out / name)
    return written


def _pairs(point: EnsemblePoint) -> list[tuple[int, int]]:
    present = np.flatnonzero(~np.isnan(point.replicas[0].class_radii_m))
    return [
        (a, b) for a, b in study.species_pairs(len(point.replicas[0].class_radii_m)) if a in present and b in present
    ]


def _write_gr_table(path: pathlib.Path, point: EnsemblePoint) -> None:
    pairs = study.species_pairs(point.g_mean.shape[0])
    columns = ["mean", "standard_error", "percus_yevick"]
    tables = [point.g_mean, point.g_standard_error, point.g_percus_yevick]
    with open(path, "w", newline="", encoding="ascii") as stream:
        writer = csv.writer(stream)
        writer.writerow(["r_m"] + [f"g_{a}_{b}_{c}" for a, b in pairs for c in columns])
        for k, r in enumerate(point.centers_m):
            writer.writerow([repr(float(r))] + [repr(float(t[a, b, k])) for a, b in pairs for t in tables])


def _write_sk_table(path: pathlib.Path, point: EnsemblePoint) -> None:
    """S_ab(k) and S(k) per shell (mean |k| in 1/m): replica mean and standard error."""
    pairs = study.species_pairs(point.S_ab_mean.shape[0])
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


def _pyplot() -> Any:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    return plt


def _plot_pair(path: pathlib.Path, points: Sequence[EnsemblePoint], a: int, b: int) -> None:
    """g_ab(r) of each mixture: the replica mean with a band of one standard error, and PY."""
    plt = _pyplot()
    unit = points[0].parameters.length_unit
    scale = float(get_ureg().Quantity(1.0, unit).to("meter").magnitude)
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
    """PY g_ab on a fine grid, finely resolved at contact (the bin centres would cut the peak)."""
    radii, densities = point.replicas[0].class_radii_m, point.replicas[0].densities_per_m3
    present = np.flatnonzero(~np.isnan(radii))
    fine = np.linspace(0.0, float(point.centers_m[-1]), 1200)
    g = study.percus_yevick(radii[present], densities[present], fine, float(np.nanmin(radii)) / 100.0)
    return fine, g[int(np.searchsorted(present, a)), int(np.searchsorted(present, b))]


def _plot_scan(path: pathlib.Path, points: Sequence[EnsemblePoint], quantity: str) -> None:
    """Contact values (``quantity`` "contact") or Z ("z") against packing fraction:
    replica means with standard errors, beside the closed forms."""
    plt = _pyplot()
    phi = np.array([p.values["packing_fraction_final"].mean for p in points])
    theory = _closed_forms(points)
    figure, axes = plt.subplots(figsize=(6.0, 4.0), dpi=120)
    if quantity == "contact":
        series = [(f"contact_simulation.{a}{b}", f"g_{a}{b}", (a, b)) for a, b in _pairs(points[0])]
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
    scale = float(get_ureg().Quantity(1.0, first.length_unit).to("meter").magnitude)
    radii = np.asarray(first.radii, dtype=float) * scale
    fractions = np.asarray(first.number_fractions, dtype=float)
    fractions = fractions / fractions.sum()
    mean_volume = float(np.sum(fractions * (4.0 / 3.0) * math.pi * radii**3))
    phi = [p.values["packing_fraction_final"].mean for p in points]
    grid = np.linspace(min(phi), max(phi), 100)
    return grid, [study.equation_of_state_theory(radii, f / mean_volume * fractions) for f in grid]
