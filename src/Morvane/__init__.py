"""Morvane: packings of hard spheres.

Grow packings by random sequential addition, equilibrate them with hard-sphere
Metropolis Monte Carlo, measure partial pair correlations g_ab(r) and compare
them with the Percus-Yevick theory of hard-sphere mixtures.

Subpackages
-----------
monte_carlo
    Boxes, radius samplers, the RSA and Metropolis simulators and their results.
analytical
    The polydisperse Percus-Yevick domain and the Percus-Yevick mixture solver.

Modules
-------
study
    The whole workflow of one packing, ``run_study``, stage by stage.
ensemble
    Many replicas of the study on Dask, averaged with standard errors.
"""

from ._unit_registry import get_ureg

__all__ = ["get_ureg", "__version__"]
__version__ = "0.1.0"
