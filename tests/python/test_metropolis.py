"""The metropolis module: options, live statistics and the Metropolis simulator."""

import gc
import math
import re
import sys
import types

import numpy as np
import pint
import pytest

import Morvane.monte_carlo as mc
from Morvane.monte_carlo import metropolis as metropolis_module


def metropolis_options(ureg, displacement=0.2, seed=11, sweeps=1000):
    options = mc.MetropolisOptions()
    options.maximum_displacement = displacement * ureg.m
    options.random_seed = seed
    options.number_of_sweeps = sweeps
    return options


def configuration(ureg, positions, radii, labels=None):
    positions = np.asarray(positions, dtype=float).reshape(-1, 3)
    labels = [0] * len(radii) if labels is None else labels
    return mc.PackingConfiguration.from_arrays(positions * ureg.m, np.asarray(radii, dtype=float) * ureg.m, labels)


def rsa_packing(ureg, periodic, radii=(0.5,), fraction=0.25, lengths=(9.0, 10.0, 8.0), seed=5):
    """A seeded RSA packing: the usual starting point of a Metropolis run."""
    domain = mc.PackingDomain([length * ureg.m for length in lengths], periodic=periodic)
    if len(radii) == 1:
        sampler = mc.ConstantRadiusSampler(radii[0] * ureg.m)
    else:
        sampler = mc.DiscreteRadiusSampler(np.asarray(radii) * ureg.m, np.ones(len(radii)))
    options = mc.RSAOptions()
    options.random_seed = seed
    options.target_packing_fraction = fraction
    options.maximum_attempts = 10**7
    return domain, mc.RSASimulator(domain, sampler, options).run().configuration


def state(simulator):
    """Everything a run changes, as plain arrays and numbers."""
    statistics = simulator.statistics
    return (
        simulator.sphere_configuration.positions.magnitude,
        simulator.cumulative_displacements.magnitude,
        (statistics.attempted_moves, statistics.accepted_moves, statistics.rejected_moves, statistics.completed_sweeps),
    )


def assert_same_state(first, second):
    np.testing.assert_array_equal(first[0], second[0])
    np.testing.assert_array_equal(first[1], second[1])
    assert first[2] == second[2]


def assert_no_overlap_and_contained(domain, configuration):
    """Checked independently of the engine: every pair with NumPy's minimum
    image, and every sphere between the walls (touching allowed)."""
    lengths = domain.lengths.to("m").magnitude
    positions = configuration.positions.to("m").magnitude
    radii = configuration.radii.to("m").magnitude
    for i in range(len(radii) - 1):
        delta = positions[i + 1 :] - positions[i]
        if domain.periodic:
            delta -= lengths * np.round(delta / lengths)
        distance = np.sqrt((delta**2).sum(axis=1))
        assert np.all(distance >= (radii[i + 1 :] + radii[i]) * (1 - 1e-12)), f"sphere {i} overlaps"
    if domain.periodic:
        assert np.all((positions >= 0) & (positions <= lengths))
    else:
        margin = radii[:, None]
        assert np.all(positions >= margin) and np.all(positions <= lengths - margin)


class TestMetropolisOptions:
    def test_defaults_and_repr(self, ureg):
        options = mc.MetropolisOptions()
        assert (options.random_seed, options.number_of_sweeps) == (0, 1000)
        displacement = options.maximum_displacement
        assert isinstance(displacement, ureg.Quantity)
        assert displacement.units == ureg.meter and displacement.magnitude == 0.0
        assert repr(options) == "<MetropolisOptions sweeps=1000>"
        options.number_of_sweeps = 7
        options.random_seed = 3
        assert repr(options) == "<MetropolisOptions sweeps=7>"

    def test_maximum_displacement_converts_to_meters(self, ureg):
        options = mc.MetropolisOptions()
        options.maximum_displacement = 25 * ureg.mm
        assert options.maximum_displacement.magnitude == pytest.approx(0.025, rel=1e-15)
        assert options.maximum_displacement.units == ureg.meter

    @pytest.mark.parametrize("value", [-0.1, 0.0, math.inf, math.nan], ids=["negative", "zero", "infinite", "nan"])
    def test_bad_displacement_keeps_the_previous_value(self, ureg, value):
        options = mc.MetropolisOptions()
        options.maximum_displacement = 0.3 * ureg.m
        with pytest.raises(ValueError, match=r"^maximum_displacement must be finite and positive\.$"):
            options.maximum_displacement = value * ureg.m
        assert options.maximum_displacement.magnitude == 0.3

    @pytest.mark.parametrize(
        "value, error, message",
        [
            (0.5, TypeError, "length must be a pint.Quantity (numbers without units are not accepted)"),
            (True, TypeError, "length must be a pint.Quantity (numbers without units are not accepted)"),
            (None, TypeError, "length must be a pint.Quantity (must provide a .to method)"),
            (np.array([0.5]), TypeError, "length must be a pint.Quantity (must provide a .to method)"),
        ],
        ids=["float", "bool", "none", "unitless-array"],
    )
    def test_displacement_must_be_a_length(self, value, error, message):
        options = mc.MetropolisOptions()
        with pytest.raises(error) as raised:
            options.maximum_displacement = value
        assert str(raised.value) == message

    def test_displacement_of_another_dimension_raises_pint_error(self, ureg):
        with pytest.raises(pint.DimensionalityError):
            mc.MetropolisOptions().maximum_displacement = 2 * ureg.s

    @pytest.mark.parametrize("name", ["random_seed", "number_of_sweeps"])
    @pytest.mark.parametrize("value", [-1, 1.0, "3", 2**64], ids=["negative", "float", "text", "too-large"])
    def test_integer_fields_reject(self, name, value):
        options = mc.MetropolisOptions()
        with pytest.raises(TypeError):
            setattr(options, name, value)
        assert getattr(options, name) == (0 if name == "random_seed" else 1000)

    def test_integer_fields_accept_integer_like(self):
        options = mc.MetropolisOptions()
        options.random_seed = np.uint64(2**64 - 1)
        options.number_of_sweeps = np.int32(12)
        assert (options.random_seed, options.number_of_sweeps) == (2**64 - 1, 12)

    def test_docstrings(self):
        assert metropolis_module.__doc__ == "Equilibrium Metropolis sampling for hard-sphere configurations."
        assert mc.MetropolisOptions.__doc__ == (
            "\nNumerical settings for fixed-volume hard-sphere Metropolis sampling.\n\n"
            "The maximum displacement is the maximum absolute displacement proposed along\n"
            "each coordinate in one move.  Tune it to obtain a practical acceptance rate.\n"
        )
        assert mc.MetropolisOptions.maximum_displacement.__doc__ == (
            "pint.Quantity: Maximum absolute displacement along each coordinate."
        )


class TestMetropolisStatistics:
    def test_no_python_constructor(self):
        with pytest.raises(TypeError):
            mc.MetropolisStatistics()

    def test_live_view_follows_runs_and_resets(self, ureg):
        domain, start = rsa_packing(ureg, periodic=True)
        simulator = mc.MetropolisSimulator(domain, start, metropolis_options(ureg))
        statistics = simulator.statistics
        assert (statistics.attempted_moves, statistics.acceptance_rate) == (0, 0.0)
        simulator.run_sweeps(3)
        count = start.count
        assert statistics.attempted_moves == 3 * count
        assert statistics.attempted_moves == statistics.accepted_moves + statistics.rejected_moves
        assert statistics.completed_sweeps == 3
        assert statistics.acceptance_rate == statistics.accepted_moves / statistics.attempted_moves
        assert 0.0 < statistics.acceptance_rate < 1.0
        assert statistics.total_runtime_seconds > 0.0
        simulator.reset()
        assert (statistics.attempted_moves, statistics.completed_sweeps, statistics.total_runtime_seconds) == (0, 0, 0)

    def test_view_keeps_the_simulator_alive(self, ureg):
        domain, start = rsa_packing(ureg, periodic=True)
        simulator = mc.MetropolisSimulator(domain, start, metropolis_options(ureg))
        simulator.run_sweeps(2)
        statistics = simulator.statistics
        del simulator
        gc.collect()
        assert statistics.completed_sweeps == 2
        assert statistics.attempted_moves == 2 * start.count

    def test_docstring(self):
        assert mc.MetropolisStatistics.__doc__ == (
            "\nMove statistics from an equilibrium hard-sphere Metropolis simulation.\n\n"
            "Unlike :class:`PackingStatistics`, these counters describe displacement moves,\n"
            "not RSA insertion attempts.\n"
        )


class TestMetropolisSimulator:
    @pytest.mark.parametrize(
        "missing, message",
        [
            ("initial_configuration", "initial_configuration must be valid."),
            ("domain", "domain must be valid."),
            ("options", "options must be valid."),
        ],
        ids=["configuration", "domain", "options"],
    )
    def test_none_arguments(self, ureg, missing, message):
        arguments = {
            "domain": mc.PackingDomain(5 * ureg.m),
            "initial_configuration": configuration(ureg, [[1, 1, 1]], [0.5]),
            "options": metropolis_options(ureg),
        }
        arguments[missing] = None
        if missing == "domain":
            # The configuration is checked first even when given.
            arguments["options"] = None
        with pytest.raises(ValueError) as raised:
            mc.MetropolisSimulator(**arguments)
        assert str(raised.value) == message

    def test_default_displacement_is_rejected(self, ureg):
        with pytest.raises(ValueError, match=r"^maximum_displacement must be finite and positive\.$"):
            mc.MetropolisSimulator(
                mc.PackingDomain(5 * ureg.m), configuration(ureg, [[1, 1, 1]], [0.5]), mc.MetropolisOptions()
            )

    def test_wrong_argument_types(self, ureg):
        with pytest.raises(TypeError):
            mc.MetropolisSimulator("box", configuration(ureg, [[1, 1, 1]], [0.5]), metropolis_options(ureg))
        with pytest.raises(TypeError):
            mc.MetropolisSimulator(mc.PackingDomain(5 * ureg.m), [[1, 1, 1]], metropolis_options(ureg))

    @pytest.mark.parametrize(
        "periodic, positions, radii, outcome",
        [
            (True, [[1, 1, 1], [2, 1, 1]], [0.5, 0.5], None),
            (True, [[0.2, 1, 1], [4.3, 1, 1]], [0.5, 0.5], "initial configuration contains overlapping spheres."),
            (True, [[1, 1, 1]], [2.5], None),
            (
                True,
                [[1, 1, 1]],
                [math.nextafter(2.5, 3.0)],
                "initial configuration contains a sphere overlapping its own periodic image.",
            ),
            (False, [[0.5, 4.5, 2.5]], [0.5], None),
            (False, [[0.4, 2, 2]], [0.5], "initial configuration contains a sphere outside the non-periodic domain."),
            (
                False,
                [[1, 1, 1], [1.5, 1, 1], [5, 5, 5]],
                [0.5, 0.5, 0.5],
                "initial configuration contains a sphere outside the non-periodic domain.",
            ),
            (True, [[-12.0, 7.5, 3]], [0.5], None),
        ],
        ids=[
            "touching",
            "overlap-across-face",
            "radius-half-box",
            "radius-over-half-box",
            "touching-wall",
            "past-wall",
            "spheres-before-pairs",
            "outside-periodic-box",
        ],
    )
    def test_initial_configuration_checks(self, ureg, periodic, positions, radii, outcome):
        domain = mc.PackingDomain(5 * ureg.m, periodic=periodic)
        start = configuration(ureg, positions, radii)
        if outcome is None:
            mc.MetropolisSimulator(domain, start, metropolis_options(ureg))
        else:
            with pytest.raises(ValueError) as raised:
                mc.MetropolisSimulator(domain, start, metropolis_options(ureg))
            assert str(raised.value) == outcome

    @pytest.mark.parametrize("periodic", [True, False], ids=["periodic", "walled"])
    def test_sweeps_keep_spheres_apart_and_inside(self, ureg, periodic):
        domain, start = rsa_packing(ureg, periodic, radii=(0.3, 0.5, 0.7), fraction=0.3)
        simulator = mc.MetropolisSimulator(domain, start, metropolis_options(ureg, displacement=0.4))
        result = simulator.run_sweeps(40)
        statistics = simulator.statistics
        assert statistics.attempted_moves == 40 * start.count
        assert statistics.attempted_moves == statistics.accepted_moves + statistics.rejected_moves
        assert statistics.accepted_moves > 0 and statistics.rejected_moves > 0
        assert_no_overlap_and_contained(domain, result.configuration)
        # Radii and labels never change; only centres move.
        np.testing.assert_array_equal(result.configuration.radii.magnitude, start.radii.magnitude)
        assert result.configuration.classes_index == start.classes_index
        assert not np.array_equal(result.configuration.positions.magnitude, start.positions.magnitude)

    @pytest.mark.parametrize("periodic", [True, False], ids=["periodic", "walled"])
    def test_cumulative_displacement_is_the_unwrapped_motion(self, ureg, periodic):
        domain, start = rsa_packing(ureg, periodic)
        simulator = mc.MetropolisSimulator(domain, start, metropolis_options(ureg, displacement=0.6))
        simulator.run_sweeps(60)
        lengths = domain.lengths.magnitude
        moved = simulator.cumulative_displacements.to("m").magnitude
        gap = start.positions.magnitude + moved - simulator.sphere_configuration.positions.magnitude
        if periodic:
            images = np.round(gap / lengths)
            np.testing.assert_allclose(gap, images * lengths, atol=1e-9)
            # Some spheres crossed a face; their displacement was not wrapped.
            assert np.any(images != 0)
        else:
            np.testing.assert_allclose(gap, 0.0, atol=1e-9)

    def test_cumulative_displacements_are_fresh_copies(self, ureg):
        domain, start = rsa_packing(ureg, periodic=True)
        simulator = mc.MetropolisSimulator(domain, start, metropolis_options(ureg))
        before = simulator.cumulative_displacements
        assert before.units == ureg.meter and before.shape == (start.count, 3)
        assert before.magnitude.dtype == np.float64 and not before.magnitude.any()
        simulator.run_sweeps(2)
        assert not before.magnitude.any()
        after = simulator.cumulative_displacements
        assert after.magnitude.any()
        after.magnitude[:] = 0.0
        assert simulator.cumulative_displacements.magnitude.any()
        simulator.reset()
        assert not simulator.cumulative_displacements.magnitude.any()

    def test_seed_reproduces_across_simulators_resets_and_split_runs(self, ureg):
        domain, start = rsa_packing(ureg, periodic=True)
        options = metropolis_options(ureg, seed=2024)
        first = mc.MetropolisSimulator(domain, start, options)
        second = mc.MetropolisSimulator(domain, start, options)
        first.run_sweeps(7)
        reference = state(first)
        second.run_sweeps(3)
        second.run_sweeps(0)
        second.run_sweeps(4)
        assert_same_state(state(second), reference)
        first.reset()
        np.testing.assert_array_equal(first.sphere_configuration.positions.magnitude, start.positions.magnitude)
        first.run_sweeps(7)
        assert_same_state(state(first), reference)

    def test_seed_zero_draws_a_fresh_seed_at_every_reset(self, ureg):
        domain, start = rsa_packing(ureg, periodic=True)
        simulator = mc.MetropolisSimulator(domain, start, metropolis_options(ureg, seed=0))
        result = simulator.run_sweeps(2)
        assert result.run_metadata["random_seed"] == 0
        first = state(simulator)
        simulator.reset()
        simulator.run_sweeps(2)
        assert not np.array_equal(state(simulator)[0], first[0])

    def test_options_are_read_live(self, ureg):
        domain, start = rsa_packing(ureg, periodic=True)
        options = metropolis_options(ureg, sweeps=5, seed=9)
        simulator = mc.MetropolisSimulator(domain, start, options)
        options.number_of_sweeps = 2
        options.maximum_displacement = 1e-9 * ureg.m
        result = simulator.run()
        assert simulator.statistics.completed_sweeps == 2
        assert result.run_metadata["number_of_sweeps"] == 2
        assert result.run_metadata["maximum_displacement_m"] == 1e-9
        assert np.abs(simulator.cumulative_displacements.magnitude).max() <= 2e-9
        # A new seed takes effect at the next reset.
        options.maximum_displacement = 0.2 * ureg.m
        options.random_seed = 10
        simulator.reset()
        simulator.run_sweeps(1)
        fresh = mc.MetropolisSimulator(domain, start, metropolis_options(ureg, seed=10))
        fresh.run_sweeps(1)
        assert_same_state(state(simulator), state(fresh))

    def test_hand_off_to_packing_result(self, ureg):
        domain, start = rsa_packing(ureg, periodic=True, radii=(0.4, 0.6))
        simulator = mc.MetropolisSimulator(domain, start, metropolis_options(ureg, displacement=0.25, seed=3))
        result = simulator.run_sweeps(4)
        assert isinstance(result, mc.PackingResult)
        assert result.source == "metropolis"
        assert list(result.run_metadata.items()) == [
            ("random_seed", 3),
            ("number_of_sweeps", 4),
            ("maximum_displacement_m", 0.25),
        ]
        assert type(result.run_metadata["maximum_displacement_m"]) is float
        assert result.number_of_classes == 2
        statistics = result.statistics
        assert statistics.sphere_count == start.count and statistics.attempted_insertions == 0
        radii = start.radii.magnitude
        assert statistics.radius_min == radii.min() and statistics.radius_max == radii.max()
        assert statistics.radius_median == np.median(radii)
        assert statistics.radius_mean == pytest.approx(radii.mean(), rel=1e-14)
        assert statistics.radius_std == pytest.approx(radii.std(), rel=1e-12)
        fraction = start.total_sphere_volume().magnitude / domain.volume.magnitude
        assert statistics.packing_fraction_geometry == pytest.approx(fraction, rel=1e-14)
        assert statistics.packing_fraction_simulator == statistics.packing_fraction_geometry
        assert result.packing_fraction == pytest.approx(fraction, rel=1e-12)

    def test_results_share_the_live_configuration_until_reset(self, ureg):
        domain, start = rsa_packing(ureg, periodic=True)
        simulator = mc.MetropolisSimulator(domain, start, metropolis_options(ureg))
        assert simulator.domain is domain
        earlier = simulator.run_sweeps(1)
        live = simulator.sphere_configuration
        after_one = live.positions.magnitude
        simulator.run_sweeps(1)
        moved = live.positions.magnitude
        assert not np.array_equal(moved, after_one)
        np.testing.assert_array_equal(earlier.configuration.positions.magnitude, moved)
        simulator.reset()
        np.testing.assert_array_equal(simulator.sphere_configuration.positions.magnitude, start.positions.magnitude)
        np.testing.assert_array_equal(live.positions.magnitude, moved)
        np.testing.assert_array_equal(earlier.configuration.positions.magnitude, moved)

    def test_initial_configuration_is_copied(self, ureg):
        domain = mc.PackingDomain(6 * ureg.m)
        start = configuration(ureg, [[1, 1, 1], [4, 4, 4]], [0.5, 0.5])
        simulator = mc.MetropolisSimulator(domain, start, metropolis_options(ureg))
        assert simulator.sphere_configuration is not start
        simulator.run_sweeps(3)
        np.testing.assert_array_equal(start.positions.magnitude, [[1, 1, 1], [4, 4, 4]])

    def test_run_sweeps_zero(self, ureg):
        domain, start = rsa_packing(ureg, periodic=False)
        simulator = mc.MetropolisSimulator(domain, start, metropolis_options(ureg))
        simulator.run_sweeps(2)
        counters = state(simulator)[2]
        result = simulator.run_sweeps(0)
        assert result.run_metadata["number_of_sweeps"] == 0
        assert state(simulator)[2] == counters

    @pytest.mark.parametrize("value", [-1, 1.5, "2", None], ids=["negative", "float", "text", "none"])
    def test_run_sweeps_rejects_non_counts(self, ureg, value):
        domain, start = rsa_packing(ureg, periodic=True)
        simulator = mc.MetropolisSimulator(domain, start, metropolis_options(ureg))
        with pytest.raises(TypeError):
            simulator.run_sweeps(value)
        assert simulator.statistics.completed_sweeps == 0

    def test_empty_configuration(self, ureg):
        empty = mc.PackingConfiguration.from_arrays(np.zeros((0, 3)) * ureg.m, np.zeros(0) * ureg.m, np.zeros(0, int))
        simulator = mc.MetropolisSimulator(mc.PackingDomain(3 * ureg.m), empty, metropolis_options(ureg))
        result = simulator.run_sweeps(5)
        statistics = simulator.statistics
        assert (statistics.completed_sweeps, statistics.attempted_moves, statistics.acceptance_rate) == (5, 0, 0.0)
        assert result.number_of_classes == 1
        assert simulator.cumulative_displacements.shape == (0, 3)

    def test_a_single_sphere_in_a_periodic_box_always_moves(self, ureg):
        start = configuration(ureg, [[1.5, 1.5, 1.5]], [0.1])
        simulator = mc.MetropolisSimulator(mc.PackingDomain(3 * ureg.m), start, metropolis_options(ureg, 1.4))
        simulator.run_sweeps(300)
        assert simulator.statistics.accepted_moves == 300
        position = simulator.sphere_configuration.positions.magnitude
        assert np.all((position >= 0) & (position < 3))
        assert np.abs(simulator.cumulative_displacements.magnitude).max() > 3.0

    def test_failed_hand_off_keeps_the_run(self, ureg, monkeypatch):
        domain, start = rsa_packing(ureg, periodic=True)
        simulator = mc.MetropolisSimulator(domain, start, metropolis_options(ureg))
        monkeypatch.setitem(sys.modules, "Morvane.monte_carlo.results", types.ModuleType("Morvane.monte_carlo.results"))
        with pytest.raises(AttributeError):
            simulator.run_sweeps(2)
        assert simulator.statistics.completed_sweeps == 2

    def test_docstrings(self):
        cls = mc.MetropolisSimulator
        assert cls.__doc__ == (
            "\nEquilibrate a non-overlapping hard-sphere configuration using Metropolis moves.\n\n"
            "Parameters\n----------\n"
            "domain : PackingDomain\n    Fixed simulation domain and boundary conditions.\n"
            "initial_configuration : PackingConfiguration\n"
            "    Valid, non-overlapping configuration, for example from ``RSASimulator``.\n"
            "options : MetropolisOptions\n    Sweep count, proposal displacement, and seed.\n\n"
            "Notes\n-----\n"
            "This sampler holds particle count, radii, and class labels fixed. It is an\n"
            "equilibrium workflow and is not a continuation of RSA deposition.\n"
        )
        assert cls.reset.__doc__ == "Restore the supplied initial configuration."
        assert cls.run.__doc__ == "Run all configured sweeps and return a PackingResult."
        assert cls.run_sweeps.__doc__ == "Run a positive or zero explicit number of sweeps without resetting."
        assert cls.domain.__doc__ == "Fixed simulation domain."
        assert cls.sphere_configuration.__doc__ == "Current configuration after accepted displacement moves."
        assert cls.cumulative_displacements.__doc__ == (
            "Accepted displacement since reset as a quantity of shape (N, 3), including periodic crossings. "
            "Returns a copy."
        )
        assert cls.statistics.__doc__ == "Metropolis displacement-move statistics."

    def test_repr(self, ureg):
        simulator = mc.MetropolisSimulator(
            mc.PackingDomain(3 * ureg.m), configuration(ureg, [[1, 1, 1]], [0.5]), metropolis_options(ureg)
        )
        assert repr(simulator) == "<MetropolisSimulator>"


@pytest.mark.slow
class TestHardSphereFluid:
    def test_contact_value_matches_carnahan_starling(self, ureg):
        """Monodisperse fluid at packing fraction 0.25, equilibrated from an
        RSA packing: g(r) extrapolated to contact from the bins just outside
        it, averaged over configurations 10 sweeps apart, against
        (1 - eta/2) / (1 - eta)^3 = 2.0741 within 3%."""
        eta, count, radius = 0.25, 4000, 0.5
        length = (count * 4.1887902047863905 * radius**3 / eta) ** (1 / 3)
        domain = mc.PackingDomain(length * ureg.m)
        rsa_options = mc.RSAOptions()
        rsa_options.random_seed = 17
        rsa_options.maximum_spheres = count
        rsa_options.maximum_attempts = 10**8
        start = mc.RSASimulator(domain, mc.ConstantRadiusSampler(radius * ureg.m), rsa_options).run().configuration
        assert start.count == count

        simulator = mc.MetropolisSimulator(domain, start, metropolis_options(ureg, displacement=0.15, seed=5))
        simulator.run_sweeps(300)
        assert 0.3 < simulator.statistics.acceptance_rate < 0.9
        n_bins = round(length / 2 / 0.02)
        samples = []
        for _ in range(40):
            simulator.run_sweeps(10)
            centers, g = simulator.sphere_configuration.compute_partial_pair_correlation_function(
                domain, n_bins, maximum_pairs=0
            )
            samples.append(g[0, 0])
        g = np.mean(samples, axis=0)
        assert_no_overlap_and_contained(domain, simulator.sphere_configuration)

        contact = 2 * radius
        width = centers[1] - centers[0]
        outside = (centers - width / 2 >= contact) & (centers + width / 2 <= 1.2 * contact)
        assert outside.sum() >= 8
        fit = np.polyfit(centers[outside] - contact, g[outside], 2)
        contact_value = np.polyval(fit, 0.0)
        carnahan_starling = (1 - eta / 2) / (1 - eta) ** 3
        assert contact_value == pytest.approx(carnahan_starling, rel=0.03)


def compression_options(ureg, target, seed=7, maximum_sweeps=200_000):
    options = mc.CompressionOptions()
    options.target_packing_fraction = target
    options.random_seed = seed
    options.maximum_sweeps = maximum_sweeps
    options.maximum_displacement = 0.05 * ureg.m
    return options


def compressor_state(compressor):
    statistics = compressor.statistics
    return (
        compressor.sphere_configuration.positions.magnitude,
        compressor.domain.lengths.magnitude,
        (statistics.completed_sweeps, statistics.box_changes, statistics.attempted_moves, statistics.accepted_moves),
        compressor.maximum_displacement.magnitude,
    )


def assert_same_compression(first, second):
    np.testing.assert_array_equal(first[0], second[0])
    np.testing.assert_array_equal(first[1], second[1])
    assert first[2:] == second[2:]


class TestMetropolisCompressor:
    def test_lands_on_the_target_without_overlap_and_leaves_the_input_alone(self, ureg):
        domain, start = rsa_packing(ureg, True, radii=(0.5, 0.7), fraction=0.25)
        compressor = mc.MetropolisCompressor(domain, start, compression_options(ureg, 0.4))
        result = compressor.run()
        assert result.source == "compression"
        assert compressor.target_reached
        phi = result.statistics.packing_fraction_geometry
        # The box volume is the spheres' volume over the target (summed in
        # ascending order of radius; in list order the last digits may differ).
        radii = np.sort(start.radii.to("m").magnitude)
        assert phi == pytest.approx(0.4, rel=1e-13)
        assert result.domain.volume.to("m**3").magnitude == pytest.approx(
            np.sum(4.1887902047863905 * radii**3) / 0.4, rel=1e-14
        )
        volume = result.domain.volume.to("m**3").magnitude
        assert volume == np.prod(result.domain.lengths.to("m").magnitude)
        assert_no_overlap_and_contained(result.domain, result.configuration)
        np.testing.assert_array_equal(result.configuration.radii.magnitude, start.radii.magnitude)
        assert result.configuration.classes_index == start.classes_index
        assert domain.lengths.to("m").magnitude.tolist() == [9.0, 10.0, 8.0]
        assert result.run_metadata["completed_sweeps"] == compressor.statistics.completed_sweeps > 0
        # A result is a snapshot: a reset does not change it.
        lengths = result.domain.lengths.magnitude.copy()
        compressor.reset()
        np.testing.assert_array_equal(result.domain.lengths.magnitude, lengths)
        assert compressor.packing_fraction == pytest.approx(start.total_sphere_volume().magnitude / 720.0)

    def test_slices_and_equal_seeds_give_the_same_bits(self, ureg):
        domain, start = rsa_packing(ureg, True, radii=(0.5, 0.7), fraction=0.25)
        whole = mc.MetropolisCompressor(domain, start, compression_options(ureg, 0.38))
        whole.run()
        sliced = mc.MetropolisCompressor(domain, start, compression_options(ureg, 0.38))
        for size in [0, 1, 2, 7, 3] * 1000:
            sliced.run_sweeps(size)
            if sliced.target_reached:
                break
        assert_same_compression(compressor_state(whole), compressor_state(sliced))
        whole.reset()
        whole.run()
        assert_same_compression(compressor_state(whole), compressor_state(sliced))

    def test_spent_budget_raises_with_the_partial_result_and_can_continue(self, ureg):
        domain, start = rsa_packing(ureg, True, radii=(0.5,), fraction=0.25)
        options = compression_options(ureg, 0.42, maximum_sweeps=20)
        compressor = mc.MetropolisCompressor(domain, start, options)
        with pytest.raises(mc.CompressionError, match=r"^compression stopped at packing fraction 0\.\d+ after 20 sweeps"):
            compressor.run()
        error = pytest.raises(mc.CompressionError, compressor.run_sweeps, 5).value
        assert isinstance(error, RuntimeError)
        assert error.packing_fraction == compressor.packing_fraction < 0.42
        assert error.target_packing_fraction == 0.42
        assert error.result.statistics.packing_fraction_geometry == error.packing_fraction
        assert_no_overlap_and_contained(error.result.domain, error.result.configuration)
        # A larger budget continues from the partial state, as one longer run would.
        options.maximum_sweeps = 200_000
        compressor.run()
        uninterrupted = mc.MetropolisCompressor(domain, start, compression_options(ureg, 0.42))
        uninterrupted.run()
        assert_same_compression(compressor_state(compressor), compressor_state(uninterrupted))

    def test_a_lower_target_expands_at_once(self, ureg):
        domain, start = rsa_packing(ureg, True, radii=(0.5,), fraction=0.25)
        compressor = mc.MetropolisCompressor(domain, start, compression_options(ureg, 0.1))
        result = compressor.run_sweeps(1)
        assert compressor.target_reached and compressor.statistics.completed_sweeps == 0
        assert result.statistics.packing_fraction_geometry == pytest.approx(0.1, rel=1e-13)

    @pytest.mark.parametrize(
        "change, message",
        [
            (lambda d, c, o: (mc.PackingDomain(d.lengths, periodic=False), c, o), "compression needs a periodic domain."),
            (lambda d, c, o: (d, c, setattr(o, "target_packing_fraction", 1.0) or o), "strictly between 0 and 1"),
            (lambda d, c, o: (d, c, setattr(o, "target_packing_fraction", 0.0) or o), "strictly between 0 and 1"),
            (lambda d, c, o: (d, c, setattr(o, "target_packing_fraction", math.nan) or o), "strictly between 0 and 1"),
            (lambda d, c, o: (d, c, mc.CompressionOptions()), "maximum_displacement must be finite and positive."),
            (lambda d, c, o: (d, c, setattr(o, "rigid_gap", -0.1) or o), "rigid_gap must lie between 0 and 1."),
            (lambda d, c, o: (None, c, o), "domain must be valid."),
            (lambda d, c, o: (d, None, o), "initial_configuration must be valid."),
            (lambda d, c, o: (d, c, None), "options must be valid."),
        ],
        ids=["walled", "one", "zero", "nan", "default-options", "rigid-gap", "no-domain", "no-configuration", "no-options"],
    )
    def test_refuses(self, ureg, change, message):
        domain, start = rsa_packing(ureg, True, radii=(0.5,), fraction=0.1)
        with pytest.raises(ValueError, match=re.escape(message)):
            mc.MetropolisCompressor(*change(domain, start, compression_options(ureg, 0.3)))

    def test_refuses_an_empty_or_overlapping_configuration(self, ureg):
        domain = mc.PackingDomain(10 * ureg.m)
        options = compression_options(ureg, 0.3)
        empty = configuration(ureg, np.zeros((0, 3)), [], np.zeros(0, dtype=int))
        with pytest.raises(ValueError, match="^compression needs at least one sphere.$"):
            mc.MetropolisCompressor(domain, empty, options)
        overlapping = configuration(ureg, [[1, 1, 1], [1.5, 1, 1]], [0.5, 0.5])
        with pytest.raises(ValueError, match="^initial configuration contains overlapping spheres.$"):
            mc.MetropolisCompressor(domain, overlapping, options)

    @pytest.mark.slow
    def test_five_class_mixture_reaches_0_55_without_overlap(self, ureg):
        radii = (0.5, 0.625, 0.75, 0.875, 1.0)
        domain, start = rsa_packing(ureg, True, radii=radii, fraction=0.25, lengths=(12.0, 12.0, 12.0))
        result = mc.MetropolisCompressor(domain, start, compression_options(ureg, 0.55)).run()
        assert result.statistics.packing_fraction_geometry == pytest.approx(0.55, rel=1e-13)
        assert result.number_of_classes == 5
        assert_no_overlap_and_contained(result.domain, result.configuration)
