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

Modules: ``replicas`` (one replica and its result file), ``aggregate``
(means and standard errors per mixture), ``runner`` (``run_ensemble``),
``files`` and ``figures`` (what an ensemble writes).
"""

from .aggregate import Ensemble, EnsemblePoint, Estimate, aggregate, mean_and_standard_error, summary_values
from .files import write_ensemble
from .replicas import REPLICA_FILE, Replica, ReplicaResult, replica_folder, run_replica
from .runner import INSTALL_HINT, MAXIMUM_WORKERS, point_labels, run_ensemble, volume_fraction_scan

__all__ = [
    "Ensemble",
    "EnsemblePoint",
    "Estimate",
    "INSTALL_HINT",
    "MAXIMUM_WORKERS",
    "REPLICA_FILE",
    "Replica",
    "ReplicaResult",
    "aggregate",
    "mean_and_standard_error",
    "point_labels",
    "replica_folder",
    "run_ensemble",
    "run_replica",
    "summary_values",
    "volume_fraction_scan",
    "write_ensemble",
]
