"""Structure factors on every wave vector of the box by a non-uniform FFT.

``PackingConfiguration.compute_structure_factor`` sums exp(i k.r) over every
sphere for every wave vector: its cost is N times the number of vectors, and
at a fixed k_max the number of vectors grows with the box volume, so the
cost grows as N^2. The densities of one class on the whole lattice of box
vectors,

    rho_a(n) = sum_{j in a} exp(i 2 pi (n_x x_j / L_x + n_y y_j / L_y + n_z z_j / L_z)),

are exactly a type-1 non-uniform discrete Fourier transform of unit weights
at the angles theta_j = 2 pi r_j / L, which a non-uniform FFT evaluates in
O(N w^3 + K log K) for K lattice points and a kernel w points wide (Dutt and
Rokhlin, SIAM J. Sci. Comput. 14, 1368 (1993); Barnett, Magland and af
Klinteberg, SIAM J. Sci. Comput. 41, C479 (2019)).

From the densities on,
:func:`compute_structure_factor` does what the direct sum does: the same
vectors (half of reciprocal space, k_min <= |k| < k_max, k != 0) in the same
shells, the partials in the Ashcroft-Langreth normalisation, the
number-number structure factor, the standard errors, the mean |k| and the
vector counts; with ``keep_vectors`` the vectors come in the direct sum's
order. Only the last bits differ.

The weights are real, so rho(-n) = conj(rho(n)) and only n_x >= 0 is needed:
shifting the x modes by s (weights exp(i s theta_x)) moves the transform's
centred mode range [-s, s] onto [0, 2 s], which halves the fine grid of the
transform and its FFT.

finufft only spreads (its ``spreadinterponly`` mode, finufft 2.4 on). The
FFT of the fine grid is done here, in place, one axis at a time and pruned to
what the shells use: the y transform only on the z modes up to k_max, the x
transform only on the (n_y, n_z) lines inside the sphere |k| < k_max. The
division by the kernel's Fourier transform happens per kept vector, in the
C++ pass that sums the shells. That transform is integrated from the
spreader's own samples (:class:`_Kernel`), so it is the one finufft's type-1
transform divides by, to rounding.
"""

from __future__ import annotations

import functools
import inspect
import math
import os
from concurrent.futures import ThreadPoolExecutor
from typing import Any

import numpy as np

from .._unit_registry import get_ureg
from .structure_factor import StructureFactor

__all__ = ["DEFAULT_TOLERANCE", "INSTALL_MESSAGE", "METHODS", "chosen_method", "compute_structure_factor", "grid_method_available"]

METHODS = ("automatic", "grid", "direct")

# The transform's requested relative accuracy, and its fine-grid oversampling.
# At 1.25 the fine grid of 100,000 spheres to k = 20 / sigma has 4.9e7 points
# (2 would have 1.9e8); of the grid method's 3 CPU seconds on it, finufft's
# spreading takes about 2, the pruned FFT 0.7 and the shell sums 0.25. That
# oversampling takes a kernel 16 points wide, which reaches about 2e-10 and no
# further. At 3e-10 the shell means of S(k) of that configuration agree with
# the direct sum to 1.6e-10 relative, and a shell's relative error is largest
# where S(k) is smallest (the error of a density is about the tolerance times
# sqrt(N_a), the error of S_ab about twice the tolerance over S_ab): room for
# the acceptance bar of 1e-9 down to S(k) ~ 0.01. A smaller tolerance switches
# to oversampling 2, which costs three to four times as much.
DEFAULT_TOLERANCE = 3e-10
_FINEST_AT_LOW_OVERSAMPLING = 3e-10
# Below about this many sphere-vector terms (a few hundredths of a second on
# one core) the direct sum is as fast as the grid, and the automatic choice
# keeps it, exact to the last bit.
AUTOMATIC_GRID_TERMS = 5e7

_TWO_PI = 6.283185307179586
INSTALL_MESSAGE = "the grid method needs finufft: pip install 'morvane[fast]' (or finufft)."


def grid_method_available() -> bool:
    """Whether the non-uniform FFT library can be imported."""
    try:
        import finufft  # noqa: F401
    except ImportError:
        return False
    return True


def chosen_method(
    configuration: Any, domain: Any, k_max: Any, method: str = "automatic", maximum_vectors_per_shell: int = 0
) -> str:
    """``"grid"`` or ``"direct"``: what :func:`compute_structure_factor` runs for these arguments."""
    if method not in METHODS:
        raise ValueError("method must be 'automatic', 'grid' or 'direct'.")
    if isinstance(maximum_vectors_per_shell, bool) or not isinstance(maximum_vectors_per_shell, (int, np.integer)):
        raise TypeError("maximum_vectors_per_shell must be an integer.")
    if method == "grid" and maximum_vectors_per_shell:
        raise ValueError("maximum_vectors_per_shell applies to the direct sum only: the grid uses every vector.")
    if method != "automatic":
        return method
    if maximum_vectors_per_shell:
        return "direct"
    k_top = _inverse_meters(k_max, "k_max")
    if not (math.isfinite(k_top) and k_top > 0.0):
        return "direct"  # whose checks name the fault
    # Vectors in half of the sphere |k| < k_max, one per (2 pi)^3 / V.
    volume = float(np.prod(domain.lengths.to("meter").magnitude))
    terms = (2.0 / 3.0) * math.pi * k_top**3 * volume / _TWO_PI**3 * configuration.count
    return "grid" if terms > AUTOMATIC_GRID_TERMS and grid_method_available() else "direct"


def _inverse_meters(value: Any, name: str) -> float:
    if isinstance(value, (int, float, str)) or not hasattr(value, "to"):
        raise TypeError(f"{name} must be a pint.Quantity of inverse length.")
    return float(value.to("1/meter").magnitude)


def _lattice_limits(lengths: np.ndarray, k_max: float) -> tuple[np.ndarray, np.ndarray]:
    steps = _TWO_PI / lengths
    limits = np.floor(k_max / steps)
    if np.any(limits > 65536):
        raise ValueError("k_max is too large for the box: more than 65536 wave vectors along an axis.")
    return steps, limits.astype(np.int64)


def compute_structure_factor(
    configuration: Any,
    domain: Any,
    k_max: Any,
    number_of_shells: int | None = None,
    k_min: Any = None,
    *,
    method: str = "automatic",
    maximum_vectors_per_shell: int = 0,
    random_seed: int = 0,
    threads: int = 0,
    keep_vectors: bool = False,
    tolerance: float = DEFAULT_TOLERANCE,
) -> StructureFactor:
    """Partial structure factors S_ab(k) of a configuration, by grid or direct sum.

    Parameters
    ----------
    configuration : PackingConfiguration
        Sphere centres and class labels.
    domain : PackingDomain
        The periodic box, rectangular or cubic.
    k_max, number_of_shells, k_min, keep_vectors
        As for ``PackingConfiguration.compute_structure_factor``: the same
        vectors, shells and results.
    method : {"automatic", "grid", "direct"}
        ``"direct"``: the exact sum of ``PackingConfiguration.
        compute_structure_factor``. ``"grid"``: the densities of every class
        by one non-uniform FFT each (needs ``finufft``). ``"automatic"``: the
        grid when finufft is installed, no vector cap is asked for, and the
        direct sum would take more than about 5e7 sphere-vector terms;
        otherwise the direct sum.
    maximum_vectors_per_shell, random_seed
        The direct sum's per-shell sample. The grid has every vector at no
        extra cost, so a cap only makes sense for the direct sum: with a cap
        ``"automatic"`` takes the direct sum (the same sample as before) and
        ``"grid"`` refuses it.
    threads : int, default=0
        Zero for every core. The direct sum splits its vectors; the grid
        runs one single-threaded transform per class, concurrently, so its
        result too is identical, bit for bit, for any number of threads.
    tolerance : float, default=3e-10
        Requested relative accuracy of the transform (grid only), between
        1e-14 and 1e-6. At the default the shell means of a fluid's S(k)
        agree with the direct sum to a few 1e-10 relative; below 3e-10 the
        transform costs two to three times as much.

    Returns
    -------
    StructureFactor
        As the direct sum returns it.
    """
    method = chosen_method(configuration, domain, k_max, method, maximum_vectors_per_shell)
    if method == "direct":
        return configuration.compute_structure_factor(
            domain,
            k_max,
            number_of_shells=number_of_shells,
            k_min=k_min,
            maximum_vectors_per_shell=int(maximum_vectors_per_shell),
            random_seed=random_seed,
            threads=threads,
            keep_vectors=keep_vectors,
        )
    if not (isinstance(tolerance, (int, float)) and 1e-14 <= tolerance <= 1e-6):
        raise ValueError("tolerance must be between 1e-14 and 1e-6.")
    try:
        import finufft
    except ImportError as error:
        raise ImportError(INSTALL_MESSAGE) from error
    return _grid(finufft, configuration, domain, k_max, number_of_shells, k_min, threads, keep_vectors, tolerance)


def _checked_problem(configuration: Any, domain: Any, k_max: Any, number_of_shells: Any, k_min: Any):
    """The direct sum's checks and messages, in its order."""
    k_top = _inverse_meters(k_max, "k_max")
    k_low = 0.0 if k_min is None else _inverse_meters(k_min, "k_min")
    positions = np.asarray(configuration.positions.to("meter").magnitude, dtype=float).reshape(-1, 3)
    labels = np.asarray(configuration.classes_index, dtype=np.int64)
    lengths = np.asarray(domain.lengths.to("meter").magnitude, dtype=float)
    if number_of_shells is None:
        steps = (k_top - k_low) / (_TWO_PI / float(lengths.max()))
        number_of_shells = math.ceil(steps) if math.isfinite(steps) and 1.0 <= math.ceil(steps) < 1e9 else 1
    elif isinstance(number_of_shells, bool) or not isinstance(number_of_shells, (int, np.integer)):
        raise TypeError("number_of_shells must be an integer.")
    if len(labels) == 0:
        raise ValueError("at least one particle is required for the structure factor.")
    if not domain.periodic:
        raise ValueError("the structure factor needs a periodic domain.")
    if not (math.isfinite(k_top) and k_top > 0.0):
        raise ValueError("k_max must be positive and finite.")
    if not (math.isfinite(k_low) and 0.0 <= k_low < k_top):
        raise ValueError("k_min must be non-negative and below k_max.")
    if number_of_shells <= 0:
        raise ValueError("number_of_shells must be > 0.")
    if labels.min() < 0:
        raise ValueError("Invalid class index in class_index_values.")
    if not np.all(np.isfinite(positions)):
        raise ValueError("positions must contain only finite values.")
    return positions, labels, lengths, k_low, k_top, int(number_of_shells)


def _angles(positions: np.ndarray, lengths: np.ndarray) -> np.ndarray:
    """2 pi x / L of the coordinates folded into [0, L): small angles, whose
    phases the transform's kernel locates best."""
    folded = np.fmod(positions, lengths)
    folded = np.where(folded < 0.0, folded + lengths, folded)
    return _TWO_PI * (folded / lengths)


def _smooth_even(least: float) -> int:
    """The smallest even size at least ``least`` with no prime factor above 5."""
    size = max(2, math.ceil(least))
    size += size % 2
    while True:
        rest = size
        for prime in (2, 3, 5):
            while rest % prime == 0:
                rest //= prime
        if rest == 1:
            return size
        size += 2


# Gauss-Legendre nodes per half grid cell for the kernel's Fourier transform:
# the spreader's kernel is smooth on each half cell (a polynomial of degree
# below 20 when finufft evaluates it by Horner's rule), and from 8 nodes on
# the transform on the kept modes changes by no more than its rounding,
# about 2e-13 relative.
_KERNEL_NODES = 12


class _Kernel:
    """The spreading kernel finufft uses at a tolerance and oversampling, read
    back from its own spreader, and its Fourier transform.

    The type-1 transform is spreading onto a fine grid, an FFT and a division
    by the kernel's Fourier transform. finufft's spreader alone gives the
    kernel's samples phi(l - u) for a point at an offset u of a cell; since
    the kernel is smooth on each half cell, Gauss-Legendre quadrature over u
    of sum_l phi(l - u) exp(i omega (l - u)) is its transform to rounding,
    whatever formula finufft evaluates (ES or PSWF, directly or by Horner's
    rule). The scale of the spreader's samples cancels in the division."""

    def __init__(self, finufft: Any, tolerance: float, oversampling: float) -> None:
        self.options = {"eps": tolerance, "isign": 1, "nthreads": 1, "upsampfac": oversampling, "spreadinterponly": 1}
        self.oversampling = oversampling
        # Long enough in x for the kernel's whole support at any offset, and
        # twice the widest kernel (16 points) across, as finufft asks.
        size, across = 64, 32
        centre = size // 2
        nodes, weights = np.polynomial.legendre.leggauss(_KERNEL_NODES)
        offsets = np.concatenate([0.25 + 0.25 * nodes, 0.75 + 0.25 * nodes])
        self._weights = np.concatenate([0.25 * weights, 0.25 * weights])
        zero = np.zeros(1)
        one = np.ones(1, dtype=complex)

        def spread(offset: float) -> np.ndarray:
            grid = finufft.nufft3d1(
                np.array([_TWO_PI * offset / size]), zero, zero, one, (size, across, across), **self.options
            )
            return grid[:, across // 2, across // 2].real

        samples = np.array([spread(u) for u in offsets])
        # A point on a grid node in y and z puts phi(0)^2 on the x line; one on
        # a node in every axis gives phi(0)^3, which scales the product back.
        self._corner = float(spread(0.0)[centre])
        used = np.any(samples != 0.0, axis=0)
        self.width = int(np.count_nonzero(used))
        self._samples = samples[:, used]
        self._distances = (np.arange(size) - centre)[None, used] - offsets[:, None]

    def fine_size(self, modes: int) -> int:
        """finufft's fine grid for ``modes`` centred modes.

        Its rounding up gives the modes at the edge their accuracy: with
        sizes that may also have the factor 7 (224 x 448 x 448 in place of
        240 x 450 x 450 for 100,000 spheres to k = 20 / sigma) the shell
        means of S(k) move by 2e-9."""
        return _smooth_even(max(self.oversampling * modes, 2 * self.width))

    def axis_factors(self, size: int) -> np.ndarray:
        """1 / Phi(2 pi m / size) for every fine-grid index m, signed as the
        grid's centre at size / 2 asks: (-1)^m."""
        signed = np.arange(size)
        signed = np.where(signed < size - signed, signed, signed - size)
        omega = (_TWO_PI / size) * signed
        transform = np.einsum(
            "q,ql,mql->m", self._weights, self._samples, np.cos(omega[:, None, None] * self._distances[None])
        )
        return np.where(signed % 2 == 0, 1.0, -1.0) / transform

    def corner_square(self) -> float:
        return self._corner * self._corner


@functools.lru_cache(maxsize=8)
def _kernel_of(finufft: Any, tolerance: float, oversampling: float) -> _Kernel:
    """The kernel of a tolerance and oversampling, read back once: some 25 small transforms, which cost
    a study of 3,000 spheres half of each configuration's S(k). It is never changed after it is built."""
    return _Kernel(finufft, tolerance, oversampling)


def _centred_modes(limits: np.ndarray) -> tuple[int, tuple[int, int, int]]:
    """The shift s of the x modes and the transform's centred modes: n_x - s in [-s, s], an odd number,
    n_y, n_z."""
    shift = (int(limits[0]) + 1) // 2
    return shift, (2 * shift + 1, 2 * int(limits[1]) + 1, 2 * int(limits[2]) + 1)


def _class_density(
    finufft: Any,
    kernel: _Kernel,
    angles: np.ndarray,
    limits: np.ndarray,
    reach: np.ndarray,
    sizes: tuple[int, int, int],
) -> np.ndarray:
    """The fine grid whose entry at (n_x - s, n_y, n_z), each index modulo
    the grid's size, times the kernel's correction, is rho(n); valid for
    n_x in [0, 2 s], |n_y| <= limits[1] and |n_z| <= reach[n_y].

    The spreading is finufft's; the FFT is done here in place, axis by axis,
    and pruned: the y transform only for the z modes kept, the x transform
    only for the (n_y, n_z) lines inside the sphere |k| < k_max."""
    shift, _ = _centred_modes(limits)
    weights = np.exp(1j * shift * angles[:, 0])
    fine = finufft.nufft3d1(
        np.ascontiguousarray(angles[:, 0]),
        np.ascontiguousarray(angles[:, 1]),
        np.ascontiguousarray(angles[:, 2]),
        weights,
        sizes,
        **kernel.options,
    )
    ly, lz = int(limits[1]), int(limits[2])
    columns = (slice(0, lz + 1), slice(sizes[2] - lz, sizes[2]))
    for plane in fine:
        _inverse_fft_in_place(plane, 1)
        for part in columns:
            _inverse_fft_in_place(plane[:, part], 0)
    for ny in range(-ly, ly + 1):
        r = int(reach[ny + ly])
        for part in (slice(0, r + 1), slice(sizes[2] - r, sizes[2])) if r > 0 else (slice(0, 1),):
            _inverse_fft_in_place(fine[:, ny % sizes[1], part], 0)
    return fine


# NumPy 2 transforms into a given array, which saves a copy of the fine grid
# per axis (a tenth of the grid method's time); NumPy 1 copies.
_FFT_TAKES_OUT = "out" in inspect.signature(np.fft.ifft).parameters


def _inverse_fft_in_place(block: np.ndarray, axis: int) -> None:
    """sum_m block[m] exp(+2 pi i n m / size) along ``axis``, unscaled."""
    if _FFT_TAKES_OUT:
        np.fft.ifft(block, axis=axis, norm="forward", out=block)
    else:
        block[...] = np.fft.ifft(block, axis=axis, norm="forward")


def _grid(finufft, configuration, domain, k_max, number_of_shells, k_min, threads, keep_vectors, tolerance):
    positions, labels, lengths, k_low, k_top, shells = _checked_problem(
        configuration, domain, k_max, number_of_shells, k_min
    )
    steps, limits = _lattice_limits(lengths, k_top)
    classes = int(labels.max()) + 1
    counts = np.bincount(labels, minlength=classes)
    total = len(labels)
    angles = _angles(positions, lengths)
    shift, modes = _centred_modes(limits)
    # Every class's modes are held at once, 16 bytes each, on a fine grid of
    # about 2.2 points a mode at oversampling 1.25: a quarter of the direct
    # sum's ceiling on lattice points, counted in modes, bounds them.
    ceiling = int(type(configuration).maximum_wave_vectors)
    if math.prod(modes) * classes > ceiling // 4:
        raise ValueError(
            f"the grid up to k_max holds {math.prod(modes)} modes for each of {classes} classes, more than a quarter "
            f"of the ceiling of {ceiling} lattice points; lower k_max or raise "
            "PackingConfiguration.maximum_wave_vectors to allow it."
        )
    workers = max(1, min(classes, int(threads) if threads else (os.cpu_count() or 1)))
    jobs = [angles[labels == a] for a in range(classes)]
    kernel = _kernel_of(finufft, tolerance, 1.25 if tolerance >= _FINEST_AT_LOW_OVERSAMPLING else 2.0)
    sizes = (kernel.fine_size(modes[0]), kernel.fine_size(modes[1]), kernel.fine_size(modes[2]))
    # The largest |n_z| that a vector of each n_y inside |k| < k_max can
    # have, one step of slack as the shells' own bound.
    ky = np.arange(-limits[1], limits[1] + 1) * steps[1]
    reach = np.minimum(limits[2], (np.sqrt(np.maximum(0.0, k_top * k_top - ky * ky)) / steps[2]).astype(np.int64) + 1)

    def density(a: int) -> np.ndarray | None:
        return _class_density(finufft, kernel, jobs[a], limits, reach, sizes) if counts[a] else None

    if workers == 1:
        rho = [density(a) for a in range(classes)]
    else:
        with ThreadPoolExecutor(workers) as pool:
            rho = list(pool.map(density, range(classes)))
    factors = [kernel.axis_factors(size) for size in sizes]
    factors[0] = factors[0] * kernel.corner_square()
    sums_of = type(configuration)._grid_shell_sums
    return _shell_statistics(
        sums_of, rho, factors, shift, counts, total, steps, limits, k_low, k_top, shells, keep_vectors
    )


def _shell_statistics(sums_of, fine, factors, shift, counts, total, steps, limits, k_low, k_top, shells, keep_vectors):
    classes = len(counts)
    pairs = [(a, b) for a in range(classes) for b in range(a, classes)]
    with np.errstate(divide="ignore"):
        norms = 1.0 / np.sqrt(counts[:, None].astype(float) * counts[None, :])
    width = (k_top - k_low) / shells
    found = sums_of(
        fine,
        factors,
        shift,
        [float(s) for s in steps],
        [int(n) for n in limits],
        k_low,
        k_top,
        width,
        shells,
        norms,
        float(total),
        keep_vectors,
    )
    sums, squares = found["partial_sum"], found["partial_squares"]
    nn_sum, nn_squares = found["number_number_sum"], found["number_number_squares"]
    magnitude_sum, vector_counts = found["magnitude_sum"], found["vector_counts"]

    centers = k_low + (np.arange(shells) + 0.5) * width
    n = vector_counts.astype(float)
    with np.errstate(invalid="ignore", divide="ignore"):
        k_mean = np.where(vector_counts > 0, magnitude_sum / n, np.nan)
        S_ab = np.full((classes, classes, shells), np.nan)
        S_ab_error = np.full((classes, classes, shells), np.nan)
        for p, (a, b) in enumerate(pairs):
            mean, error = _mean_and_error(sums[p], squares[p], vector_counts)
            S_ab[a, b] = S_ab[b, a] = mean
            S_ab_error[a, b] = S_ab_error[b, a] = error
        S, S_error = _mean_and_error(nn_sum, nn_squares, vector_counts)
    arguments: dict[str, Any] = {}
    if keep_vectors:
        values = found["vector_partial"]
        per_vector = np.empty((len(values), classes, classes))
        for p, (a, b) in enumerate(pairs):
            per_vector[:, a, b] = per_vector[:, b, a] = values[:, p]
        arguments = {
            "vector_indices": found["vector_indices"],
            "vector_shells": found["vector_shells"].astype(np.uint64),
            "vector_S_ab": per_vector,
            "vector_S": found["vector_number_number"],
        }
    ureg = get_ureg()
    return StructureFactor(
        k=centers / ureg.meter,
        S_ab=S_ab,
        S=S,
        number_fractions=counts / total,
        source="simulation",
        k_mean=k_mean / ureg.meter,
        vector_counts=vector_counts.astype(np.uint64),
        S_ab_error=S_ab_error,
        S_error=S_error,
        **arguments,
    )


def _mean_and_error(total: np.ndarray, squares: np.ndarray, count: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    n = count.astype(float)
    mean = np.where(count > 0, total / n, np.nan)
    spread = np.maximum(0.0, squares - total * mean) / (n - 1.0)
    error = np.where(count >= 2, np.sqrt(spread / n), np.nan)
    return mean, error
