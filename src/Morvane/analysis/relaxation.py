"""Cheap observables of a fluid's relaxation, measured on the fly.

The self-intermediate scattering function, isotropically averaged,

    F_s(k, t) = (1/N) sum_i sin(k |dr_i(t)|) / (k |dr_i(t)|),

with dr_i(t) the displacement of sphere i since a time origin, taken from the
engine's accumulated displacements (which keep counting across periodic
boundaries). At k = 2 pi / sigma (sigma the number-mean diameter) it decays
once the spheres have moved about a diameter: the structural (alpha)
relaxation time tau_alpha is where it reaches 1/e.

S(k) near its first peak on a fixed set of the box's wave vectors is a
structural observable: it drifts while a compressed packing relaxes and
fluctuates about a constant value in equilibrium.

In a mixture the slowest mode of a finite box is its composition at the
longest wavelength: the Bhatia-Thornton concentration field

    c(k) = N^(-1/2) sum_j (delta_{s_j a} - x_a) exp(i k.r_j)

(x_a the number fraction of class a) relaxes only by interdiffusion, on a
time 1 / (D k^2) that grows with the square of the box while the cage
relaxation tau_alpha does not. Local demixing of this kind shifts the like
and unlike contact values against each other, so their errors must be judged
on its time scale.
"""

from __future__ import annotations

import math

import numpy as np

__all__ = [
    "box_wave_vectors",
    "concentration_modes",
    "peak_wave_vectors",
    "self_intermediate_scattering",
    "structure_factor_on",
]

# Of a hard-sphere fluid, S(k) peaks near k sigma = 7 (a little more when dense).
PEAK_K_SIGMA = 7.0


def self_intermediate_scattering(displacements_m: np.ndarray, k_per_m: float) -> float:
    """F_s(k, t) from the displacements (N, 3) of the spheres since the time origin."""
    d = np.asarray(displacements_m, dtype=float)
    if d.ndim != 2 or d.shape[1] != 3:
        raise ValueError("displacements must have shape (N, 3).")
    if not (k_per_m > 0.0 and math.isfinite(k_per_m)):
        raise ValueError("k must be finite and positive.")
    if d.shape[0] == 0:
        return 1.0
    x = k_per_m * np.sqrt(np.einsum("ij,ij->i", d, d))
    # np.sinc(y) = sin(pi y) / (pi y), exact 1 at y = 0.
    return float(np.mean(np.sinc(x / math.pi)))


def peak_wave_vectors(box_lengths_m: np.ndarray, mean_diameter_m: float, count: int = 12) -> np.ndarray:
    """Up to ``count`` wave vectors (1/m, shape (count, 3)) of the periodic box whose length is nearest
    ``PEAK_K_SIGMA / mean_diameter_m``, one of each pair +-k, chosen the same way every time."""
    lengths = np.asarray(box_lengths_m, dtype=float)
    if lengths.shape != (3,) or not np.all(lengths > 0.0):
        raise ValueError("box lengths must be three positive lengths.")
    if not (mean_diameter_m > 0.0 and math.isfinite(mean_diameter_m)):
        raise ValueError("mean diameter must be finite and positive.")
    k_peak = PEAK_K_SIGMA / mean_diameter_m
    unit = 2.0 * math.pi / lengths
    reach = np.ceil(k_peak / unit + 1.0).astype(int)
    axes = [np.arange(-r, r + 1) for r in reach]
    n = np.stack(np.meshgrid(*axes, indexing="ij"), axis=-1).reshape(-1, 3)
    # One of each +-k pair: the first non-zero index positive.
    first = np.where(n[:, 0] != 0, n[:, 0], np.where(n[:, 1] != 0, n[:, 1], n[:, 2]))
    n = n[first > 0]
    k = n * unit
    distance = np.abs(np.linalg.norm(k, axis=1) - k_peak)
    # Nearest first; ties broken by the indices so the choice never depends on sorting details.
    order = np.lexsort((n[:, 2], n[:, 1], n[:, 0], distance))
    return np.ascontiguousarray(k[order[:count]])


def structure_factor_on(positions_m: np.ndarray, wave_vectors_per_m: np.ndarray) -> float:
    """S(k) = |sum_j exp(i k.r_j)|^2 / N averaged over the wave vectors given."""
    r = np.asarray(positions_m, dtype=float)
    k = np.asarray(wave_vectors_per_m, dtype=float)
    if r.shape[0] == 0 or k.shape[0] == 0:
        return float("nan")
    phases = r @ k.T
    density = np.cos(phases).sum(axis=0) ** 2 + np.sin(phases).sum(axis=0) ** 2
    return float(np.mean(density) / r.shape[0])


def box_wave_vectors(box_lengths_m: np.ndarray) -> np.ndarray:
    """The smallest wave vector of the periodic box along each axis, 2 pi / L_i e_i (1/m, shape (3, 3))."""
    lengths = np.asarray(box_lengths_m, dtype=float)
    if lengths.shape != (3,) or not np.all(lengths > 0.0):
        raise ValueError("box lengths must be three positive lengths.")
    return np.diag(2.0 * math.pi / lengths)


def concentration_modes(positions_m: np.ndarray, classes: np.ndarray, wave_vectors_per_m: np.ndarray) -> np.ndarray:
    """Real and imaginary parts of c(k) of every class but the last at every wave vector: shape
    (classes - 1, vectors, 2) flattened, empty for one class."""
    r = np.asarray(positions_m, dtype=float)
    labels = np.asarray(classes)
    kinds = np.unique(labels)
    if r.shape[0] == 0 or kinds.size < 2:
        return np.empty(0)
    phases = r @ np.asarray(wave_vectors_per_m, dtype=float).T
    waves = np.stack([np.cos(phases), np.sin(phases)], axis=-1)
    modes = []
    for kind in kinds[:-1]:
        member = (labels == kind).astype(float)
        weights = member - member.mean()
        modes.append(np.einsum("j,jvp->vp", weights, waves) / math.sqrt(r.shape[0]))
    return np.asarray(modes).ravel()
