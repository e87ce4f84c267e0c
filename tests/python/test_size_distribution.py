"""Size classes from continuous radius distributions by Gauss quadrature."""

import math

import numpy as np
import pytest

from Morvane.analytical import (
    lognormal_distribution,
    mixture_structure_factor,
    parse_size_distribution,
    scattering_intensity,
    schulz_distribution,
)


def schulz_moment(mean, width, m):
    shape = 1.0 / width**2
    return (mean / shape) ** m * math.exp(math.lgamma(shape + m) - math.lgamma(shape))


def lognormal_moment(mean, width, m):
    s2 = math.log1p(width**2)
    return math.exp(m * (math.log(mean) - 0.5 * s2) + 0.5 * m * m * s2)


class TestQuadrature:
    @pytest.mark.parametrize(
        "make, moment",
        [(schulz_distribution, schulz_moment), (lognormal_distribution, lognormal_moment)],
        ids=["schulz", "lognormal"],
    )
    @pytest.mark.parametrize("width", [0.05, 0.3, 0.8])
    def test_moments_below_twice_the_class_count_are_exact(self, ureg, make, moment, width):
        classes = 4
        distribution = make(2.0 * ureg.nm, width, classes)
        radii = distribution.radii.to("nm").magnitude
        assert radii.shape == (classes,) and np.all(np.diff(radii) > 0)
        assert distribution.number_fractions.sum() == pytest.approx(1.0, abs=1e-15)
        for m in range(2 * classes):
            assert np.sum(distribution.number_fractions * radii**m) == pytest.approx(moment(2.0, width, m), rel=1e-11)
        assert distribution.relative_width == width
        assert distribution.mean_radius.to("nm").magnitude == pytest.approx(2.0, rel=1e-15)

    @pytest.mark.parametrize("make", [schulz_distribution, lognormal_distribution], ids=["schulz", "lognormal"])
    def test_structure_factor_and_intensity_converge_as_classes_grow(self, ureg, make):
        q = np.linspace(0.05, 4.0, 80) / ureg.nm
        contrast = 1e-6 / ureg.angstrom**2

        def observables(classes):
            distribution = make(1.0 * ureg.nm, 0.25, classes)
            densities = distribution.densities(0.3)
            S = mixture_structure_factor(densities, distribution.radii, q).S
            intensity = scattering_intensity(densities, distribution.radii, contrast, q).to("1/cm").magnitude
            return S, intensity

        reference_S, reference_I = observables(40)
        errors = [
            (np.max(np.abs(S - reference_S)), np.max(np.abs(I / reference_I - 1)))
            for S, I in map(observables, (2, 4, 8, 16))
        ]
        for coarse, fine in zip(errors, errors[1:]):
            assert fine[0] < 0.5 * coarse[0] and fine[1] < 0.5 * coarse[1]
        assert errors[-1][0] < 1e-5 and errors[-1][1] < 1e-4

    def test_many_classes_of_a_wide_lognormal_keep_their_low_moments(self, ureg):
        # The fine measure reaches far past where its masses underflow; those points once
        # turned the recurrence into NaN and the rule into a single class.
        distribution = lognormal_distribution(2.0 * ureg.nm, 0.5, 48)
        radii = distribution.radii.to("nm").magnitude
        assert radii.size > 24 and np.all(np.isfinite(radii))
        for m in range(7):
            assert np.sum(distribution.number_fractions * radii**m) == pytest.approx(
                lognormal_moment(2.0, 0.5, m), rel=1e-7
            )

    def test_one_class_is_the_mean_radius(self, ureg):
        for make in (schulz_distribution, lognormal_distribution):
            one = make(3.0 * ureg.um, 0.2, 1)
            assert one.radii.to("um").magnitude == pytest.approx([3.0], rel=1e-14)
            np.testing.assert_array_equal(one.number_fractions, [1.0])


class TestUse:
    def test_densities_domain_and_sampler(self, ureg):
        distribution = schulz_distribution(1.0 * ureg.um, 0.1, 5)
        densities = distribution.densities(0.25).to("1/m**3").magnitude
        radii = distribution.radii.to("m").magnitude
        assert np.sum(densities * 4.0 / 3.0 * np.pi * radii**3) == pytest.approx(0.25, rel=1e-14)
        np.testing.assert_allclose(densities / densities.sum(), distribution.number_fractions, rtol=1e-14)
        domain = distribution.domain(30.0 * ureg.um, 0.25)
        np.testing.assert_allclose(domain.radii.to("m").magnitude, radii, rtol=1e-15)
        sampler = distribution.radius_sampler()
        assert sampler.number_of_classes == 5

    @pytest.mark.parametrize(
        "text, error",
        [
            ("gauss:1:0.1:4", ValueError),
            ("schulz:1:0.1", ValueError),
            ("schulz:a:0.1:4", ValueError),
            ("schulz:1:0:4", ValueError),
            ("lognormal:-1:0.1:4", ValueError),
            ("schulz:1:0.1:0", ValueError),
        ],
        ids=["kind", "parts", "number", "zero-width", "negative-mean", "no-classes"],
    )
    def test_parse_rejects(self, text, error):
        with pytest.raises(error):
            parse_size_distribution(text)

    def test_parse(self, ureg):
        parsed = parse_size_distribution("LogNormal:150:0.2:6", length_unit="nanometer")
        direct = lognormal_distribution(150 * ureg.nm, 0.2, 6)
        assert parsed.kind == "lognormal"
        np.testing.assert_array_equal(parsed.radii.to("nm").magnitude, direct.radii.to("nm").magnitude)
