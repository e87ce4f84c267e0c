"""Running an ensemble: every seed of every mixture, on Dask or in this process, reusing the replicas a
folder already holds."""

from __future__ import annotations

import contextlib
import dataclasses
import logging
import os
import pathlib
import signal
import threading
from typing import Any, Iterable, Iterator, Sequence

import numpy as np

from ..study import StudyFiles, StudyParameters, StudyProgress, StudySettings, make_domain
from ..study.engines import check_engine
from ..study.limits import check_study_size
from .aggregate import Ensemble, aggregate
from .files import write_ensemble
from .replicas import REPLICA_FILE, Replica, ReplicaResult, finished, replica_folder, run_replica

INSTALL_HINT = "Dask is not installed; install it with: pip install 'morvane[ensemble]'"


def volume_fraction_scan(parameters: StudyParameters, volume_fractions: Iterable[float]) -> list[StudyParameters]:
    """The mixture at each volume fraction (box sides follow from the sphere count)."""
    return [dataclasses.replace(parameters, volume_fraction=float(f)) for f in volume_fractions]


def point_labels(points: Sequence[StudyParameters]) -> list[str]:
    """``phi0.3`` for each point of a volume-fraction scan, ``p0``, ``p1``, ... otherwise."""
    labels = [f"phi{p.volume_fraction:.6g}" for p in points]
    if len(set(labels)) == len(labels):
        return labels
    return [f"p{i}" for i in range(len(points))]


# Seeds reach the engines as unsigned 64-bit integers.
MAXIMUM_SEED = 2**64 - 1


# More processes than this only share the same cores.
MAXIMUM_WORKERS = 1024


def _checked_seeds(seeds: Iterable[int]) -> list[int]:
    values = list(seeds)
    if any(isinstance(s, bool) or not isinstance(s, (int, np.integer)) for s in values):
        raise TypeError("seeds must be integers.")
    values = [int(s) for s in values]
    if any(s > MAXIMUM_SEED for s in values):
        raise ValueError(f"seeds must be at most {MAXIMUM_SEED}.")
    return values


def _check_workers(workers: int | None) -> None:
    if workers is None:
        return
    if isinstance(workers, bool) or not isinstance(workers, (int, np.integer)):
        raise TypeError("workers must be an integer or None.")
    if not 0 <= workers <= MAXIMUM_WORKERS:
        raise ValueError(f"workers must be between 0 and {MAXIMUM_WORKERS}.")


def run_ensemble(
    points: StudyParameters | Sequence[StudyParameters],
    seeds: Iterable[int],
    settings: StudySettings | None = None,
    out: str | os.PathLike[str] | None = None,
    client: Any = None,
    workers: int | None = None,
    progress: StudyProgress | None = None,
    figures: bool = True,
    files: StudyFiles | None = None,
) -> Ensemble:
    """Run every seed of every mixture and aggregate per mixture.

    ``client`` is a ``distributed.Client``; without one, a local cluster of
    ``workers`` processes (default: one per core) runs the replicas and is
    shut down afterwards, and ``workers=0`` runs them one after another in
    this process without Dask. With a folder ``out``, replicas found there
    are not run again, and the aggregate tables, figures and
    ``ensemble.json`` are written there (figures unless ``figures`` is false).
    ``progress`` hears of each replica done, as the ``"replicas"`` stage.
    ``files`` sets the length unit and trajectory format of the replicas'
    study files (never what they find; ``resume`` is not used).
    """
    points = [points] if isinstance(points, StudyParameters) else list(points)
    seeds = _checked_seeds(seeds)
    _check_workers(workers)
    settings = settings or StudySettings()
    progress = progress or StudyProgress()
    if not points:
        raise ValueError("give at least one mixture.")
    if not seeds:
        raise ValueError("give at least one seed.")
    if any(s <= 0 for s in seeds):
        raise ValueError("seeds must be positive: seed 0 draws a fresh seed, which no rerun could repeat.")
    if len(set(seeds)) != len(seeds):
        raise ValueError("seeds must be distinct.")
    check_engine(settings.engine)
    for parameters in points:
        check_study_size(make_domain(parameters), settings)  # a bad mixture fails here, before any task starts
    folder = None if out is None else pathlib.Path(out)
    if folder is not None:
        folder.mkdir(parents=True, exist_ok=True)

    if files is not None:
        files = dataclasses.replace(files, resume=False)
    replicas = [Replica(p, settings, s, files) for p in points for s in seeds]
    results: list[ReplicaResult | None] = [None] * len(replicas)
    if folder is not None:
        for index, replica in enumerate(replicas):
            results[index] = finished(replica_folder(folder, replica) / REPLICA_FILE, replica)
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


def _run_on_dask(
    replicas: list[Replica],
    missing: list[int],
    results: list[ReplicaResult | None],
    folder: pathlib.Path | None,
    client: Any,
    workers: int | None,
    progress: StudyProgress,
) -> None:
    try:
        from distributed import Client, LocalCluster, as_completed
    except ImportError:
        raise ModuleNotFoundError(INSTALL_HINT) from None

    own_cluster = None
    if client is None:
        # No more processes than replicas to run.
        count = min(workers or os.cpu_count() or 1, len(missing))
        with _workers_ignore_interrupts():
            own_cluster = LocalCluster(n_workers=count, threads_per_worker=1, processes=True, dashboard_address=":0")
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
    except KeyboardInterrupt:
        # The caller says it in one line; the shutdown's cancelled tasks have nothing to add.
        _quiet_logs()
        if own_cluster is not None:
            with contextlib.suppress(Exception):
                client.run(_quiet_logs)
        raise
    finally:
        for future in futures:
            future.release()
        if own_cluster is not None:
            client.close()
            own_cluster.close()


def _quiet_logs() -> None:
    logging.getLogger("distributed").setLevel(logging.CRITICAL)


@contextlib.contextmanager
def _workers_ignore_interrupts() -> Iterator[None]:
    """Worker processes started inside inherit an ignored Ctrl-C: it is the client's to handle,
    and workers that took it too would die with tracebacks of their own."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, previous)
