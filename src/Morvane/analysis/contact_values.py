"""Contact values g_ab(sigma_ab+) of a hard-sphere fluid and its compressibility factor.

Pairs are counted in thin shells just outside contact (``count_contact_shells``
of a configuration): shell k of a pair p, q holds the reduced distances
x = d / (R_p + R_q) in [1 + k w, 1 + (k + 1) w). Widths are in units of each
pair's own contact distance, so the estimate does not depend on the box.

Each shell's count over its ideal-gas expectation is the average of g over
the shell weighted by x^2. A polynomial in (x - 1) is fitted to these shell
averages by weighted least squares, its design matrix holding the same
x^2-weighted shell averages of each power, so a polynomial g is recovered
exactly whatever the shell width; the value at x = 1 is the contact value.
The defaults are 20 shells of 0.005 (the range [1, 1.1]) and a quadratic:
on the Percus-Yevick g of one species at volume fractions 0.3 and 0.45 this
fit is biased by less than 0.1%.

Statistical errors come from independent blocks: the configurations are cut
into contiguous blocks, each block is fitted on its own, and the error is the
standard deviation of the block values over the square root of their number.

The compressibility factor follows by the virial route of an additive
mixture. With W_ab the sum of sigma_pq^3 over the unordered pairs of classes
a, b (sigma_pq = R_p + R_q),

    Z = beta P / rho = 1 + (2 pi / 3) (2 / (N V)) sum_{a <= b} W_ab g_ab(contact),

which for one species is 1 + (2 pi / 3) ((N - 1) / V) sigma^3 g(sigma+), the
finite-particle form that matches the estimator's normalisation.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Any, Sequence

import numpy as np

__all__ = ["ContactShellSamples", "ContactValues", "contact_values", "fit_contact_value"]

SHELL_WIDTH = 0.005
SHELLS = 20
FIT_ORDER = 2
BLOCKS = 10


@dataclass(frozen=True)
class ContactValues:
    """Contact values of a hard-sphere fluid and its virial compressibility factor.

    Attributes
    ----------
    values : numpy.ndarray, shape (species, species)
        g_ab at contact; NaN for a class pair without pairs.
    errors : numpy.ndarray, shape (species, species)
        Standard errors from independent blocks of configurations (NaN with
        fewer than two blocks).
    compressibility_factor : float
        Z = beta P / rho by the virial route.
    compressibility_factor_error : float
        Its standard error from the same blocks.
    shell_width : float
        Width of a shell in units of the contact distance.
    reduced_distances : numpy.ndarray
        Shell centres x (units of the contact distance).
    shell_g : numpy.ndarray, shape (species, species, shells)
        x^2-weighted average of g over each shell, all configurations.
    blocks : int
        Number of blocks the errors come from.
    configurations : int
        Number of configurations counted.
    """

    values: np.ndarray
    errors: np.ndarray
    compressibility_factor: float
    compressibility_factor_error: float
    shell_width: float
    reduced_distances: np.ndarray
    shell_g: np.ndarray
    blocks: int
    configurations: int


def _shell_edges(shell_width: float, shells: int) -> np.ndarray:
    return 1.0 + shell_width * np.arange(shells + 1)


def fit_contact_value(shell_g: np.ndarray, weights: np.ndarray, shell_width: float, order: int = FIT_ORDER) -> float:
    """g at x = 1 from x^2-weighted shell averages of g.

    ``shell_g[k]`` is the average of g(x) x^2 over [1 + k w, 1 + (k + 1) w)
    divided by that of x^2; ``weights`` are the least-squares weights (the
    expected pair counts). Returns NaN when fewer shells carry weight than the
    polynomial has coefficients.
    """
    shell_g = np.asarray(shell_g, dtype=float)
    weights = np.asarray(weights, dtype=float)
    if order < 0:
        raise ValueError("order must not be negative.")
    edges = _shell_edges(shell_width, shell_g.size)
    lower, upper = edges[:-1] - 1.0, edges[1:] - 1.0
    # Shell averages of u^j x^2 with u = x - 1 and x^2 = 1 + 2u + u^2, exactly.
    moments = [(upper ** (n + 1) - lower ** (n + 1)) / (n + 1) for n in range(order + 3)]
    norm = moments[0] + 2.0 * moments[1] + moments[2]
    design = np.column_stack([(moments[j] + 2.0 * moments[j + 1] + moments[j + 2]) / norm for j in range(order + 1)])
    used = (weights > 0.0) & np.isfinite(shell_g)
    if np.count_nonzero(used) < order + 1:
        return float("nan")
    root = np.sqrt(weights[used])
    coefficients, *_ = np.linalg.lstsq(design[used] * root[:, None], shell_g[used] * root, rcond=None)
    return float(coefficients[0])


def _pair_cubes(radii: np.ndarray, labels: np.ndarray, classes: int) -> np.ndarray:
    """W_ab: the sum of (R_p + R_q)^3 over unordered pairs of classes a, b (exact moment sums)."""
    counts = np.bincount(labels, minlength=classes).astype(float)
    s1, s2, s3 = (np.bincount(labels, weights=radii**k, minlength=classes) for k in (1, 2, 3))
    ordered = (
        np.outer(s3, counts) + 3.0 * np.outer(s2, s1) + 3.0 * np.outer(s1, s2) + np.outer(counts, s3)
    )  # sum over p in a, q in b of (R_p + R_q)^3
    w = ordered.copy()
    # Pairs within a class: drop p = q ((2 R_p)^3) and count each pair once.
    np.fill_diagonal(w, 0.5 * (np.diag(ordered) - 8.0 * s3))
    return w


class ContactShellSamples:
    """Contact-shell pair counts of configurations of one fluid, sample by sample.

    Add configurations as they are sampled (``add``), save and load the
    counts (``save``, ``load``), and fit them at the end
    (``contact_values``); only the counts are kept, not the positions.

    Parameters
    ----------
    domain : PackingDomain
        The box the configurations live in.
    shell_width, shells : float, int
        Shells [1 + k w, 1 + (k + 1) w) of the reduced distance x = d / (R_p + R_q).
    """

    def __init__(self, domain: Any, shell_width: float = SHELL_WIDTH, shells: int = SHELLS) -> None:
        if not (shell_width > 0.0 and math.isfinite(shell_width)):
            raise ValueError("shell_width must be finite and positive.")
        if int(shells) < 1:
            raise ValueError("shells must be positive.")
        self.domain = domain
        self.shell_width = float(shell_width)
        self.shells = int(shells)
        self.volume_m3 = float(domain.volume.to("meter**3").magnitude)
        # Per sample: pair counts (classes, classes, shells), the ideal-gas
        # expectation of each shell, and 2 W_ab / (N V), the weight of g_ab in Z - 1.
        self.counts: list[np.ndarray] = []
        self.expected: list[np.ndarray] = []
        self.z_weights: list[np.ndarray] = []

    def __len__(self) -> int:
        return len(self.counts)

    def _shell_factors(self) -> np.ndarray:
        edges = _shell_edges(self.shell_width, self.shells)
        return (4.0 / 3.0) * math.pi * (edges[1:] ** 3 - edges[:-1] ** 3)

    def add(self, configuration: Any) -> None:
        """Count the pairs of one configuration (a ``PackingConfiguration``) into the shells."""
        shell_counts, inside = configuration.count_contact_shells(self.domain, self.shell_width, self.shells)
        if int(inside.sum()) > 0:
            raise ValueError("configuration has overlapping spheres; contact values need hard spheres.")
        radii = np.asarray(configuration.radii.to("meter").magnitude, dtype=float)
        labels = np.asarray(configuration.classes_index, dtype=np.int64)
        w = _pair_cubes(radii, labels, shell_counts.shape[0])
        self.counts.append(np.asarray(shell_counts, dtype=np.float64))
        self.expected.append(w[:, :, None] * self._shell_factors() / self.volume_m3)
        self.z_weights.append(2.0 * w / (radii.size * self.volume_m3))

    def save(self, path: Any) -> None:
        classes = max((c.shape[0] for c in self.counts), default=0)
        np.savez(
            path,
            shell_width=self.shell_width,
            shells=self.shells,
            counts=_stack(self.counts, classes),
            expected=_stack(self.expected, classes),
            z_weights=_stack(self.z_weights, classes),
        )

    @classmethod
    def load(cls, path: Any, domain: Any) -> ContactShellSamples:
        with np.load(path, allow_pickle=False) as data:
            samples = cls(domain, float(data["shell_width"]), int(data["shells"]))
            samples.counts = list(data["counts"])
            samples.expected = list(data["expected"])
            samples.z_weights = list(data["z_weights"])
        return samples

    def contact_values(self, order: int = FIT_ORDER, blocks: int = BLOCKS) -> ContactValues:
        """Fit the samples: contact values with block errors and the virial Z."""
        if not self.counts:
            raise ValueError("give at least one configuration.")
        if self.shells < order + 1:
            raise ValueError("shells must be at least order + 1.")
        if blocks < 1:
            raise ValueError("blocks must be positive.")
        classes = max(c.shape[0] for c in self.counts)
        counts = _stack(self.counts, classes)
        expected = _stack(self.expected, classes)
        z_weights = _stack(self.z_weights, classes)

        def estimate(selection: slice) -> tuple[np.ndarray, float]:
            return _estimate(counts[selection], expected[selection], z_weights[selection], self.shell_width, order)

        values, z = estimate(slice(None))
        used_blocks = min(blocks, len(counts))
        bounds = np.linspace(0, len(counts), used_blocks + 1).round().astype(int)
        per_block = [estimate(slice(int(start), int(stop))) for start, stop in zip(bounds[:-1], bounds[1:])]
        if used_blocks >= 2:
            errors = np.std([v for v, _ in per_block], axis=0, ddof=1) / math.sqrt(used_blocks)
            z_error = float(np.std([zb for _, zb in per_block], ddof=1) / math.sqrt(used_blocks))
        else:
            errors = np.full((classes, classes), np.nan)
            z_error = float("nan")
        edges = _shell_edges(self.shell_width, self.shells)
        return ContactValues(
            values=values,
            errors=errors,
            compressibility_factor=z,
            compressibility_factor_error=z_error,
            shell_width=self.shell_width,
            reduced_distances=0.5 * (edges[:-1] + edges[1:]),
            shell_g=_shell_averages(counts, expected)[0],
            blocks=used_blocks,
            configurations=len(counts),
        )

    def sample_values(self, start: int = 0, order: int = FIT_ORDER) -> tuple[np.ndarray, np.ndarray]:
        """Each sample from ``start`` on fitted alone: contact values (samples, classes, classes) and Z
        (samples,), a time series whose mean is the fit of all of them (the shells' weights do not change
        from sample to sample in a box of fixed volume)."""
        classes = max((c.shape[0] for c in self.counts), default=0)
        counts, expected, z_weights = (
            _stack(list(a[start:]), classes) for a in (self.counts, self.expected, self.z_weights)
        )
        fits = [
            _estimate(counts[i : i + 1], expected[i : i + 1], z_weights[i : i + 1], self.shell_width, order)
            for i in range(len(counts))
        ]
        values = np.array([v for v, _ in fits]).reshape(len(fits), classes, classes)
        return values, np.array([z for _, z in fits])


def _shell_averages(counts: np.ndarray, expected: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Shell averages of g over the samples given and the expected counts they are weighted by."""
    total_counts = counts.sum(axis=0)
    total_expected = expected.sum(axis=0)
    with np.errstate(invalid="ignore", divide="ignore"):
        return np.where(total_expected > 0.0, total_counts / total_expected, np.nan), total_expected


def _estimate(
    counts: np.ndarray, expected: np.ndarray, z_weights: np.ndarray, shell_width: float, order: int
) -> tuple[np.ndarray, float]:
    """Contact values and Z of the samples given, fitted together."""
    classes = counts.shape[1]
    shell_g, total_expected = _shell_averages(counts, expected)
    values = np.full((classes, classes), np.nan)
    for a in range(classes):
        for b in range(a, classes):
            values[a, b] = values[b, a] = fit_contact_value(shell_g[a, b], total_expected[a, b], shell_width, order)
    weights = z_weights.mean(axis=0)
    present = np.triu(np.ones((classes, classes), dtype=bool)) & (weights > 0.0)
    return values, 1.0 + 2.0 * math.pi / 3.0 * float(np.sum(weights[present] * values[present]))


def _stack(arrays: Sequence[np.ndarray], classes: int) -> np.ndarray:
    """Samples with fewer classes padded with zeros to ``classes``."""
    if not arrays:
        return np.zeros((0, classes, classes))
    out = np.zeros((len(arrays), classes, classes) + arrays[0].shape[2:])
    for index, array in enumerate(arrays):
        own = array.shape[0]
        out[index, :own, :own] = array
    return out


def contact_values(
    domain: Any,
    configurations: Sequence[Any],
    *,
    shell_width: float = SHELL_WIDTH,
    shells: int = SHELLS,
    order: int = FIT_ORDER,
    blocks: int = BLOCKS,
) -> ContactValues:
    """Contact values and the virial Z from configurations of one fluid.

    Parameters
    ----------
    domain : PackingDomain
        The box the configurations live in.
    configurations : sequence of PackingConfiguration
        Snapshots of the fluid, in the order they were sampled (blocks are
        contiguous runs of them).
    shell_width, shells : float, int
        Shells [1 + k w, 1 + (k + 1) w) of the reduced distance fitted.
    order : int
        Degree of the polynomial fitted (2: quadratic).
    blocks : int
        Number of blocks for the errors (at most one per configuration).

    Returns
    -------
    ContactValues

    Examples
    --------
    >>> values = contact_values(result.domain, snapshots)  # doctest: +SKIP
    >>> values.values[0, 1], values.errors[0, 1], values.compressibility_factor  # doctest: +SKIP
    """
    samples = ContactShellSamples(domain, shell_width, shells)
    for configuration in configurations:
        samples.add(configuration)
    return samples.contact_values(order, blocks)
