"""Random sequential addition of non overlapping spheres in a 3D box"""

from typing import Any, ClassVar, Sequence

import numpy as np
import pint

from ..analysis.structure_factor import StructureFactor
from .packing import PackingDomain, PackingStatistics, RadiusSampler
from .results import PackingResult

class PackingConfiguration:
    # Class attribute: the largest classes x classes x bins histogram computed.
    maximum_histogram_entries: ClassVar[int]
    # Class attribute: the most reciprocal-lattice points one structure factor visits.
    maximum_wave_vectors: ClassVar[int]
    @property
    def count(self) -> int: ...
    @staticmethod
    def from_arrays(
        positions: pint.Quantity, radii: pint.Quantity, classes_index: Sequence[int] | np.ndarray
    ) -> PackingConfiguration: ...
    def compute_partial_pair_correlation_function(
        self, domain: PackingDomain, n_bins: int, maximum_pairs: int = 1000000, random_seed: int = 0
    ) -> tuple[np.ndarray, np.ndarray]: ...
    def compute_partial_pair_correlation_function_within(
        self, domain: PackingDomain, n_bins: int, r_max: pint.Quantity, threads: int | None = None
    ) -> tuple[np.ndarray, np.ndarray]: ...
    def count_contact_shells(
        self, domain: PackingDomain, shell_width: float, shells: int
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
    # The grid method's per-shell sums over the fine grids of a non-uniform FFT
    # (Morvane.analysis.structure_factor_grid).
    @staticmethod
    def _grid_shell_sums(
        grids: Sequence[np.ndarray | None],
        corrections: Sequence[np.ndarray],
        shift: int,
        steps: Sequence[float],
        limits: Sequence[int],
        k_low: float,
        k_top: float,
        width: float,
        shells: int,
        norms: np.ndarray,
        total: float,
        keep_vectors: bool,
    ) -> dict[str, np.ndarray]: ...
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
    def _cpp_checkpoint(self) -> tuple[float, str]: ...
    def _cpp_restore(
        self,
        configuration: PackingConfiguration,
        statistics: PackingStatistics,
        largest_sampled_radius: float,
        random_engine_state: str,
    ) -> None: ...
    @property
    def _cpp_statistics(self) -> PackingStatistics: ...
    @property
    def sphere_configuration(self) -> PackingConfiguration: ...
    def _pybind11_conduit_v1_(self, *args: Any) -> Any: ...

class RSASaturation:
    def __init__(
        self,
        simulator: RSASimulator,
        saturation_radius: pint.Quantity | None = None,
        *,
        uniform_phase_rejections: int = 2000,
        trials_per_voxel: float = 1.0,
        kinetics_points_per_decade: int = 10,
    ) -> None: ...
    def run(self, maximum_trials: int = 0) -> PackingResult: ...
    @property
    def saturated(self) -> bool: ...
    @property
    def finished(self) -> bool: ...
    @property
    def phase(self) -> str: ...
    @property
    def voxel_count(self) -> int: ...
    @property
    def voxel_level(self) -> int: ...
    @property
    def unresolved_voxels(self) -> int: ...
    @property
    def remaining_volume(self) -> pint.Quantity: ...
    @property
    def remaining_volume_fraction(self) -> float: ...
    @property
    def trials(self) -> int: ...
    @property
    def equivalent_trials(self) -> float: ...
    @property
    def kinetics(self) -> dict[str, np.ndarray]: ...
    @property
    def saturation_radius(self) -> pint.Quantity: ...
    @property
    def simulator(self) -> RSASimulator: ...
    def _pybind11_conduit_v1_(self, *args: Any) -> Any: ...
