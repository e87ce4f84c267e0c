"""Laplace-space pair correlations of an additive hard-sphere mixture.

The Laplace transform G_ij(s) = int_0^inf exp(-s r) r g_ij(r) dr of the
Percus-Yevick solution and of its rational-function generalisation share one
form (Yuste, Santos and Lopez de Haro, J. Chem. Phys. 108, 3683 (1998)):

    G(s) = exp(-s sigma_ij) / (2 pi s^2) [L(s) B(s)^-1]_ij,
    L(s) = L0 + L1 s + L2 s^2,
    B(s) = (1 + alpha s) I - A(s),
    A_ij(s) = rho_i [phi2(sigma_i s) sigma_i^3 L0_ij + phi1(sigma_i s) sigma_i^2 L1_ij
                     + phi0(sigma_i s) sigma_i L2_ij],
    phi_n(x) = x^-(n+1) [sum_{m<=n} (-x)^m / m! - exp(-x)].

g_ij(r) -> 1 at large r requires s^2 G(s) = 1 + O(s^2); the orders s^0 and s^1
of that condition are linear in L0 and L1 and solve in closed form, given the
free parameter alpha and L2_ij = 2 pi alpha sigma_ij g_ij(sigma_ij+), which
sets the contact values. alpha = 0 (so L2 = 0) is the exact Percus-Yevick
solution, whose contact values then follow from L1 alone.

Real space. With s^3 B(s) = N(s) + diag(rho_k exp(-sigma_k s)) L(s), N a
matrix polynomial, expanding the inverse in powers of the exponentials gives
r g_ij(r) as a sum over multisets K of species: each term is the inverse
transform of a proper rational function delayed by sigma_ij + sum_K sigma_k,
so it vanishes below that distance ("shells"). A rational function's inverse
transform is the sum of its residues times exp(s t); the residues are taken by
the trapezoid rule on small circles around the zeros of det N, which is
exponentially accurate and needs neither the multiplicities of the poles nor
derivatives. The contact jump and every kink are therefore exact: nothing
rings.

Reciprocal space. h_ij(k) = (4 pi / k^3) Im F(ik) with F(s) = s^2 G(s); near
k = 0, where that quotient cancels, the power series of F is used, whose
coefficients follow from exact power-series arithmetic on the matrices.

All lengths here are reduced by the largest diameter; callers convert.
"""

from __future__ import annotations

import itertools
import math

import numpy as np

# Points of the trapezoid rule on each circle around a cluster of poles; the
# circle keeps a factor of two from the poles inside and outside, so the
# quadrature error is below 2**-64 of the largest term.
_CIRCLE_POINTS = 64
# Below this reduced wavenumber S(k) comes from the power series of F(s).
_SERIES_BELOW = 0.25
_SERIES_ORDER = 24


def _symmetric(M: np.ndarray) -> np.ndarray:
    """(M + M^T) / 2 over the last two axes.

    The form above is symmetric in i and j for the Percus-Yevick contact
    values and for any contact values 1/(1 - eta) + b d_ij, d_ij =
    sigma_i sigma_j / (sigma_i + sigma_j), but not for those of BMCSL, whose
    d_ij^2 term breaks it by up to about 1%. The mean of G_ij and G_ji keeps
    every condition imposed on it exactly: both have the same contact value,
    the same behaviour at small s, and alpha is solved on the mean.
    """
    return 0.5 * (M + np.swapaxes(M, -1, -2))


class LaplaceMixture:
    """G(s) of one mixture; ``diameters`` and ``densities`` reduced (diameter 1 = largest)."""

    def __init__(self, diameters: np.ndarray, densities: np.ndarray, alpha: float, contact: np.ndarray | None):
        sigma = np.asarray(diameters, dtype=float)
        rho = np.asarray(densities, dtype=float)
        self.sigma, self.rho, self.alpha = sigma, rho, float(alpha)
        self.n = sigma.size
        self.eta = math.pi / 6.0 * float(np.sum(rho * sigma**3))
        if not self.eta < 1.0:
            raise ValueError("the packing fraction must be below 1.")
        self.contact_distance = 0.5 * np.add.outer(sigma, sigma)
        if self.alpha == 0.0 or contact is None:
            L2 = np.zeros((self.n, self.n))
        else:
            L2 = 2.0 * math.pi * self.alpha * self.contact_distance * np.asarray(contact, dtype=float)
        m2 = float(np.sum(rho * sigma**2))
        a = 2.0 * math.pi * (self.alpha + 0.5 * sigma) / (1.0 - self.eta)
        l0 = (2.0 * math.pi + math.pi * m2 * a - 2.0 * math.pi * ((rho * sigma) @ L2)) / (1.0 - self.eta)
        self.L0 = np.broadcast_to(l0, (self.n, self.n)).copy()
        self.L1 = a[np.newaxis, :] + 0.5 * sigma[:, np.newaxis] * l0[np.newaxis, :]
        self.L2 = L2

    # -- evaluation at complex s ------------------------------------------------

    def _L(self, s: np.ndarray) -> np.ndarray:
        s = s[:, np.newaxis, np.newaxis]
        return self.L0 + s * (self.L1 + s * self.L2)

    def _N(self, s: np.ndarray) -> np.ndarray:
        """s^3 (1 + alpha s) I - diag(rho) U(s): s^3 B(s) without its exponentials."""
        si = self.sigma[:, np.newaxis]
        U1 = self.L1 - si * self.L0
        U2 = 0.5 * si**2 * self.L0 - si * self.L1 + self.L2
        z = s[:, np.newaxis, np.newaxis]
        U = self.L0 + z * (U1 + z * U2)
        eye = np.eye(self.n)
        return z**3 * (1.0 + self.alpha * z) * eye - self.rho[:, np.newaxis] * U

    @staticmethod
    def _right_divide(X: np.ndarray, M: np.ndarray) -> np.ndarray:
        """X M^-1 for stacks of matrices."""
        return np.swapaxes(np.linalg.solve(np.swapaxes(M, -1, -2), np.swapaxes(X, -1, -2)), -1, -2)

    @staticmethod
    def _phi(order: int, x: np.ndarray) -> np.ndarray:
        """phi_order(x); by its Taylor series where the closed form cancels (|x| < 1)."""
        out = np.empty_like(x)
        small = np.abs(x) < 1.0
        xs = x[small]
        total = np.zeros_like(xs)
        for p in range(21, -1, -1):
            total = total * xs + (-1) ** (p + order) / math.factorial(p + order + 1)
        out[small] = total
        xl = x[~small]
        head = sum((-xl) ** m / math.factorial(m) for m in range(order + 1))
        out[~small] = (head - np.exp(-xl)) / xl ** (order + 1)
        return out

    def F(self, s: np.ndarray) -> np.ndarray:
        """s^2 G(s), shape (len(s), n, n)."""
        s = np.asarray(s, dtype=complex)
        x = np.outer(s, self.sigma)[:, :, np.newaxis]
        si = self.sigma[:, np.newaxis]
        A = self.rho[:, np.newaxis] * (
            self._phi(2, x) * si**3 * self.L0 + self._phi(1, x) * si**2 * self.L1 + self._phi(0, x) * si * self.L2
        )
        z = s[:, np.newaxis, np.newaxis]
        B = (1.0 + self.alpha * z) * np.eye(self.n) - A
        return _symmetric(np.exp(-z * self.contact_distance) / (2.0 * math.pi) * self._right_divide(self._L(s), B))

    # -- power series of F(s) at s = 0 ------------------------------------------

    def series(self, order: int = _SERIES_ORDER) -> np.ndarray:
        """Taylor coefficients F_p of s^2 G(s), p = 0 ... order, shape (order + 1, n, n)."""
        n, si = self.n, self.sigma[:, np.newaxis]
        rho = self.rho[:, np.newaxis]
        A = np.empty((order + 1, n, n))
        for p in range(order + 1):
            A[p] = rho * (
                (-1) ** p * si ** (p + 3) / math.factorial(p + 3) * self.L0
                - (-1) ** p * si ** (p + 2) / math.factorial(p + 2) * self.L1
                + (-1) ** p * si ** (p + 1) / math.factorial(p + 1) * self.L2
            )
        B = -A
        B[0] += np.eye(n)
        if order >= 1:
            B[1] += self.alpha * np.eye(n)
        X = np.empty_like(B)
        inverse0 = np.linalg.inv(B[0])
        for p in range(order + 1):
            acc = np.eye(n) if p == 0 else -sum(B[q] @ X[p - q] for q in range(1, p + 1))
            X[p] = inverse0 @ acc if p else inverse0
        LX = np.empty_like(X)
        for p in range(order + 1):
            LX[p] = self.L0 @ X[p]
            if p >= 1:
                LX[p] += self.L1 @ X[p - 1]
            if p >= 2:
                LX[p] += self.L2 @ X[p - 2]
        E = np.array([(-self.contact_distance) ** p / math.factorial(p) for p in range(order + 1)])
        return _symmetric(np.array([sum(E[q] * LX[p - q] for q in range(p + 1)) for p in range(order + 1)])) / (
            2.0 * math.pi
        )

    # -- reciprocal space -------------------------------------------------------

    def h_hat(self, k: np.ndarray) -> np.ndarray:
        """Fourier transform h_ij(k) (reduced volume units), shape (len(k), n, n)."""
        k = np.asarray(k, dtype=float)
        out = np.empty((k.size, self.n, self.n))
        small = k < _SERIES_BELOW
        if np.any(small):
            F = self.series()
            odd = F[3::2]  # F_{2m+3}
            powers = (-1.0) ** np.arange(odd.shape[0])[:, None] * k[small][None, :] ** (2 * np.arange(odd.shape[0]))[
                :, None
            ]
            out[small] = -4.0 * math.pi * np.einsum("mq,mij->qij", powers, odd)
        large = ~small
        if np.any(large):
            kl = k[large]
            out[large] = 4.0 * math.pi * self.F(1j * kl).imag / kl[:, None, None] ** 3
        return out

    def structure_factor(self, k: np.ndarray) -> np.ndarray:
        """Ashcroft-Langreth S_ij(k) = delta_ij + sqrt(rho_i rho_j) h_ij(k), shape (n, n, len(k))."""
        weights = np.sqrt(np.outer(self.rho, self.rho))
        S = np.eye(self.n) + weights * self.h_hat(k)
        return np.moveaxis(S, 0, -1)

    def inverse_compressibility(self) -> float:
        """d(beta p)/d rho at fixed composition: sum_ij sqrt(x_i x_j) [S(0)^-1]_ij."""
        total = float(np.sum(self.rho))
        root = np.sqrt(self.rho / total)
        return float(root @ np.linalg.inv(self.structure_factor(np.zeros(1))[:, :, 0]) @ root)

    # -- real space -------------------------------------------------------------

    def _poles(self) -> np.ndarray:
        """Zeros of det N(s): eigenvalues of the block companion matrix of N."""
        n, si = self.n, self.sigma[:, np.newaxis]
        rho = self.rho[:, np.newaxis]
        C = [
            -rho * self.L0,
            -rho * (self.L1 - si * self.L0),
            -rho * (0.5 * si**2 * self.L0 - si * self.L1 + self.L2),
            np.eye(n),
        ]
        if self.alpha != 0.0:
            C.append(self.alpha * np.eye(n))
        degree = len(C) - 1
        lead = C[-1][0, 0]
        companion = np.zeros((degree * n, degree * n))
        companion[: (degree - 1) * n, n:] = np.eye((degree - 1) * n)
        for d in range(degree):
            companion[(degree - 1) * n :, d * n : (d + 1) * n] = -C[d] / lead
        return np.linalg.eigvals(companion)

    def _contour(self) -> tuple[np.ndarray, np.ndarray]:
        """Nodes s_q and weights w_q with sum_q w_q f(s_q) = sum of the residues of f at the poles."""
        poles = self._poles()
        clusters = [[p] for p in poles]
        while True:
            circles = []
            for members in clusters:
                centre = complex(np.mean(members))
                spread = max(abs(p - centre) for p in members)
                circles.append((centre, max(2.0 * spread, 0.05)))
            merged = False
            for a, b in itertools.combinations(range(len(clusters)), 2):
                (ca, ra), (cb, rb) = circles[a], circles[b]
                if abs(ca - cb) < 2.0 * (ra + rb):
                    clusters[a] = clusters[a] + clusters[b]
                    del clusters[b]
                    merged = True
                    break
            if not merged:
                break
        # As wide as the neighbours allow: a small circle around a pole of high
        # order cancels badly once exp(s t) varies little on it.
        if len(circles) > 1:
            centres = np.array([c for c, _ in circles])
            gaps = np.abs(centres[:, None] - centres[None, :]) + np.diag(np.full(len(circles), np.inf))
            circles = [(c, max(r, 0.4 * float(np.min(gaps[a])))) for a, (c, r) in enumerate(circles)]
        else:
            circles = [(c, max(r, 1.0)) for c, r in circles]
        roots = np.exp(2j * math.pi * np.arange(_CIRCLE_POINTS) / _CIRCLE_POINTS)
        nodes = np.concatenate([c + r * roots for c, r in circles])
        weights = np.concatenate([r * roots / _CIRCLE_POINTS for _, r in circles])
        return nodes, weights

    def _shells(self, reach: float) -> list[tuple[float, tuple[int, ...]]]:
        """(delay, counts) of every multiset of species with sum counts_k sigma_k <= reach."""
        out = [(0.0, (0,) * self.n)]
        active = [k for k in range(self.n) if self.rho[k] > 0.0]
        frontier = [(0.0, (0,) * self.n, 0)]
        while frontier:
            delay, counts, first = frontier.pop()
            for k in active:
                if k < first:
                    continue
                d = delay + float(self.sigma[k])
                if d <= reach:
                    c = list(counts)
                    c[k] += 1
                    out.append((d, tuple(c)))
                    frontier.append((d, tuple(c), k))
        out.sort()
        return out

    def exact_reach(self) -> float:
        """How far beyond contact the shell sum stays accurate to about 1e-9.

        Shell terms grow like exp(gamma t), gamma the largest real part of a
        pole, and cancel in the sum; exp(7) of growth costs about seven digits.
        """
        growth = max(0.0, float(np.max(self._poles().real)))
        return math.inf if growth == 0.0 else 7.0 / growth

    def pair_correlation(self, r: np.ndarray, max_shells: int = 4000) -> np.ndarray:
        """g_ij at the distances r (reduced), shape (n, n, len(r)).

        Exact shell sums up to the reach of :meth:`exact_reach` (or of
        ``max_shells`` multisets); beyond, the Fourier inversion of the
        closed-form h_ij(k), whose ringing from the contact jump has died
        out that far from contact.
        """
        r = np.asarray(r, dtype=float)
        g = np.zeros((self.n, self.n, r.size))
        reach = min(self.exact_reach(), max(0.0, float(np.max(r)) - float(np.min(self.contact_distance))))
        shells = self._shells(reach)
        if len(shells) > max_shells:
            reach = 0.5 * (shells[max_shells - 1][0] + shells[max_shells][0])
            shells = shells[:max_shells]
        delays = np.array([d for d, _ in shells])
        index = {counts: position for position, (_, counts) in enumerate(shells)}
        pairs = [(i, j) for i in range(self.n) for j in range(i, self.n)]
        near, counts_reached = {}, {}
        far = np.zeros(r.size, dtype=bool)
        for i, j in pairs:
            # A distance given as R_i + R_j in other units may land a rounding below contact.
            t = r - self.contact_distance[i, j]
            t = np.where((t < 0.0) & (t > -1e-12), 0.0, t)
            near[i, j] = np.flatnonzero((t >= 0.0) & (t <= reach))
            counts_reached[i, j] = np.searchsorted(delays, t[near[i, j]], side="right") - 1
            far |= t > reach
        sums = {pair: np.zeros(near[pair].size) for pair in pairs}
        nodes, weights = self._contour()
        # The residue sum is linear in the nodes: one circle at a time bounds the memory.
        for chunk in range(0, nodes.size, _CIRCLE_POINTS):
            s_q, w_q = nodes[chunk : chunk + _CIRCLE_POINTS], weights[chunk : chunk + _CIRCLE_POINTS]
            cumulative = self._shell_sums(s_q, w_q, shells, index, delays)
            for i, j in pairs:
                t = r[near[i, j]] - self.contact_distance[i, j]
                terms = cumulative[counts_reached[i, j], :, i, j] * np.exp(np.outer(np.maximum(t, 0.0), s_q))
                sums[i, j] += terms.sum(axis=1).real
        for i, j in pairs:
            g[i, j, near[i, j]] = g[j, i, near[i, j]] = sums[i, j] / r[near[i, j]]
        if np.any(far):
            tail = 1.0 + self._fourier_h(r[far])
            for i in range(self.n):
                for j in range(i, self.n):
                    beyond = r[far] - self.contact_distance[i, j] > reach
                    g[i, j, np.flatnonzero(far)[beyond]] = g[j, i, np.flatnonzero(far)[beyond]] = tail[i, j, beyond]
        return g

    def _shell_sums(self, nodes, weights, shells, index, delays) -> np.ndarray:
        """Running sums over the shells, in delay order, of w_q s_q / (2 pi) exp(-s_q delay_K) W_K(s_q),
        W_K the rational function of shell K at the nodes; shape (shells, nodes, n, n)."""
        T = self._right_divide(self._L(nodes), self._N(nodes))
        W = np.empty((len(shells),) + T.shape, dtype=complex)
        W[0] = T
        # Shell K sums every order of its species: the last one added is any k in K.
        for position, (_, counts) in enumerate(shells[1:], start=1):
            total = np.zeros_like(T)
            for k in np.flatnonzero(counts):
                previous = list(counts)
                previous[k] -= 1
                total -= self.rho[k] * W[index[tuple(previous)]][:, :, k, np.newaxis] * T[:, k, np.newaxis, :]
            W[position] = total
        W *= (weights * nodes / (2.0 * math.pi))[None, :, None, None] * np.exp(-np.outer(delays, nodes))[
            :, :, None, None
        ]
        return _symmetric(np.cumsum(W, axis=0))

    def contact_values(self) -> np.ndarray:
        """g_ij(sigma_ij+): the 1/s term of exp(s sigma_ij) G_ij(s) at large s."""
        if self.alpha == 0.0:
            return _symmetric(self.L1) / (2.0 * math.pi * self.contact_distance)
        return self.L2 / (2.0 * math.pi * self.alpha * self.contact_distance)

    def _fourier_h(self, r: np.ndarray) -> np.ndarray:
        """h_ij(r) far from contact by the inverse Fourier transform, shape (n, n, len(r)).

        The jump at contact is taken out first: m(r) = -1 inside the core and
        g_c (sigma/r) exp(-(r - sigma)/sigma) outside has the same jump and a
        closed-form transform, so only a continuous remainder is inverted
        numerically, whose transform decays fast.
        """
        k_max = 250.0 / float(np.min(self.sigma))
        step = 2.0 * math.pi / (12.0 * float(np.max(r)))
        k = np.arange(1, math.ceil(k_max / step) + 1) * step
        sigma = self.contact_distance[np.newaxis, :, :]
        kappa = 1.0 / sigma
        contact = self.contact_values()[np.newaxis, :, :]
        q = k[:, np.newaxis, np.newaxis]
        model = -4.0 * math.pi * (
            np.sin(q * sigma) - q * sigma * np.cos(q * sigma)
        ) / q**3 + 4.0 * math.pi * sigma * contact / q * (kappa * np.sin(q * sigma) + q * np.cos(q * sigma)) / (
            kappa**2 + q**2
        )
        remainder = self.h_hat(k) - model
        # Flat up to k_max / 2, then a cosine taper: the kinks beyond contact ring less,
        # and unlike a taper over the whole range it does not blur the oscillations of g.
        taper = np.where(k < 0.5 * k_max, 1.0, 0.5 * (1.0 + np.cos(math.pi * (2.0 * k / k_max - 1.0))))
        weighted = (k * taper * step)[:, None, None] * remainder
        out = np.empty((self.n, self.n, r.size))
        for start in range(0, r.size, 256):
            chunk = r[start : start + 256]
            out[:, :, start : start + 256] = np.einsum("qp,qij->ijp", np.sin(np.outer(k, chunk)), weighted) / (
                2.0 * math.pi**2 * chunk
            )
        outside = r[np.newaxis, np.newaxis, :] >= self.contact_distance[:, :, np.newaxis]
        exact = np.where(
            outside,
            self.contact_values()[:, :, None]
            * self.contact_distance[:, :, None]
            / r
            * np.exp(-(r - self.contact_distance[:, :, None]) / self.contact_distance[:, :, None]),
            -1.0,
        )
        return out + exact
