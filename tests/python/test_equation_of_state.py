"""Closed forms of the hard-sphere equation of state and contact values."""

import numpy as np
import pytest

from Morvane.analytical import equation_of_state as eos

RADIUS = 0.5e-6  # one species of diameter 1 micrometre


def one_species(ureg, eta):
    density = eta / (np.pi / 6 * (2 * RADIUS) ** 3)
    return np.array([RADIUS]) * ureg.meter, np.array([density]) / ureg.meter**3


def mixture(ureg):
    radii = np.array([1.0, 1.4, 2.2]) * 1e-6
    fractions = np.array([0.5, 0.3, 0.2])
    eta = 0.35
    density = eta / np.sum(fractions * np.pi / 6 * (2 * radii) ** 3)
    return radii * ureg.meter, fractions * density / ureg.meter**3


class TestOneSpecies:
    @pytest.mark.parametrize("eta", [0.1, 0.3, 0.45])
    def test_textbook_forms(self, ureg, eta):
        radii, densities = one_species(ureg, eta)
        assert eos.percus_yevick_contact_values(radii, densities)[0, 0] == pytest.approx(
            (1 + eta / 2) / (1 - eta) ** 2, rel=1e-12
        )
        assert eos.percus_yevick_compressibility_factor(radii, densities, "virial") == pytest.approx(
            (1 + 2 * eta + 3 * eta**2) / (1 - eta) ** 2, rel=1e-12
        )
        assert eos.percus_yevick_compressibility_factor(radii, densities, "compressibility") == pytest.approx(
            (1 + eta + eta**2) / (1 - eta) ** 3, rel=1e-12
        )
        cs = (1 + eta + eta**2 - eta**3) / (1 - eta) ** 3
        assert eos.carnahan_starling_compressibility_factor(eta) == pytest.approx(cs, rel=1e-14)
        assert eos.bmcsl_compressibility_factor(radii, densities) == pytest.approx(cs, rel=1e-12)
        assert eos.bmcsl_contact_values(radii, densities)[0, 0] == pytest.approx(
            eos.carnahan_starling_contact_value(eta), rel=1e-12
        )


class TestMixture:
    def test_virial_route_of_the_contact_values_gives_each_closed_form(self, ureg):
        radii, densities = mixture(ureg)
        py_contact = eos.percus_yevick_contact_values(radii, densities)
        bmcsl_contact = eos.bmcsl_contact_values(radii, densities)
        assert eos.virial_compressibility_factor(radii, densities, py_contact) == pytest.approx(
            eos.percus_yevick_compressibility_factor(radii, densities, "virial"), rel=1e-12
        )
        assert eos.virial_compressibility_factor(radii, densities, bmcsl_contact) == pytest.approx(
            eos.bmcsl_compressibility_factor(radii, densities), rel=1e-12
        )
        # BMCSL lies between the two PY routes, as CS does for one species.
        z_virial = eos.percus_yevick_compressibility_factor(radii, densities, "virial")
        z_compressibility = eos.percus_yevick_compressibility_factor(radii, densities, "compressibility")
        assert z_virial < eos.bmcsl_compressibility_factor(radii, densities) < z_compressibility
        np.testing.assert_array_equal(py_contact, py_contact.T)

    def test_a_species_of_equal_size_splits_the_fluid_without_changing_it(self, ureg):
        radii, densities = one_species(ureg, 0.3)
        split_radii = np.array([RADIUS, RADIUS]) * ureg.meter
        split_densities = np.array([0.25, 0.75]) * densities.magnitude[0] / ureg.meter**3
        for function in (eos.bmcsl_compressibility_factor, eos.percus_yevick_compressibility_factor):
            assert function(split_radii, split_densities) == pytest.approx(function(radii, densities), rel=1e-12)

    @pytest.mark.parametrize(
        "radii, densities, error, message",
        [
            (np.array([1e-6]), "1e18 1/m**3", TypeError, "radii must be a pint.Quantity"),
            ("1 um", "-1 1/m**3", ValueError, "number_densities must be finite and not negative."),
            ("0 um", "1 1/m**3", ValueError, "radii must be finite and positive."),
            ("1 um", "1e18 1/m**3", ValueError, "the packing fraction must be below 1."),
        ],
        ids=["no-units", "negative-density", "zero-radius", "overfull"],
    )
    def test_rejects_bad_mixtures(self, ureg, radii, densities, error, message):
        radii = ureg.Quantity(radii) if isinstance(radii, str) else radii
        with pytest.raises(error, match=message.replace(".", r"\.")):
            eos.bmcsl_compressibility_factor(radii, ureg.Quantity(densities))


class TestKolafaLabikMalijevsky:
    def test_virial_series_and_the_virial_theorem(self):
        # Virial coefficients B_n = coefficient of eta^(n-1), from a polynomial through values near 0.
        eta = 0.004 * np.arange(1, 11)
        z = np.array([eos.kolafa_labik_malijevsky_compressibility_factor(e) for e in eta])
        coefficients = np.linalg.solve(np.vander(eta, 11, increasing=True)[:, 1:], z - 1)
        np.testing.assert_allclose(coefficients[:3], [4, 10, 18 + 1 / 3], rtol=1e-6)
        exact_b4, exact_b5 = 18.3647684, 28.224512
        assert abs(coefficients[2] / exact_b4 - 1) < 2e-3
        assert abs(coefficients[3] / exact_b5 - 1) < 4e-3
        for volume_fraction in (0.1, 0.3, 0.5):
            z = eos.kolafa_labik_malijevsky_compressibility_factor(volume_fraction)
            assert eos.kolafa_labik_malijevsky_contact_value(volume_fraction) == pytest.approx(
                (z - 1) / (4 * volume_fraction), rel=1e-13
            )
        assert eos.kolafa_labik_malijevsky_contact_value(0.0) == 1.0
