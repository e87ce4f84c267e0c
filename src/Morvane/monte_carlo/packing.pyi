"""Simulation boxes, radius samplers and run records shared by the Monte Carlo modules."""

from typing import Any, Sequence

import numpy as np
import pint

class PackingDomain:
    def __init__(self, lengths: pint.Quantity | Sequence[pint.Quantity], periodic: bool = True) -> None: ...
    @property
    def lengths(self) -> pint.Quantity: ...
    @property
    def length_x(self) -> pint.Quantity: ...
    @property
    def length_y(self) -> pint.Quantity: ...
    @property
    def length_z(self) -> pint.Quantity: ...
    @property
    def volume(self) -> pint.Quantity: ...
    @property
    def periodic(self) -> bool: ...

class RadiusSampler:
    @property
    def number_of_classes(self) -> int: ...
    @property
    def maximum_radius(self) -> pint.Quantity: ...

class ConstantRadiusSampler(RadiusSampler):
    def __init__(self, radius: pint.Quantity) -> None: ...
    @property
    def radius(self) -> pint.Quantity: ...

class DiscreteRadiusSampler(RadiusSampler):
    def __init__(self, radii: pint.Quantity, number_fractions: Any) -> None: ...
    @property
    def radii(self) -> pint.Quantity: ...
    @property
    def number_fractions(self) -> np.ndarray: ...

class PackingStatistics:
    attempted_insertions: int
    accepted_insertions: int
    rejected_insertions: int
    consecutive_rejections: int
    sphere_count: int
    radius_min: float
    radius_max: float
    radius_mean: float
    radius_median: float
    radius_std: float
    packing_fraction_geometry: float
    packing_fraction_simulator: float
    total_runtime: float
    start_time: float
    end_time: float

class Result:
    @property
    def domain(self) -> PackingDomain: ...
    @property
    def sphere_configuration(self) -> Any: ...
    @property
    def number_of_classes(self) -> int: ...
    @property
    def statistics(self) -> PackingStatistics: ...
    @property
    def partial_volume_fractions(self) -> np.ndarray: ...
    @property
    def partial_sphere_volumes(self) -> pint.Quantity: ...
