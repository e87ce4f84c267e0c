"""Percus-Yevick structure factors and scattering intensities against closed
forms and an independently maintained scattering-model library."""

import numpy as np
import pytest

from Morvane.analytical import (
    PercusYevickSolver,
    form_factor_intensity,
    mixture_structure_factor,
    partial_structure_intensity,
    percus_yevick_structure_factor,
    scattering_intensity,
    sphere_form_factor,
)


def wertheim_structure_factor(phi, q_sigma):
    """1 / (1 - rho c(k)), c(r) Wertheim's closed form, transformed by quadrature.

    rho c(k) = 24 phi int_0^1 x^2 c(x) sinc(q x) dx with
    c(x) = -l1 - 6 phi l2 x - phi l1 x^3 / 2; 200 Gauss-Legendre points
    integrate the smooth integrand to rounding for q sigma up to 40.
    """
    l1 = (1 + 2 * phi) ** 2 / (1 - phi) ** 4
    l2 = -((1 + phi / 2) ** 2) / (1 - phi) ** 4
    nodes, weights = np.polynomial.legendre.leggauss(200)
    x = 0.5 * (nodes + 1.0)
    c = -l1 - 6 * phi * l2 * x - 0.5 * phi * l1 * x**3
    q = np.asarray(q_sigma, dtype=float)[:, None]
    integral = 0.5 * np.sum(weights * x * x * c * np.sinc(q * x / np.pi), axis=1)
    return 1.0 / (1.0 - 24.0 * phi * integral)


def sasmodels_kernel(name, q_per_angstrom):
    core = pytest.importorskip("sasmodels.core")
    direct = pytest.importorskip("sasmodels.direct_model")
    kernel = core.load_model(name).make_kernel([np.asarray(q_per_angstrom, dtype=float)])
    return lambda **parameters: direct.call_kernel(kernel, parameters)


class TestPercusYevickStructureFactor:
    @pytest.mark.parametrize("phi", [0.05, 0.3, 0.45])
    def test_one_species_equals_the_closed_form(self, ureg, phi):
        q_sigma = np.array([0.0, 0.3, 2.0, 6.9, 7.3, 14.0, 40.0])
        radius = 0.5
        density = phi / (np.pi / 6.0)  # sigma = 1 m
        sf = mixture_structure_factor(
            np.array([density]) / ureg.meter**3, np.array([radius]) * ureg.meter, q_sigma / ureg.meter
        )
        np.testing.assert_allclose(sf.S, wertheim_structure_factor(phi, q_sigma), rtol=0, atol=1e-10)
        # Compressibility route at k = 0: (1 - phi)^4 / (1 + 2 phi)^2.
        assert sf.S[0] == pytest.approx((1 - phi) ** 4 / (1 + 2 * phi) ** 2, abs=1e-12)
        np.testing.assert_array_equal(sf.S_ab[0, 0], sf.S)

    def test_one_species_equals_sasmodels_hardsphere(self, ureg):
        q = np.linspace(1e-3, 0.6, 300)  # 1/Å
        hardsphere = sasmodels_kernel("hardsphere", q)
        for phi, radius in [(0.1, 20.0), (0.35, 50.0)]:
            density = phi / (4.0 / 3.0 * np.pi * radius**3)
            ours = mixture_structure_factor(
                np.array([density]) / ureg.angstrom**3, np.array([radius]) * ureg.angstrom, q / ureg.angstrom
            )
            np.testing.assert_allclose(ours.S, hardsphere(radius_effective=radius, volfraction=phi), rtol=0, atol=1e-6)

    def test_from_a_solver_result_and_its_mixture_relations(self, ureg):
        densities = np.array([0.4, 0.1]) * 1e18 / ureg.meter**3
        radii = np.array([0.5, 1.0]) * 1e-6 * ureg.meter
        grid = np.linspace(0.0, 3e7, 400) / ureg.meter
        result = PercusYevickSolver(densities, radii, wavenumber=grid).compute(np.array([0.0]) * ureg.meter)
        sf = percus_yevick_structure_factor(result)
        assert sf.source == "percus-yevick"
        np.testing.assert_allclose(sf.number_fractions, [0.8, 0.2])
        # S = (I - C)^-1 at every k, symmetric, tending to the identity.
        C = result.Cpy
        for index in (0, 57, 399):
            np.testing.assert_allclose(sf.S_ab[:, :, index], np.linalg.inv(np.eye(2) - C[:, :, index]), atol=1e-12)
        np.testing.assert_allclose(sf.S_ab, sf.S_ab.transpose(1, 0, 2), atol=1e-14)
        np.testing.assert_allclose(sf.S_ab[:, :, -1], np.eye(2), atol=0.05)
        weights = np.sqrt(np.outer([0.8, 0.2], [0.8, 0.2]))
        np.testing.assert_allclose(sf.S, np.einsum("ab,abk->k", weights, sf.S_ab), rtol=1e-14)
        # Any order and repeats of wavenumbers give the values of the sorted grid.
        picked = grid.magnitude[[399, 3, 3, 100]]
        again = mixture_structure_factor(densities, radii, picked / ureg.meter)
        np.testing.assert_allclose(again.S_ab, sf.S_ab[:, :, [399, 3, 3, 100]], atol=1e-12)

    def test_a_single_wavenumber(self, ureg):
        densities = np.array([0.3 / (np.pi / 6)]) / ureg.meter**3
        one = mixture_structure_factor(densities, np.array([0.5]) * ureg.meter, np.array([2.0]) / ureg.meter)
        assert one.S == pytest.approx(wertheim_structure_factor(0.3, [2.0]), abs=1e-10)


class TestScatteringIntensity:
    def test_form_factor_series_and_closed_form_meet(self):
        x = np.array([0.0, 1e-8, 0.0499999, 0.05, 0.05000001, 1.0, 4.493409457909064])
        closed = 3 * (np.sin(x[1:]) - x[1:] * np.cos(x[1:])) / x[1:] ** 3
        values = sphere_form_factor(x)
        assert values[0] == 1.0
        np.testing.assert_allclose(values[3:], closed[2:], rtol=1e-12, atol=1e-15)
        assert abs(values[-1]) < 1e-15  # the first zero, tan x = x

    def test_dilute_monodisperse_intensity_equals_sasmodels_sphere(self, ureg):
        q = np.geomspace(1e-4, 0.5, 200)
        sphere = sasmodels_kernel("sphere", q)
        radius, sld, sld_solvent = 60.0, 4.0, 1.5  # Å, 1e-6/Å^2
        contrast = (sld - sld_solvent) * 1e-6 / ureg.angstrom**2
        for phi in (1e-3, 1e-9):
            expected = sphere(scale=phi, background=0.0, sld=sld, sld_solvent=sld_solvent, radius=radius)
            density = np.array([phi / (4.0 / 3.0 * np.pi * radius**3)]) / ureg.angstrom**3
            forms = form_factor_intensity(density, np.array([radius]) * ureg.angstrom, contrast, q / ureg.angstrom)
            assert str(forms.units) == "1 / centimeter"
            np.testing.assert_allclose(forms.magnitude, expected, rtol=1e-6)
        # At phi = 1e-9 the structure factor differs from 1 by about 8 phi.
        full = scattering_intensity(density, np.array([radius]) * ureg.angstrom, contrast, q / ureg.angstrom)
        np.testing.assert_allclose(full.to("1/cm").magnitude, expected, rtol=1e-6)

    def test_mixture_intensity_is_the_exact_double_sum(self, ureg):
        densities = np.array([3e-7, 1e-7]) / ureg.nm**3
        radii = np.array([2.0, 3.5]) * ureg.nm
        contrasts = np.array([2e-6, -1e-6]) / ureg.angstrom**2
        q = np.linspace(0.0, 3.0, 50) / ureg.nm
        intensity = scattering_intensity(densities, radii, contrasts, q).to("1/m").magnitude
        structure = mixture_structure_factor(densities, radii, q).S_ab
        n = densities.to("1/m**3").magnitude
        r = radii.to("m").magnitude
        amplitude = (contrasts.to("1/m**2").magnitude * 4 / 3 * np.pi * r**3)[:, None] * sphere_form_factor(
            np.outer(r, q.to("1/m").magnitude)
        )
        expected = sum(
            np.sqrt(n[i] * n[j]) * amplitude[i] * amplitude[j] * structure[i, j] for i in range(2) for j in range(2)
        )
        np.testing.assert_allclose(intensity, expected, rtol=1e-12)
        # A common contrast may be given once; units of q and contrast convert.
        same = scattering_intensity(densities, radii, 2e-6 / ureg.angstrom**2, q.to("1/angstrom"))
        twice = scattering_intensity(densities, radii, np.array([2e-6, 2e-6]) * 1e16 / ureg.cm**2, q)
        np.testing.assert_allclose(same.magnitude, twice.to(same.units).magnitude, rtol=1e-12)

    def test_intensity_from_given_partial_structure_factors(self, ureg):
        densities = np.array([3e-7, 1e-7]) / ureg.nm**3
        radii = np.array([2.0, 3.5]) * ureg.nm
        contrast = 2e-6 / ureg.angstrom**2
        q = np.linspace(0.05, 3.0, 40) / ureg.nm
        theory = mixture_structure_factor(densities, radii, q).S_ab
        error = np.stack(
            [np.stack([np.full(40, 0.01), np.full(40, 0.02)]), np.stack([np.full(40, 0.02), np.full(40, 0.03)])]
        )
        intensity, sigma = partial_structure_intensity(densities, radii, contrast, q, theory, error)
        np.testing.assert_allclose(
            intensity.magnitude, scattering_intensity(densities, radii, contrast, q).magnitude, rtol=1e-12
        )
        # Each distinct pair once, its cross term twice: the error of S_01 = S_10 counts double.
        n = densities.to("1/m**3").magnitude
        r = radii.to("m").magnitude
        F = 2e14 * (4 / 3 * np.pi * r**3)[:, None] * sphere_form_factor(np.outer(r, q.to("1/m").magnitude))
        expected = np.sqrt(
            (n[0] * F[0] ** 2 * 0.01) ** 2
            + (2 * np.sqrt(n[0] * n[1]) * F[0] * F[1] * 0.02) ** 2
            + (n[1] * F[1] ** 2 * 0.03) ** 2
        )
        np.testing.assert_allclose(sigma.to("1/m").magnitude, expected, rtol=1e-12)
        assert partial_structure_intensity(densities, radii, contrast, q, theory)[1] is None
        with pytest.raises(ValueError, match=r"^S_ab must have the shape \(classes, classes, q points\)\.$"):
            partial_structure_intensity(densities, radii, contrast, q, theory[:, :, :3])

    @pytest.mark.parametrize(
        "change, message",
        [
            ({"radii": np.array([1.0, -1.0])}, "radii must be positive and finite."),
            ({"contrasts": np.array([1.0, 2.0, 3.0])}, "contrasts must be one value or one value per class."),
            ({"q": np.array([-1.0])}, "q must be non-negative and finite."),
            ({"densities": np.array([1.0, np.nan])}, "densities must be non-negative and finite."),
        ],
        ids=["radius", "contrast-count", "q", "density"],
    )
    def test_bad_arguments(self, ureg, change, message):
        arguments = {
            "densities": np.array([1e-7, 1e-7]),
            "radii": np.array([1.0, 2.0]),
            "contrasts": np.array([1e-6, 1e-6]),
            "q": np.array([0.1, 0.2]),
        }
        arguments.update(change)
        units = {"densities": ureg.nm**-3, "radii": ureg.nm, "contrasts": ureg.angstrom**-2, "q": ureg.nm**-1}
        with pytest.raises(ValueError, match=f"^{message}$".replace(".", r"\.")):
            form_factor_intensity(**{name: value * units[name] for name, value in arguments.items()})
