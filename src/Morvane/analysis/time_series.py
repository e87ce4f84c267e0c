"""Statistics of correlated series of Monte Carlo measurements.

Successive samples of a Markov chain are correlated, so the plain standard
error of their mean is too small by the square root of the statistical
inefficiency g = 1 + 2 sum_t rho(t), the integrated autocorrelation time in
units of the sampling interval. The autocorrelation function rho(t) and the
self-consistent window of its sum (stop at the first lag M >= c g) follow
A. D. Sokal, "Monte Carlo methods in statistical mechanics: foundations and
new algorithms" (1997), the estimator of ``emcee.autocorr`` (D.
Foreman-Mackey et al., PASP 125, 306 (2013)) to which the tests hold this one.
It is written out here because importing emcee also imports its samplers and
SciPy's statistics, a second or more per process for twenty lines of NumPy.

An independent check of the error comes from blocking (H. Flyvbjerg and
H. G. Petersen, J. Chem. Phys. 91, 461 (1989)): averaging neighbouring
samples in pairs again and again, the naive error of the block means grows
until the blocks are longer than the correlation and then stays on a plateau.
A series too short to show that plateau has no trustworthy error.

The start of the stationary part is the one that leaves the most effectively
independent samples (N - t0) / g(t0) (J. D. Chodera, J. Chem. Theory Comput.
12, 1799 (2016)): a transient inflates g so much that discarding it pays.
"""

from __future__ import annotations

import math
from dataclasses import dataclass

import numpy as np

__all__ = [
    "SeriesStatistics",
    "blocking_errors",
    "detect_equilibration",
    "integrated_time",
    "joint_integrated_time",
    "exponential_block_share",
    "long_block_errors",
    "product_inefficiency",
    "relaxation_time",
    "series_statistics",
]

# Sokal's window: the autocorrelation sum stops at the first lag M >= WINDOW g.
WINDOW = 5.0
# Blocking stops with fewer blocks than this: their spread says too little.
FEWEST_BLOCKS = 8
# A plateau: this many blocking levels, none rising above the first by more than this many joint
# uncertainties.
PLATEAU_LEVELS = 2
PLATEAU_SPREADS = 2.5


def _series(values: object) -> np.ndarray:
    series = np.asarray(values, dtype=float)
    if series.ndim != 1:
        raise ValueError("a time series must be one-dimensional.")
    if not np.all(np.isfinite(series)):
        raise ValueError("a time series must be finite.")
    return series


def integrated_time(values: object) -> float:
    """Statistical inefficiency g >= 1 of a series (its integrated autocorrelation time in samples).

    A constant series, or one of fewer than 2 samples, has g = 1.
    """
    series = _series(values)
    n = series.size
    if n < 2 or np.ptp(series) == 0.0:
        return 1.0
    return _windowed(_autocorrelation(series))


def joint_integrated_time(columns: object, known_mean: float | None = None) -> float:
    """Statistical inefficiency g >= 1 of one mode sampled by several series at once (the columns of a
    (samples, series) array, e.g. the real and imaginary parts of a density mode at wave vectors
    related by symmetry): their normalised autocorrelation functions are averaged before Sokal's
    window is applied, which cuts the noise of the sum by the number of independent series. Constant
    columns count for nothing; none varying, or fewer than 2 samples, give g = 1.

    ``known_mean``: the series' exact mean, when symmetry fixes it (zero for a density mode at k != 0).
    Fluctuations are then taken about it, not about the sample mean: the sample mean of a series not
    much longer than its correlation has soaked up the slow part of the fluctuations, which biases
    g low by about as much as g is (in samples) a fraction of the series' length."""
    table = np.asarray(columns, dtype=float)
    if table.ndim != 2 or not np.all(np.isfinite(table)):
        raise ValueError("columns must be a finite (samples, series) array.")
    varying = [table[:, i] for i in range(table.shape[1]) if np.ptp(table[:, i]) > 0.0]
    if table.shape[0] < 2 or not varying:
        return 1.0
    return _windowed(np.mean([_autocorrelation(series, known_mean) for series in varying], axis=0))


def product_inefficiency(first: object, second: object) -> float:
    """1 + 2 sum_t rho_1(t) rho_2(t) (Sokal's window on the product of the two normalised
    autocorrelation functions): the statistical inefficiency of a covariance, or of a regression slope,
    of two correlated series (M. S. Bartlett's variance of a sample cross-covariance)."""
    a, b = _series(first), _series(second)
    if a.size != b.size:
        raise ValueError("the two series must have the same length.")
    if a.size < 2 or np.ptp(a) == 0.0 or np.ptp(b) == 0.0:
        return 1.0
    return _windowed(_autocorrelation(a) * _autocorrelation(b))


def _autocorrelation(series: np.ndarray, mean: float | None = None) -> np.ndarray:
    n = series.size
    # Autocorrelation by FFT, zero-padded past twice the length so it is not circular.
    size = 1 << (2 * n - 1).bit_length()
    spectrum = np.fft.rfft(series - (series.mean() if mean is None else mean), n=size)
    acf = np.fft.irfft(spectrum * np.conjugate(spectrum), n=size)[:n]
    acf /= acf[0]
    return acf


def _windowed(acf: np.ndarray) -> float:
    n = acf.size
    taus = 2.0 * np.cumsum(acf) - 1.0
    # Sokal's window: the first lag M with M >= WINDOW tau(M), else the whole series.
    short = np.arange(n) < WINDOW * taus
    window = int(np.argmin(short)) if not short.all() else n - 1
    return max(1.0, float(taus[window]))


def blocking_errors(values: object) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Blocking levels of a series: block lengths, the naive error of the mean at each length and the
    uncertainty of that error, while at least ``FEWEST_BLOCKS`` blocks remain."""
    series = _series(values)
    lengths, errors, spreads = [], [], []
    block = 1
    while series.size >= FEWEST_BLOCKS:
        n = series.size
        error = float(np.std(series, ddof=1) / math.sqrt(n))
        lengths.append(block)
        errors.append(error)
        spreads.append(error / math.sqrt(2.0 * (n - 1)))
        series = 0.5 * (series[: n - n % 2][0::2] + series[: n - n % 2][1::2])
        block *= 2
    return np.array(lengths, dtype=np.int64), np.array(errors), np.array(spreads)


def long_block_errors(values: object, shortest_block: float) -> tuple[np.ndarray, np.ndarray]:
    """Naive errors of the mean of blocks of ``b``, ``2 b``, ``4 b``, ... samples (``b`` the
    ``shortest_block`` rounded up) while at least ``FEWEST_BLOCKS`` blocks remain: (block lengths,
    errors), both empty when fewer blocks of length ``b`` fit; samples beyond the last whole block are
    left out.

    Means of blocks much longer than the slowest correlation of a system are independent, whatever
    correlation one series of it shows, so their spread gives the error even of a slow component too
    weak to show in that series' own autocorrelation sum (Flyvbjerg and Petersen). Blocks of any
    length, not only powers of two, keep the series this needs as short as can be.
    """
    series = _series(values)
    block = max(1, math.ceil(shortest_block))
    lengths, errors = [], []
    while series.size // block >= FEWEST_BLOCKS:
        count = series.size // block
        means = series[: count * block].reshape(count, block).mean(axis=1)
        lengths.append(block)
        errors.append(float(np.std(means, ddof=1) / math.sqrt(count)))
        block *= 2
    return np.array(lengths, dtype=np.int64), np.array(errors)


def exponential_block_share(block: object, decay: float) -> np.ndarray:
    """The share of the variance of a long series' mean that blocks of ``block`` samples see of a
    component whose autocorrelation decays as exp(-t / ``decay``):
    1 - (decay / block) (1 - exp(-block / decay)). (The variance of a block mean of length b is
    (2 decay / b) var (1 - (decay / b)(1 - exp(-b / decay))) for b, decay >> 1, of which the first
    factor is what infinitely long blocks give.)"""
    b = np.asarray(block, dtype=float)
    if not decay > 0.0:
        return np.ones_like(b)
    ratio = decay / b
    return 1.0 - ratio * -np.expm1(-1.0 / ratio)


def _plateau(errors: np.ndarray, spreads: np.ndarray, inefficiency: float, lengths: np.ndarray) -> bool:
    """Whether blocking reached a plateau: from some level of blocks of at least 2 g samples on, at least
    ``PLATEAU_LEVELS`` levels none of whose errors rises above that level's by more than
    ``PLATEAU_SPREADS`` joint uncertainties (a curve still rising at its end hides a correlation longer
    than the series resolves)."""
    long = np.flatnonzero(lengths >= 2.0 * inefficiency)
    for start in long[: max(0, long.size - PLATEAU_LEVELS + 1)]:
        later = np.arange(start + 1, lengths.size)
        rise = errors[later] - errors[start]
        if np.all(rise <= PLATEAU_SPREADS * np.hypot(spreads[later], spreads[start])):
            return True
    return False


@dataclass(frozen=True)
class SeriesStatistics:
    """Mean of a correlated series and its error.

    Attributes
    ----------
    mean : float
    error : float
        The larger of sqrt(g var / N) and ``blocking_error``; NaN when blocking reaches no plateau.
    inefficiency : float
        Statistical inefficiency g (samples).
    effective_samples : float
        N / g.
    samples : int
    plateau : bool
        Whether blocking confirms the error (blocks longer than 2 g agree).
    blocking_error : float
        The largest blocking error of blocks of at least 2 g samples (NaN without a plateau).
    """

    mean: float
    error: float
    inefficiency: float
    effective_samples: float
    samples: int
    plateau: bool
    blocking_error: float

    def record(self) -> dict[str, float | int | bool | None]:
        """For JSON: NaN as None."""

        def number(value: float) -> float | None:
            return value if math.isfinite(value) else None

        return {
            "mean": number(self.mean),
            "error": number(self.error),
            "statistical_inefficiency": number(self.inefficiency),
            "effective_samples": number(self.effective_samples),
            "samples": self.samples,
            "plateau": self.plateau,
            "blocking_error": number(self.blocking_error),
        }


def series_statistics(values: object) -> SeriesStatistics:
    """Mean, error from the statistical inefficiency and the blocking plateau test of a series."""
    series = _series(values)
    n = int(series.size)
    if n == 0:
        raise ValueError("a time series needs at least one sample.")
    mean = float(series.mean())
    g = integrated_time(series)
    variance = float(np.var(series, ddof=1)) if n > 1 else float("nan")
    lengths, errors, spreads = blocking_errors(series)
    plateau = n > 1 and (variance == 0.0 or _plateau(errors, spreads, g, lengths))
    blocking = float("nan")
    if plateau and variance > 0.0:
        blocking = float(errors[lengths >= 2.0 * g].max())
    elif plateau:
        blocking = 0.0
    # A slow component too weak to show in the autocorrelation sum still lifts the blocking errors of
    # long blocks: the larger of the two is quoted.
    error = max(math.sqrt(g * variance / n), blocking) if plateau else float("nan")
    return SeriesStatistics(mean, error, g, n / g, n, bool(plateau), blocking)


def detect_equilibration(values: object, candidates: int = 40) -> tuple[int, float, float]:
    """The start t0 of the stationary part of a series: the one among ``candidates`` evenly spaced starts
    that maximises the effective samples (N - t0) / g(t0) of the rest.

    Returns (t0, g of the series from t0, effective samples from t0).
    """
    series = _series(values)
    n = series.size
    if n == 0:
        raise ValueError("a time series needs at least one sample.")
    best = (0, 1.0, float(n))
    best_effective = -1.0
    for start in np.unique(np.linspace(0, max(0, n - 2), max(1, candidates)).astype(int)):
        g = integrated_time(series[start:])
        effective = (n - start) / g
        if effective > best_effective:
            best_effective = effective
            best = (int(start), g, effective)
    return best


def relaxation_time(times: object, correlation: object, level: float = math.exp(-1.0)) -> float:
    """The first time a decaying correlation falls to ``level`` (linear between samples); NaN if it never
    does within the series. ``times`` must increase; the correlation at time 0 is taken as 1."""
    t = np.concatenate([[0.0], np.asarray(times, dtype=float)])
    c = np.concatenate([[1.0], np.asarray(correlation, dtype=float)])
    if t.shape != c.shape:
        raise ValueError("times and correlation must have the same length.")
    below = np.flatnonzero(c <= level)
    if below.size == 0:
        return float("nan")
    i = int(below[0])
    if c[i - 1] == c[i]:
        return float(t[i])
    return float(t[i - 1] + (c[i - 1] - level) * (t[i] - t[i - 1]) / (c[i - 1] - c[i]))
