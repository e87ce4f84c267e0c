"""Ensembles: replicas per second on a local Dask cluster against one process.

ensemble_throughput  8 replicas of a 2,000-sphere study (binary mixture of
                     the default study at volume fraction 0.3; 300 warm-up
                     and 2,000 production sweeps, 20 snapshots, 200 bins;
                     study files written, no figures), run one after another
                     in this process and as tasks on a local cluster of 2
                     worker processes started beforehand. Reports the
                     speed-up (goal at least 1.7 on 2 cores), the cluster's
                     start-up time, and the scheduler overhead per task
                     twice: the worker time not spent in replicas,
                     (workers x wall - serial wall) / tasks, and the round
                     trip of an empty task. The load average before and
                     after shows how far other processes took the cores.
"""

from __future__ import annotations

import os
import tempfile
import time

from run import median_seconds

REPLICAS = 8
WORKERS = 2
SPHERES = 2000


def _nothing() -> None:
    return None


def _ensemble_throughput() -> dict:
    from distributed import Client, LocalCluster, wait

    from Morvane import ensemble, study

    parameters = study.StudyParameters(spheres=SPHERES)
    settings = study.StudySettings(warmup_sweeps=300, production_sweeps=2000, snapshots=20, bins=200)
    seeds = range(1, REPLICAS + 1)

    def run(**where) -> None:
        with tempfile.TemporaryDirectory() as out:
            ensemble.run_ensemble(parameters, seeds, settings, out, figures=False, **where)

    load_before = os.getloadavg()[0]
    serial = median_seconds(lambda: run(workers=0), 1)
    started = time.perf_counter()
    with LocalCluster(n_workers=WORKERS, threads_per_worker=1, processes=True, dashboard_address=":0") as cluster:
        with Client(cluster) as client:
            client.wait_for_workers(WORKERS)
            startup = time.perf_counter() - started
            parallel = median_seconds(lambda: run(client=client), 1)
            empty_tasks = 200

            def round_trip() -> None:
                futures = [client.submit(_nothing, pure=False) for _ in range(empty_tasks)]
                wait(futures)
                client.gather(futures)

            empty = median_seconds(round_trip, 3) / empty_tasks
    return {
        "name": "ensemble_throughput",
        "parameters": {
            "replicas": REPLICAS,
            "workers": WORKERS,
            "spheres": SPHERES,
            "volume_fraction": parameters.volume_fraction,
            "warmup_sweeps": settings.warmup_sweeps,
            "production_sweeps": settings.production_sweeps,
            "snapshots": settings.snapshots,
            "bins": settings.bins,
            "cores": os.cpu_count(),
        },
        "median_seconds": parallel,
        "serial_seconds": serial,
        "replicas_per_second": REPLICAS / parallel,
        "serial_replicas_per_second": REPLICAS / serial,
        "speedup": serial / parallel,
        "cluster_startup_seconds": startup,
        "overhead_seconds_per_task": (WORKERS * parallel - serial) / REPLICAS,
        "empty_task_round_trip_seconds": empty,
        "goal_speedup": 1.7,
        # Other processes on the machine take cores from the workers.
        "load_average_before_after": [load_before, os.getloadavg()[0]],
    }


def cases():
    return [_ensemble_throughput]
