"""The exact Percus-Yevick g(r) of mixtures and the rational-function approximation."""

import warnings

import numpy as np
import pytest

from Morvane.analytical import (
    PercusYevickSolver,
    RationalFunctionApproximation,
    percus_yevick_pair_correlation,
)
from Morvane.analytical import equation_of_state as eos

mpmath = pytest.importorskip("mpmath")


def mixture(ureg, radii, fractions, eta):
    radii = np.asarray(radii, dtype=float)
    fractions = np.asarray(fractions, dtype=float)
    density = eta / np.sum(fractions * np.pi / 6 * (2 * radii) ** 3)
    return fractions * density / ureg.meter**3, radii * ureg.meter


def wertheim(eta, r):
    """r g(r) of one species (diameter 1) by the shells of Wertheim's Laplace transform,
    each a rational function inverted by the Talbot contour in 30-digit arithmetic."""
    mpmath.mp.dps = 30
    eta, r = mpmath.mpf(eta), mpmath.mpf(r)

    def shell(n):
        def transform(t):
            L = 12 * eta * ((1 + eta / 2) * t + 1 + 2 * eta)
            S = (1 - eta) ** 2 * t**3 + 6 * eta * (1 - eta) * t**2 + 18 * eta**2 * t - 12 * eta * (1 + 2 * eta)
            return (-1) ** (n - 1) * t / (12 * eta) * (L / S) ** n

        return transform

    total = mpmath.mpf(0)
    for n in range(1, int(mpmath.floor(r)) + 1):
        if r > n:
            total += mpmath.invertlaplace(shell(n), r - n, method="talbot")
    return float(total / r)


class TestExactPercusYevick:
    @pytest.mark.parametrize("eta", [0.2, 0.35, 0.5])
    def test_one_species_is_wertheims_solution_on_the_first_three_diameters(self, ureg, eta):
        densities, radii = mixture(ureg, [0.5], [1.0], eta)
        r = np.array([1.0, 1.0 + 1e-9, 1.02, 1.05, 1.1, 1.3, 1.6, 1.99, 2.0, 2.01, 2.4, 2.75, 2.999, 3.0])
        g = percus_yevick_pair_correlation(densities, radii, r * ureg.meter)[0, 0]
        assert g[0] == pytest.approx((1 + eta / 2) / (1 - eta) ** 2, abs=1e-12)
        expected = [wertheim(eta, x) for x in r[1:]]
        np.testing.assert_allclose(g[1:], expected, rtol=0, atol=1e-6)

    def test_mixture_contact_is_lebowitz_and_the_core_is_empty(self, ureg):
        densities, radii = mixture(ureg, [1.0e-6, 1.4e-6, 2.2e-6], [0.5, 0.3, 0.2], 0.45)
        sigma = 2 * radii.to("meter").magnitude
        contact = 0.5 * np.add.outer(sigma, sigma)
        r = np.concatenate([contact.ravel(), contact.ravel() * (1 - 1e-9)])
        g = percus_yevick_pair_correlation(densities, radii, r * ureg.meter)
        at_contact = np.array([[g[i, j, 3 * i + j] for j in range(3)] for i in range(3)])
        np.testing.assert_allclose(at_contact, eos.percus_yevick_contact_values(radii, densities), rtol=1e-8)
        assert np.all(g[:, :, 9:][np.arange(3)[:, None], np.arange(3)[None, :], np.arange(9).reshape(3, 3)] == 0)
        np.testing.assert_array_equal(g, np.swapaxes(g, 0, 1))

    def test_mixture_g_transforms_to_the_solvers_structure_factor(self, ureg):
        """h_ij(k) integrated from the real-space g, near and far from contact,
        against the solver's closed-form reciprocal-space solution."""
        densities, radii = mixture(ureg, [0.5, 1.0], [0.6, 0.4], 0.4)
        sigma = 2 * radii.to("meter").magnitude
        nodes, weights = np.polynomial.legendre.leggauss(24)
        k = np.array([0.7, 2.5, 6.0])
        for i, j in [(0, 0), (0, 1), (1, 1)]:
            start = 0.5 * (sigma[i] + sigma[j])
            edges = np.linspace(start, 40.0, 201)
            r = (0.5 * np.diff(edges)[:, None] * nodes + 0.5 * (edges[1:] + edges[:-1])[:, None]).ravel()
            w = (0.5 * np.diff(edges)[:, None] * weights).ravel()
            h = percus_yevick_pair_correlation(densities, radii, r * ureg.meter)[i, j] - 1.0
            core = -4 * np.pi * (np.sin(k * start) - k * start * np.cos(k * start)) / k**3
            outside = 4 * np.pi * np.sum(w * r**2 * h * np.sinc(np.outer(k, r) / np.pi), axis=1)
            solver = PercusYevickSolver(densities, radii, wavenumber=k / ureg.meter)
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", RuntimeWarning)
                H = solver.compute(np.array([1.0]) * ureg.meter).H[i, j]
            rho = densities.to("1/meter**3").magnitude
            np.testing.assert_allclose(core + outside, H / np.sqrt(rho[i] * rho[j]), rtol=0, atol=2e-5)

    def test_shell_averages_split_the_bin_that_straddles_contact(self, ureg):
        densities, radii = mixture(ureg, [0.5], [1.0], 0.45)
        rfa = RationalFunctionApproximation(densities, radii, "percus-yevick")
        edges = np.array([0.9, 0.98, 1.02, 1.06]) * ureg.meter
        averages = rfa.shell_averages(edges)[0, 0]
        fine = np.linspace(1.0, 1.06, 60001)
        g = rfa.pair_correlation(fine * ureg.meter)[0, 0]
        weight = fine**2 * g
        straddling = np.trapezoid(weight[:20001], fine[:20001]) / ((1.02**3 - 0.98**3) / 3)
        beyond = np.trapezoid(weight[20000:], fine[20000:]) / ((1.06**3 - 1.02**3) / 3)
        np.testing.assert_allclose(averages, [0.0, straddling, beyond], rtol=1e-7, atol=1e-12)


def inverse_compressibility_by_differences(radii, densities, z):
    """d(rho Z)/d rho at fixed composition by a five-point stencil."""
    total = float(np.sum(densities.magnitude))

    def pressure(scale):
        return scale * total * z(radii, densities * scale)

    step = 1e-3
    slope = (-pressure(1 + 2 * step) + 8 * pressure(1 + step) - 8 * pressure(1 - step) + pressure(1 - 2 * step)) / (
        12 * step
    )
    return slope / total


class TestRationalFunctionApproximation:
    def test_percus_yevick_limit_is_the_solver_to_1e8(self, ureg):
        densities, radii = mixture(ureg, [1.0e-9, 1.6e-9, 2.0e-9], [0.5, 0.3, 0.2], 0.45)
        rfa = RationalFunctionApproximation(densities, radii, "percus-yevick")
        assert rfa.alpha.magnitude == 0.0
        k = np.array([0.0, 1e7, 2e8, 1.24e9, 1.26e9, 3e9, 2e10])
        solver = PercusYevickSolver(densities, radii, wavenumber=k / ureg.meter)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            expected = solver.compute(np.array([1e-9]) * ureg.meter).H + np.eye(3)[:, :, None]
        np.testing.assert_allclose(rfa.structure_factor(k / ureg.meter).S_ab, expected, rtol=0, atol=1e-8)

    @pytest.mark.parametrize(
        "radii, fractions, eta",
        [
            ([0.5], [1.0], 0.3),
            ([0.5], [1.0], 0.5),
            ([1.0, 1.4], [0.5, 0.5], 0.45),
            ([1.0, 3.0, 5.0], [0.7, 0.2, 0.1], 0.4),
        ],
        ids=["one-0.3", "one-0.5", "binary-0.45", "ternary-0.4"],
    )
    def test_bmcsl_contact_values_and_compressibility_are_reproduced(self, ureg, radii, fractions, eta):
        densities, radii = mixture(ureg, radii, fractions, eta)
        rfa = RationalFunctionApproximation(densities, radii)
        contact = eos.bmcsl_contact_values(radii, densities)
        sigma = 2 * radii.magnitude
        pairs = 0.5 * np.add.outer(sigma, sigma)
        g = rfa.pair_correlation(pairs.ravel() * ureg.meter)
        n = sigma.size
        at_contact = np.array([[g[i, j, n * i + j] for j in range(n)] for i in range(n)])
        np.testing.assert_allclose(at_contact, contact, rtol=1e-8)
        S0 = rfa.structure_factor(np.zeros(1) / ureg.meter).S_ab[:, :, 0]
        x = np.sqrt(rfa.structure_factor(np.zeros(1) / ureg.meter).number_fractions)
        expected = inverse_compressibility_by_differences(radii, densities, eos.bmcsl_compressibility_factor)
        assert x @ np.linalg.inv(S0) @ x == pytest.approx(expected, rel=1e-8)
        assert rfa.alpha.magnitude > 0.0
        if n == 1:
            assert S0[0, 0] == pytest.approx(
                (1 - eta) ** 4 / (1 + 4 * eta + 4 * eta**2 - 4 * eta**3 + eta**4), rel=1e-8
            )

    def test_klm_one_species(self, ureg):
        eta = 0.45
        densities, radii = mixture(ureg, [0.5], [1.0], eta)
        rfa = RationalFunctionApproximation(densities, radii, "klm")
        g = rfa.pair_correlation(np.array([1.0]) * ureg.meter)[0, 0, 0]
        assert g == pytest.approx(eos.kolafa_labik_malijevsky_contact_value(eta), rel=1e-8)

        def z(radii, densities):
            return eos.kolafa_labik_malijevsky_compressibility_factor(
                float(densities.magnitude[0]) * np.pi / 6 * (2 * radii.magnitude[0]) ** 3
            )

        S0 = rfa.structure_factor(np.zeros(1) / ureg.meter).S[0]
        assert 1 / S0 == pytest.approx(inverse_compressibility_by_differences(radii, densities, z), rel=1e-8)

    def test_g_tends_to_one_and_never_goes_negative(self, ureg):
        densities, radii = mixture(ureg, [1.0, 1.4], [0.5, 0.5], 0.5)
        rfa = RationalFunctionApproximation(densities, radii)
        r = np.linspace(0.0, 80.0, 4001)
        g = rfa.pair_correlation(r * ureg.meter)
        assert np.all(g >= 0.0)
        np.testing.assert_allclose(g[:, :, -200:], 1.0, atol=1e-5)

    @pytest.mark.parametrize(
        "densities, radii, eos_name, error, message",
        [
            ([1.0, 2.0], [1.0], "bmcsl", ValueError, "densities and radii must have the same length."),
            ([0.1], [-1.0], "bmcsl", ValueError, "radii must be positive and finite."),
            ([-0.1], [1.0], "bmcsl", ValueError, "densities must be non-negative and finite."),
            ([0.0, 0.0], [1.0, 2.0], "bmcsl", ValueError, "the mixture has no particles: every density is zero."),
            ([0.1], [1.0], "cs", ValueError, "equation_of_state must be 'bmcsl', 'percus-yevick' or 'klm'."),
            ([0.01, 0.01], [1.0, 2.0], "klm", ValueError, "the KLM equation of state is for one species."),
            ([0.5], [1.0], "bmcsl", ValueError, "the packing fraction must be below 1."),
        ],
        ids=["lengths", "radius", "density", "empty", "unknown-eos", "klm-mixture", "overfull"],
    )
    def test_rejects_bad_input(self, ureg, densities, radii, eos_name, error, message):
        with pytest.raises(error, match=f"^{message.replace('(', '[(]').replace(')', '[)]')}$"):
            RationalFunctionApproximation(np.array(densities) / ureg.meter**3, np.array(radii) * ureg.meter, eos_name)

    def test_rejects_numbers_without_units(self, ureg):
        with pytest.raises(TypeError, match="densities must be a pint.Quantity"):
            RationalFunctionApproximation(np.array([0.1]), np.array([1.0]) * ureg.meter)
