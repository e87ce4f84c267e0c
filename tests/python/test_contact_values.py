"""Contact values from shells next to contact, and the virial compressibility factor."""

import numpy as np
import pytest

from Morvane import study
from Morvane.analytical import carnahan_starling_compressibility_factor, carnahan_starling_contact_value
from Morvane.monte_carlo import ContactShellSamples, PackingConfiguration, PackingDomain, contact_values
from Morvane.analysis.contact_values import _pair_cubes, fit_contact_value


def shell_averages(g, width, shells):
    """x^2-weighted averages of g over the shells [1 + k w, 1 + (k + 1) w), by fine quadrature."""
    out = []
    for k in range(shells):
        x = np.linspace(1 + k * width, 1 + (k + 1) * width, 2001)
        weight = x**2
        out.append(np.trapezoid(g(x) * weight, x) / np.trapezoid(weight, x))
    return np.array(out)


class TestFit:
    @pytest.mark.parametrize(
        "g, contact, tolerance",
        [
            (lambda x: 2.4 - 7.0 * (x - 1) + 11.0 * (x - 1) ** 2, 2.4, 1e-9),
            # A dense-fluid shape: steep, curved and oscillating.
            (lambda x: 1 + 3.05 * np.exp(-6.0 * (x - 1)) * np.cos(5.0 * (x - 1)), 4.05, 1e-3),
        ],
        ids=["quadratic", "damped-oscillation"],
    )
    def test_recovers_a_known_g_sampled_into_shells(self, g, contact, tolerance):
        width, shells = 0.005, 20
        values = shell_averages(g, width, shells)
        weights = np.linspace(1.0, 1.3, shells)
        assert fit_contact_value(values, weights, width) == pytest.approx(contact, rel=tolerance)
        # Shell centres alone would carry the curvature bias the x^2 weighting removes.
        assert fit_contact_value(values, weights, width, order=2) != pytest.approx(values[0], rel=1e-3)

    def test_too_few_weighted_shells_give_nan(self):
        assert np.isnan(fit_contact_value(np.ones(5), np.array([1.0, 1.0, 0.0, 0.0, 0.0]), 0.01, order=2))


def test_pair_cube_sums_match_the_pairs():
    rng = np.random.default_rng(4)
    radii = rng.uniform(0.5, 1.5, size=40)
    labels = rng.integers(0, 3, size=40)
    expected = np.zeros((3, 3))
    for p in range(40):
        for q in range(p + 1, 40):
            a, b = sorted((labels[p], labels[q]))
            expected[a, b] += (radii[p] + radii[q]) ** 3
    expected = expected + np.triu(expected, 1).T
    np.testing.assert_allclose(_pair_cubes(radii, labels, 3), expected, rtol=1e-12)


@pytest.fixture(scope="module")
def dilute_fluid():
    """An equilibrated one-species fluid at volume fraction 0.2 and its contact samples."""
    domain = study.make_domain(
        study.StudyParameters(radii=(1.0,), number_fractions=(1.0,), volume_fraction=0.2, spheres=1500)
    )
    packing = study.grow_packing(domain, seed=3)
    samples = ContactShellSamples(packing.domain)
    run = study.equilibrate(
        packing,
        seed=3,
        warmup_sweeps=100,
        production_sweeps=1200,
        snapshots=10,
        samples_per_snapshot=12,
        on_sample=lambda result: samples.add(result.configuration),
    )
    return packing, run, samples


class TestFluid:
    def test_contact_value_and_pressure_match_carnahan_starling(self, dilute_fluid):
        packing, _, samples = dilute_fluid
        eta = packing.statistics.packing_fraction_geometry
        values = samples.contact_values()
        assert len(samples) == 120 and values.blocks == 10
        g, error = values.values[0, 0], values.errors[0, 0]
        assert 0.0 < error < 0.03 * g
        assert g == pytest.approx(carnahan_starling_contact_value(eta), abs=3 * error + 0.01 * g)
        z, z_error = values.compressibility_factor, values.compressibility_factor_error
        assert z == pytest.approx(carnahan_starling_compressibility_factor(eta), abs=3 * z_error + 0.01 * z)

    def test_saved_samples_and_configurations_give_the_same_values(self, dilute_fluid, tmp_path, ureg):
        packing, run, samples = dilute_fluid
        samples.save(tmp_path / "shells.npz")
        loaded = ContactShellSamples.load(tmp_path / "shells.npz", packing.domain).contact_values()
        np.testing.assert_array_equal(loaded.values, samples.contact_values().values)
        configuration = run.result.configuration
        snapshots = [
            PackingConfiguration.from_arrays(
                p * ureg.meter, configuration.radii, np.asarray(configuration.classes_index)
            )
            for p in run.snapshots
        ]
        direct = contact_values(run.result.domain, snapshots, blocks=5)
        assert direct.configurations == 10 and direct.blocks == 5
        # Ten configurations against 120 samples of the same run: within three
        # standard errors of the ten (their blocks give the error).
        assert 0.0 < direct.errors[0, 0] < 0.1 * direct.values[0, 0]
        assert direct.values[0, 0] == pytest.approx(samples.contact_values().values[0, 0], abs=3 * direct.errors[0, 0])

    @pytest.mark.parametrize(
        "shell_width, shells, message",
        [
            (0.0, 10, "shell_width must be finite and positive."),
            (float("nan"), 10, "shell_width must be finite and positive."),
            (0.01, 0, "shells must be positive."),
            (1e308, 10, "shell_width times shells must be finite."),
        ],
        ids=["zero-width", "nan-width", "no-shells", "infinite-reach"],
    )
    def test_shell_counts_refuse_bad_shells(self, dilute_fluid, shell_width, shells, message):
        _, run, _ = dilute_fluid
        with pytest.raises(ValueError, match=message.replace(".", r"\.")):
            run.result.configuration.count_contact_shells(run.result.domain, shell_width, shells)

    def test_overlapping_spheres_are_refused(self, ureg):
        configuration = PackingConfiguration.from_arrays(
            np.array([[1.0, 1.0, 1.0], [1.5, 1.0, 1.0]]) * ureg.meter,
            np.array([0.5, 0.5]) * ureg.meter,
            np.array([0, 0]),
        )
        with pytest.raises(ValueError, match="overlapping spheres"):
            contact_values(PackingDomain(5.0 * ureg.meter), [configuration])


@pytest.mark.slow
@pytest.mark.parametrize(
    "parameters",
    [study.StudyParameters(), study.StudyParameters(radii=(1.0,), number_fractions=(1.0,))],
    ids=["default-binary-mixture", "one-species"],
)
def test_default_study_matches_bmcsl(parameters):
    # BMCSL is Carnahan-Starling for one species.
    result = study.run_study(parameters, seed=1)
    summary = result.summary
    for key, value in summary["contact_simulation"].items():
        assert value == pytest.approx(summary["contact_bmcsl"][key], rel=0.015), key
    z = summary["compressibility_factor"]
    assert z["simulation"] == pytest.approx(z["bmcsl"], rel=0.02)
