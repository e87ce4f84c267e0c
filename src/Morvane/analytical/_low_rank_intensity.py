r"""I(q) of a Percus-Yevick hard-sphere mixture of one contrast through the rank-two factor of Baxter's Q(k).

Derivation
----------
Baxter's factorisation of the Ornstein-Zernike equation of an additive
hard-sphere mixture (R. J. Baxter, J. Chem. Phys. 52, 4559 (1970)) writes the
matrix of direct correlations C_ij(k) = sqrt(n_i n_j) c_ij(k) as

    I - C(k) = Q^T(-k) Q(k),
    Q_ij(k) = delta_ij - 2 pi sqrt(n_i n_j) int_{lambda_ij}^{sigma_ij} exp(i k r) q_ij(r) dr,

with sigma_ij = R_i + R_j, lambda_ij = R_i - R_j, and in the Percus-Yevick
approximation

    q_ij(r) = a_i (r^2 - sigma_ij^2) / 2 + b_i (r - sigma_ij),
    a_i = (1 - xi3 + 6 R_i xi2) / (1 - xi3)^2,   b_i = -6 R_i^2 xi2 / (1 - xi3)^2,

xi_m = (pi / 6) sum_j n_j (2 R_j)^m. With r = R_i + t, t from -R_j to R_j,
the polynomial is (t - R_j) [a_i (t + R_j) / 2 + a_i R_i + b_i], so

    Q_ij(k) = delta_ij - sqrt(n_i n_j) [g1_i A_j + g2_i B_j] exp(i k R_i),
    g1_i = pi a_i,   g2_i = 2 pi (a_i R_i + b_i),
    A_j = int (t^2 - R_j^2) exp(i k t) dt = -(4/3) R_j^3 Phi(k R_j),
    B_j = int (t - R_j) exp(i k t) dt = 2 R_j^2 (i j1(k R_j) - j0(k R_j)),

Phi(x) = 3 j1(x) / x the sphere's form factor amplitude: the identity minus a
matrix of rank two, U V^T with U = sqrt(n) exp(i k R) (g1, g2) and
V = sqrt(n) (A, B). (A. Vrij, J. Chem. Phys. 71, 3267 (1979) and W. L.
Griffith, R. Triolo and A. L. Compere, Phys. Rev. A 35, 2200 (1987) build the
intensity of polydisperse spheres on this structure.)

The partial structure factors are S = (I - C)^-1 = Q^-1 Q^-H, so with
w_i = sqrt(n_i) F_i, F_i = drho V_i Phi(k R_i) the sphere's amplitude,

    I(q) = w^T S w = |y|^2,   Q^H y = w.

The Woodbury identity gives conj(y) = w + V c, c = M^-1 U^T w, with the 2 x 2
matrix M = I - U^T V. For one contrast drho, F_i = -pi drho A_i, so
U^T w = -pi drho (U^T V) e1 = pi drho (M - I) e1 and c = pi drho (e1 - M^-1 e1):
the spheres' own amplitude cancels exactly against the first part of the
correction, and what is left is

    conj(y_i) = -pi drho sqrt(n_i) (A_i M22 - B_i M21) / det M,
    I(q) = pi^2 drho^2 sum_i n_i |A_i M22 - B_i M21|^2 / |det M|^2,
    M_ab = delta_ab - sum_i n_i g_a,i exp(i q R_i) (A_i, B_i)_b.

Every sum is linear in the densities, so a continuous distribution enters as
a quadrature of it: one 2 x 2 determinant per q and sums over the nodes,
O(nodes x q). Nothing cancels as q -> 0: Phi comes from its series there,
j0 and j1 = x Phi / 3 have none of the closed form's cancellation, and the
intensity is a sum of squares instead of the spheres' own scattering minus a
nearly equal interference. It holds down to q = 0 to rounding.

Continuous distributions
------------------------
The average over a Schulz or log-normal number distribution is the trapezoid
rule in u = ln(R / <R>). These integrands are smooth with rapidly decaying
tails, for which the rule converges exponentially: its error is the Fourier
transform of the integrand at 2 pi / h. An oscillation exp(2 i q R) reaches
that frequency where 2 q R = 2 pi / h, and the integrand there is the weight
of those radii in I(q): p(R) R^6 at q R < 1, p(R) R^2 beyond (the amplitude's
envelope falls like (q R)^-2). The step puts that radius where this weight is
below e^-``_FREQUENCY_DEPTH`` of its largest value, plus a margin for the
envelope's own width; the range covers the radii whose weight in any term
(p R^2 to p R^6) is above e^-``_RANGE_DEPTH`` of its peak.
"""

from __future__ import annotations

import math

import numpy as np

from .scattering import sphere_form_factor

__all__ = ["MAXIMUM_NODES", "continuous_intensity", "low_rank_intensity", "trapezoid_nodes"]

_SPHERE_VOLUME = 4.1887902047863905
# e^-RANGE_DEPTH: the tails left out hold less than this of any moment
# from R^2 to R^6 (the intensity's terms).
_RANGE_DEPTH = 30.0
# e^-FREQUENCY_DEPTH: the weight in I(q) of the radii whose oscillation the
# step no longer resolves.
_FREQUENCY_DEPTH = 22.0
# The envelope's width s in u asks for a frequency margin of about this / s.
_ENVELOPE_MARGIN = 20.0
# The rule reaches 1e-10 of I(q) well within this for widths up to 0.5 and
# q <R> up to 50; a wide log-normal distribution at large q, whose R^6 tail
# reaches hundreds of mean radii, would need more and is less accurate.
MAXIMUM_NODES = 6000
_BLOCK_ELEMENTS = 1 << 18


def low_rank_intensity(densities: np.ndarray, radii: np.ndarray, contrast: float, q: np.ndarray) -> np.ndarray:
    """sum_ij sqrt(n_i n_j) F_i F_j S_ij(q) of the Percus-Yevick mixture, SI units in and out (1/m).

    ``densities`` (1/m^3) and ``radii`` (m) may be the classes of a mixture or
    the nodes of a quadrature (their weights folded into the densities);
    ``contrast`` in 1/m^2 is common to all spheres.
    """
    n = np.asarray(densities, dtype=np.float64)
    radius = np.asarray(radii, dtype=np.float64)
    k = np.asarray(q, dtype=np.float64)
    xi2 = math.pi / 6.0 * float(np.sum(n * (2.0 * radius) ** 2))
    xi3 = math.pi / 6.0 * float(np.sum(n * (2.0 * radius) ** 3))
    gap = 1.0 - xi3
    a = (gap + 6.0 * radius * xi2) / (gap * gap)
    b = -6.0 * radius**2 * xi2 / (gap * gap)
    left = np.stack([math.pi * a * n, 2.0 * math.pi * (a * radius + b) * n])
    # A block of q at a time keeps a dozen nodes x q arrays to some tens of megabytes.
    block = max(1, _BLOCK_ELEMENTS // max(radius.size, 1))
    out = np.empty(k.shape)
    for start in range(0, k.size, block):
        out[start : start + block] = _block(n, radius, left, k[start : start + block])
    return math.pi**2 * contrast**2 * out


def _block(n: np.ndarray, radius: np.ndarray, left: np.ndarray, k: np.ndarray) -> np.ndarray:
    """sum_i n_i |A_i M22 - B_i M21|^2 / |det M|^2 at the wavenumbers k."""
    x = np.outer(radius, k)
    form = sphere_form_factor(x)
    sine, cosine = np.sin(x), np.cos(x)
    j0 = np.divide(sine, x, out=np.ones_like(x), where=x > 0.0)
    j1 = x * form / 3.0
    A = (-4.0 / 3.0) * radius[:, np.newaxis] ** 3 * form
    square = 2.0 * radius[:, np.newaxis] ** 2
    B_re, B_im = -square * j0, square * j1
    # exp(i q R) times A and B, real and imaginary parts.
    parts = np.empty((4,) + x.shape)
    np.multiply(cosine, A, out=parts[0])
    np.multiply(sine, A, out=parts[1])
    np.subtract(cosine * B_re, sine * B_im, out=parts[2])
    np.add(sine * B_re, cosine * B_im, out=parts[3])
    # einsum runs its own loops: a threaded BLAS product of these thin
    # matrices costs far more than the arithmetic on a busy machine.
    sums = np.einsum("an,pnq->apq", left, parts)
    m11 = (1.0 - sums[0, 0]) - 1j * sums[0, 1]
    m12 = -sums[0, 2] - 1j * sums[0, 3]
    m21 = -sums[1, 0] - 1j * sums[1, 1]
    m22 = (1.0 - sums[1, 2]) - 1j * sums[1, 3]
    determinant = m11 * m22 - m12 * m21
    # A M22 - B M21, with A real and B = B_re + i B_im.
    amplitude_re = A * m22.real - (B_re * m21.real - B_im * m21.imag)
    amplitude_im = A * m22.imag - (B_re * m21.imag + B_im * m21.real)
    squares = np.einsum("n,nq->q", n, amplitude_re**2 + amplitude_im**2)
    return squares / (determinant.real**2 + determinant.imag**2)


def log_weight(kind: str, width: float, u: np.ndarray) -> np.ndarray:
    """ln of the number density of u = ln(R / <R>), up to a constant."""
    if kind == "schulz":
        shape = 1.0 / (width * width)
        # u - e^u + 1 without the rounding of e^u near 1, which the large
        # shape of a narrow distribution would magnify.
        return shape * (u - np.expm1(u))
    s2 = math.log1p(width * width)
    return -0.5 * (u + 0.5 * s2) ** 2 / s2


def _where_above(values: np.ndarray, depth: float) -> np.ndarray:
    return np.flatnonzero(values >= values.max() - depth)


def trapezoid_nodes(
    kind: str, width: float, largest_q_mean_radius: float, refinement: float = 1.0
) -> tuple[np.ndarray, np.ndarray]:
    """Nodes R / <R> and number weights (summing to 1) of the trapezoid rule in ln R.

    ``refinement`` > 1 multiplies the tail depths and the frequency margin by
    that factor, for a finer step over a wider range (convergence checks); the
    count is capped at ``MAXIMUM_NODES`` times the refinement.
    """
    s = math.sqrt(math.log1p(width * width))
    # Wide enough for every tail below (the peak of p R^6 moves by 6 s^2).
    half = 80.0 * s + 8.0 * s * s
    coarse = np.linspace(-half, half, 8001)
    base = log_weight(kind, width, coarse)
    depth = _RANGE_DEPTH * refinement
    low = float(coarse[_where_above(base + 2.0 * coarse, depth)[0]])
    high = float(coarse[_where_above(base + 6.0 * coarse, depth)[-1]])
    # The weight of radius R in I(q_max): p R^6 below q R = 1, p R^2 (q R)^-4 above.
    y = largest_q_mean_radius * np.exp(coarse)
    envelope = base + 6.0 * coarse - 4.0 * np.log(np.maximum(y, 1.0))
    top = float(coarse[_where_above(envelope, _FREQUENCY_DEPTH * refinement)[-1]])
    frequency = 2.0 * largest_q_mean_radius * math.exp(top) + _ENVELOPE_MARGIN * refinement / s
    step = 2.0 * math.pi / frequency
    count = min(math.ceil((high - low) / step) + 1, math.ceil(MAXIMUM_NODES * refinement))
    u = np.linspace(low, high, count)
    weights = np.exp(log_weight(kind, width, u) - log_weight(kind, width, u).max())
    return np.exp(u), weights / weights.sum()


def continuous_intensity(
    kind: str,
    mean: float,
    width: float,
    volume_fraction: float,
    contrast: float,
    q: np.ndarray,
    refinement: float = 1.0,
) -> tuple[np.ndarray, int]:
    """I(q) in 1/m of the continuous distribution (SI arguments) and the number of nodes used."""
    relative, weights = trapezoid_nodes(kind, width, float(np.max(q, initial=0.0)) * mean, refinement)
    radius = mean * relative
    densities = weights * (volume_fraction / float(np.sum(weights * (_SPHERE_VOLUME * radius**3))))
    return low_rank_intensity(densities, radius, contrast, q), relative.size
