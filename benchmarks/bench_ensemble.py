"""Ensembles: replicas per second on a local Dask cluster against one process.

ensemble_throughput  8 replicas of a 2,000-sphere study (binary mixture of
                     the default study at volume fraction 0.3; 300 warm-up
                     and 2,000 production sweeps, 20 snapshots, 200 bins;
                     study files written, no figures), run one after another
                     in this process and as tasks on a local cluster of 2
                     worker processes started (and Morvane imported in
                     them) beforehand. Reports the speed-up (goal at least
                     1.7 on 2 cores), the cluster's start-up time, and the
                     scheduler overhead per task
                     twice: the worker time not spent in replicas,
                     (workers x wall - serial wall) / tasks, and the round
                     trip of an empty task; and the CPU seconds of both
                     runs (workers, scheduler and client together), whose
                     difference per task is the overhead however busy the
                     machine. The load average before and after shows how
                     far other processes took the cores: the kernel shares
                     the CPU between sessions first, so on a machine busy
                     with other sessions a second worker process of this
                     one gains little wall time.
"""

from __future__ import annotations

import dataclasses
import os
import tempfile
import time

from run import median_seconds

REPLICAS = 8
WORKERS = 2
SPHERES = 2000


def _nothing() -> None:
    return None


def _import_morvane() -> None:
    """What a worker's first replica would otherwise pay for: imports and the unit registry."""
    from Morvane import ensemble, get_ureg  # noqa: F401

    get_ureg()


def _ensemble_throughput() -> dict:
    from distributed import Client, LocalCluster, wait

    from Morvane import ensemble, study

    parameters = study.StudyParameters(spheres=SPHERES)
    settings = study.StudySettings(warmup_sweeps=300, production_sweeps=2000, snapshots=20, bins=200)
    seeds = range(1, REPLICAS + 1)

    def run(run_settings=settings, **where) -> None:
        with tempfile.TemporaryDirectory() as out:
            ensemble.run_ensemble(parameters, seeds, run_settings, out, figures=False, **where)

    load_before = os.getloadavg()[0]
    cpu = time.process_time()
    serial = median_seconds(lambda: run(workers=0), 1)
    serial_cpu = time.process_time() - cpu
    # The same replicas with one thread for g(r) and S(k), as the workers run
    # them: the gain of distributing alone, apart from the threads a single
    # process already uses.
    serial_one_thread = median_seconds(lambda: run(dataclasses.replace(settings, threads=1), workers=0), 1)
    started = time.perf_counter()
    with LocalCluster(n_workers=WORKERS, threads_per_worker=1, processes=True, dashboard_address=":0") as cluster:
        with Client(cluster) as client:
            client.wait_for_workers(WORKERS)
            client.run(_import_morvane)
            startup = time.perf_counter() - started
            cpu, workers_cpu = time.process_time(), client.run(time.process_time)
            parallel = median_seconds(lambda: run(client=client), 1)
            # Workers' CPU time plus this process's, where the scheduler and client run.
            parallel_cpu = time.process_time() - cpu
            parallel_cpu += sum(client.run(time.process_time).values()) - sum(workers_cpu.values())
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
        "serial_one_thread_seconds": serial_one_thread,
        "speedup_over_one_thread": serial_one_thread / parallel,
        "replicas_per_second": REPLICAS / parallel,
        "serial_replicas_per_second": REPLICAS / serial,
        "speedup": serial / parallel,
        "cluster_startup_seconds": startup,
        "overhead_seconds_per_task": (WORKERS * parallel - serial) / REPLICAS,
        "empty_task_round_trip_seconds": empty,
        "serial_cpu_seconds": serial_cpu,
        "parallel_cpu_seconds": parallel_cpu,
        "overhead_cpu_seconds_per_task": (parallel_cpu - serial_cpu) / REPLICAS,
        "goal_speedup": 1.7,
        # Other processes on the machine take cores from the workers.
        "load_average_before_after": [load_before, os.getloadavg()[0]],
    }


def cases():
    return [_ensemble_throughput]
