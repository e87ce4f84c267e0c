"""Random sequential addition of non overlapping spheres in a 3D box"""

from typing import Any, Sequence

import numpy as np
import pint

from .packing import PackingDomain, PackingStatistics, RadiusSampler
from ..structure_factor import StructureFactor
from .results import PackingResult

class PackingConfiguration:
    @property
    def count(self) -> int: ...
    @staticmethod
    def from_arrays(
        positions: pint.Quantity, radii: pint.Quantity, classes_index: Sequence[int] | np.ndarray
    ) -> PackingConfiguration: ...
    def compute_partial_pair_correlation_function(
        self, domain: PackingDomain, n_bins: int, maximum_pairs: int = 1000000, random_seed: int = 0
    ) -> tuple[np.ndarray, np.ndarray]: ...
    def compute_structure_factor(
        self,
        domain: PackingDomain,
        k_max: pint.Quantity,
        number_of_shells: int | None = None,
        k_min: pint.Quantity | None = None,
        maximum_vectors_per_shell: int = 0,
        random_seed: int = 0,
        threads: int = 0,
        keep_vectors: bool = False,
    ) -> StructureFactor: ...
    def total_sphere_volume(self) -> pint.Quantity: ...
    @property
    def classes_index(self) -> list[int]: ...
    @property
    def positions(self) -> pint.Quantity: ...
    @property
    def radii(self) -> pint.Quantity: ...
    @property
    def number_of_classes(self) -> int: ...
    def _pybind11_conduit_v1_(self, *args: Any) -> Any: ...

class RSAOptions:
    random_seed: int
    maximum_attempts: int
    maximum_spheres: int
    maximum_consecutive_rejections: int
    target_packing_fraction: float
    minimum_center_separation_addition: float
    containment_padding: float
    spatial_grid_cell_size: float
    enforce_radii_distribution: bool
    def __init__(self) -> None: ...
    def _pybind11_conduit_v1_(self, *args: Any) -> Any: ...

class RSASimulator:
    def __init__(self, domain: PackingDomain, radius_sampler: RadiusSampler, options: RSAOptions) -> None: ...
    def reset(self) -> None: ...
    def run(self) -> PackingResult: ...
    def _cpp_attempt_single_insertion(self) -> bool: ...
    @property
    def _cpp_statistics(self) -> PackingStatistics: ...
    @property
    def sphere_configuration(self) -> PackingConfiguration: ...
    def _pybind11_conduit_v1_(self, *args: Any) -> Any: ...
