"""Morvane: packings of hard spheres.

Grow packings by random sequential addition, equilibrate them with hard-sphere
Metropolis Monte Carlo, measure partial pair correlations g_ab(r) and compare
them with the Percus-Yevick theory of hard-sphere mixtures.

Subpackages
-----------
monte_carlo
    Boxes, radius samplers, the RSA and Metropolis simulators and their results.
analysis
    Estimators of configurations: contact values, the simulation's S_ab(k).
analytical
    Theory: the Percus-Yevick domain and mixture solver, equations of state,
    scattering intensities, size distributions.
io
    Packings and trajectories in files (npz, GSD, extended XYZ).
study
    The whole workflow of one packing, ``run_study``, one module per stage.
ensemble
    Many replicas of the study on Dask, averaged with standard errors.
cli
    The ``morvane`` command, one module per subcommand.
"""

from ._unit_registry import get_ureg

__all__ = ["get_ureg", "__version__"]
__version__ = "0.1.0"
