"""I(q) of Percus-Yevick hard spheres with a continuous radius distribution."""

import numpy as np
import pytest

from Morvane.analytical import (
    lognormal_distribution,
    polydisperse_scattering_intensity,
    scattering_intensity,
    schulz_distribution,
    sphere_form_factor,
)
from Morvane.analytical._low_rank_intensity import continuous_intensity, low_rank_intensity
from Morvane.analytical.polydisperse_intensity import TARGET_RELATIVE_ERROR, quadrature_classes
from Morvane.analytical.zero_wavenumber import zero_wavenumber_structure_factor

MEAN = 50.0  # Å
CONTRAST = 1e-6  # 1/Å^2
MAKERS = {"schulz": schulz_distribution, "lognormal": lognormal_distribution}


def radius_density(kind, width, radius):
    """The number density of radii in Å, written from the distributions' definitions."""
    stats = pytest.importorskip("scipy.stats")
    if kind == "schulz":
        shape = 1.0 / width**2
        return stats.gamma.pdf(radius, shape, scale=MEAN / shape)
    s = np.sqrt(np.log1p(width**2))
    return stats.lognorm.pdf(radius, s, scale=MEAN * np.exp(-0.5 * s * s))


def intensity(ureg, kind, width, phi, q, **options):
    return (
        polydisperse_scattering_intensity(
            kind, MEAN * ureg.angstrom, width, phi, CONTRAST / ureg.angstrom**2, q / ureg.angstrom, **options
        )
        .to("1/cm")
        .magnitude
    )


class TestPolydisperseIntensity:
    @pytest.mark.parametrize("kind, width", [("schulz", 0.1), ("schulz", 0.4), ("lognormal", 0.25)])
    def test_dilute_limit_is_the_form_factor_average(self, ureg, kind, width):
        # At phi -> 0 only the spheres' own scattering remains: (phi / <V>) <V^2 P(qR)> drho^2,
        # here averaged by brute force on a fine grid of radii.
        q = np.array([1e-3, 0.02, 0.08, 0.2, 0.5])
        radius = np.linspace(1e-3, MEAN * (1 + 40 * width), 200_001)
        density = radius_density(kind, width, radius)
        volume = 4.0 / 3.0 * np.pi * radius**3
        amplitude = volume[:, None] * sphere_form_factor(np.outer(radius, q))
        average = np.trapezoid(density[:, None] * amplitude**2, radius, axis=0) / np.trapezoid(density * volume, radius)
        phi = 1e-9
        expected = phi * average * CONTRAST**2 * 1e8  # 1/Å -> 1/cm
        np.testing.assert_allclose(intensity(ureg, kind, width, phi, q), expected, rtol=2e-6)

    @pytest.mark.parametrize("kind", ["schulz", "lognormal"])
    def test_equals_the_mixture_of_its_gauss_classes_where_they_converge(self, ureg, kind):
        # Up to q <R> ~ 2 twenty classes give the continuous average to rounding, so the exact mixture
        # intensity of those classes is the reference for the whole I(q), interference included.
        q = np.linspace(0.0, 2.0 / MEAN, 60)
        classes = MAKERS[kind](MEAN * ureg.angstrom, 0.25, 20)
        reference = scattering_intensity(
            classes.densities(0.35), classes.radii, CONTRAST / ureg.angstrom**2, q / ureg.angstrom
        ).to("1/cm")
        np.testing.assert_allclose(intensity(ureg, kind, 0.25, 0.35, q, classes=20), reference.magnitude, rtol=1e-8)
        # The default, the continuous distribution, is that same limit.
        np.testing.assert_allclose(intensity(ureg, kind, 0.25, 0.35, q), reference.magnitude, rtol=1e-8)

    @pytest.mark.parametrize(
        "kind, width, q_mean_radius",
        [("schulz", 0.05, 30.0), ("schulz", 0.25, 12.0), ("schulz", 0.5, 4.0), ("lognormal", 0.15, 15.0)],
    )
    def test_class_count_meets_the_target(self, ureg, kind, width, q_mean_radius):
        q = np.linspace(1e-4, q_mean_radius / MEAN, 150)
        chosen = quadrature_classes(kind, width, q_mean_radius)
        continuous = intensity(ureg, kind, width, 0.4, q)
        error = np.abs(intensity(ureg, kind, width, 0.4, q, classes=chosen) / continuous - 1.0)
        assert error.max() < TARGET_RELATIVE_ERROR
        # Below the chosen count the structure at the largest q is not resolved yet.
        assert quadrature_classes(kind, width, q_mean_radius / 2) < chosen

    def test_zero_width_is_the_single_size(self, ureg):
        q = np.linspace(0.0, 0.3, 40)
        radius = np.array([MEAN]) * ureg.angstrom
        density = np.array([0.3 / (4.0 / 3.0 * np.pi * MEAN**3)]) / ureg.angstrom**3
        single = scattering_intensity(density, radius, CONTRAST / ureg.angstrom**2, q / ureg.angstrom)
        np.testing.assert_array_equal(intensity(ureg, "schulz", 0.0, 0.3, q), single.to("1/cm").magnitude)
        # and a width of 1e-4 changes I(q) by about width^2 only
        narrow = intensity(ureg, "lognormal", 1e-4, 0.3, q)
        np.testing.assert_allclose(narrow, single.magnitude, rtol=0, atol=1e-6 * single.magnitude.max())

    @pytest.mark.parametrize(
        "change, message",
        [
            ({"kind": "gauss"}, "kind must be 'schulz' or 'lognormal'."),
            ({"relative_width": 1.5}, "relative_width must be between 0 and 1."),
            ({"volume_fraction": 0.8}, "volume_fraction must be at least 0 and below 0.74."),
            ({"mean_radius": -1.0}, "mean_radius must be positive and finite."),
            ({"q": -0.1}, "q must be non-negative and finite."),
        ],
        ids=["kind", "width", "volume-fraction", "radius", "negative-q"],
    )
    def test_bad_arguments(self, ureg, change, message):
        arguments = {"kind": "schulz", "mean_radius": 5.0, "relative_width": 0.1, "volume_fraction": 0.3, "q": 0.1}
        arguments.update(change)
        arguments["mean_radius"] = arguments["mean_radius"] * ureg.nm
        arguments["q"] = np.array([0.2, arguments["q"]]) / ureg.nm
        with pytest.raises(ValueError, match=f"^{message}$".replace(".", r"\.").replace("(", r"\(")):
            polydisperse_scattering_intensity(**arguments, contrast=1e-6 / ureg.angstrom**2)


def classes_in_si(ureg, kind, count, phi):
    classes = MAKERS[kind](MEAN * ureg.angstrom, 0.25, count)
    densities = classes.densities(phi)
    return densities, classes.radii, densities.to("1/m**3").magnitude, classes.radii.to("m").magnitude


class TestRankTwoFactor:
    CONTRAST_SI = CONTRAST * 1e20  # 1/m^2

    @pytest.mark.parametrize(
        "kind, count",
        [("schulz", 1), ("schulz", 2), ("lognormal", 2), ("schulz", 8), ("lognormal", 12)],
        ids=["one", "two-schulz", "two-lognormal", "eight-schulz", "twelve-lognormal"],
    )
    def test_equals_the_matrix_solution_of_the_same_classes(self, ureg, kind, count):
        # From q = 0 to q <R> = 50; between 0 and 0.01 the matrix solution's closed form cancels
        # (see the small-q test for that range).
        densities, radii, n, radius = classes_in_si(ureg, kind, count, 0.45)
        q_mean_radius = np.concatenate([[0.0], np.geomspace(0.01, 1.0, 30), np.linspace(1.0, 50.0, 400)])
        q = q_mean_radius / (MEAN * 1e-10)
        matrix = scattering_intensity(densities, radii, CONTRAST / ureg.angstrom**2, q / ureg.m).to("1/m").magnitude
        np.testing.assert_allclose(low_rank_intensity(n, radius, self.CONTRAST_SI, q), matrix, rtol=1e-10)

    @pytest.mark.parametrize("kind", ["schulz", "lognormal"])
    def test_small_q_holds_down_to_zero(self, ureg, kind):
        densities, radii, n, radius = classes_in_si(ureg, kind, 6, 0.45)
        amplitude = self.CONTRAST_SI * 4.0 / 3.0 * np.pi * radius**3
        # I(0) from the thermodynamic route: S_ab(0) from the Percus-Yevick free energy.
        S0, _ = zero_wavenumber_structure_factor(radii, densities, "percus-yevick")
        forward = np.sqrt(np.outer(n, n)) * np.outer(amplitude, amplitude)
        forward = float(np.sum(forward * S0))
        tiny = np.array([0.0, 1e-9, 1e-6]) / (MEAN * 1e-10)
        np.testing.assert_allclose(low_rank_intensity(n, radius, self.CONTRAST_SI, tiny), forward, rtol=1e-12)
        # Between, I(q) is a smooth function of q^2: the polynomial through I(0) and the matrix solution
        # where it is exact (q <R> >= 0.02).
        anchors = np.concatenate([[0.0], np.linspace(0.02, 0.3, 15)])
        matrix = scattering_intensity(
            densities, radii, CONTRAST / ureg.angstrom**2, anchors / (MEAN * 1e-10) / ureg.m
        ).to("1/m")
        values = np.concatenate([[forward], matrix.magnitude[1:]])
        smooth = np.polynomial.Polynomial.fit(anchors**2, values, 8)
        between = np.array([1e-4, 1e-3, 3e-3, 1e-2])
        np.testing.assert_allclose(
            low_rank_intensity(n, radius, self.CONTRAST_SI, between / (MEAN * 1e-10)), smooth(between**2), rtol=1e-10
        )

    @pytest.mark.parametrize(
        "kind, width, q_mean_radius",
        [("schulz", 0.02, 50.0), ("schulz", 0.5, 30.0), ("lognormal", 0.25, 50.0), ("lognormal", 0.5, 10.0)],
    )
    def test_node_count_reaches_1e_10(self, kind, width, q_mean_radius):
        # A rule with half the step and twice the tail depth is the converged reference.
        q = np.concatenate([[0.0], np.geomspace(1e-4, q_mean_radius, 300)]) / (MEAN * 1e-10)
        for phi in (0.05, 0.45):
            default, nodes = continuous_intensity(kind, MEAN * 1e-10, width, phi, self.CONTRAST_SI, q)
            finer, more = continuous_intensity(kind, MEAN * 1e-10, width, phi, self.CONTRAST_SI, q, refinement=2.0)
            assert more > 2 * nodes
            np.testing.assert_allclose(default, finer, rtol=1e-10)
