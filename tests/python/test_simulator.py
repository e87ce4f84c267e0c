"""The simulator module: configurations, RSA options and the RSA simulator."""

import gc

import numpy as np
import pint
import pytest

import Morvane.monte_carlo as mc
import Morvane.monte_carlo.results as results
from Morvane.monte_carlo import simulator as simulator_module
from packing_checks import assert_no_overlap_and_contained


def options(seed=7, **fields):
    opts = mc.RSAOptions()
    opts.random_seed = seed
    for name, value in fields.items():
        setattr(opts, name, value)
    return opts


class TestPackingConfiguration:
    def test_from_arrays_converts_to_meters_and_copies(self, ureg):
        positions = np.array([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]]) * ureg.mm
        configuration = mc.PackingConfiguration.from_arrays(positions, [0.5, 0.25] * ureg.mm, [0, 2])
        assert configuration.count == 2
        assert repr(configuration) == "<PackingConfiguration spheres=2>"
        assert configuration.number_of_classes == 3
        assert configuration.classes_index == [0, 2]
        out = configuration.positions
        assert out.units == ureg.meter and out.magnitude.dtype == np.float64 and out.shape == (2, 3)
        np.testing.assert_array_equal(out.magnitude, [[0.001, 0.002, 0.003], [0.004, 0.005, 0.006]])
        np.testing.assert_array_equal(configuration.radii.magnitude, [0.0005, 0.00025])
        out.magnitude[0, 0] = 99.0
        configuration.classes_index.append(5)
        assert configuration.positions.magnitude[0, 0] == 0.001
        assert configuration.classes_index == [0, 2]

    def test_empty_and_volume(self, ureg):
        empty = mc.PackingConfiguration.from_arrays(
            np.zeros((0, 3)) * ureg.m, np.zeros(0) * ureg.m, np.zeros(0, dtype=np.int64)
        )
        assert empty.count == 0 and empty.number_of_classes == 0
        assert empty.positions.shape == (0, 3)
        one = mc.PackingConfiguration.from_arrays([[0.0, 0.0, 0.0]] * ureg.m, [1.0] * ureg.m, [0])
        volume = one.total_sphere_volume()
        assert volume.magnitude == 4.1887902047863905
        assert volume.units == ureg.meter**3

    @pytest.mark.parametrize(
        "positions, radii, labels, error, message",
        [
            ([[0, 0, 0]] * 2, [1, 1], np.array([0.0, 1.0]), TypeError, "classes_index must be an integer array."),
            ([[0, 0, 0]] * 2, [1, 1], np.array([True, False]), TypeError, "classes_index must be an integer array."),
            ([[0, 0, 0]], [1], None, TypeError, "classes_index must be an integer array."),
            # The labels are looked at before the positions.
            ([0, 0, 0], [1], [0.5], TypeError, "classes_index must be an integer array."),
            ([0, 0, 0], [1], [0], ValueError, "positions must have shape (N, 3)."),
            ([[0, 0]], [1], [0], ValueError, "positions must have shape (N, 3)."),
            (
                [[0, 0, 0]] * 3,
                [1, 1],
                [0, 0, 0],
                ValueError,
                "radii and classes_index must be one-dimensional with one value per position.",
            ),
            (
                [[0, 0, 0]] * 2,
                [1, 1],
                [0],
                ValueError,
                "radii and classes_index must be one-dimensional with one value per position.",
            ),
            (
                [[0, 0, 0]],
                [[1]],
                [0],
                ValueError,
                "radii and classes_index must be one-dimensional with one value per position.",
            ),
            ([[0, np.inf, 0]], [1], [0], ValueError, "positions must contain only finite values."),
            ([[0, 0, 0]], [0], [0], ValueError, "radii must be finite and positive."),
            ([[0, 0, 0]], [np.nan], [0], ValueError, "radii must be finite and positive."),
            ([[0, 0, 0]], [1], [-1], ValueError, "classes_index must contain non-negative integers."),
            # Labels past the 32-bit range are refused, not wrapped onto small ones.
            ([[0, 0, 0]], [1], [2**32 + 1], ValueError, "classes_index must not exceed 2147483647."),
            ([[0, 0, 0]], [1], [2**31], ValueError, "classes_index must not exceed 2147483647."),
            ([[0, 0, 0]], [1], np.array([2**63], np.uint64), ValueError, "classes_index must not exceed 2147483647."),
            # Sphere by sphere: the first offending sphere decides.
            (
                [[0, 0, 0], [np.nan, 0, 0]],
                [1, 1],
                [-1, 0],
                ValueError,
                "classes_index must contain non-negative integers.",
            ),
            ([[0, 0, 0], [np.nan, 0, 0]], [-1, 1], [0, 0], ValueError, "radii must be finite and positive."),
        ],
        ids=[
            "float-labels",
            "bool-labels",
            "none-labels",
            "labels-first",
            "flat-positions",
            "two-columns",
            "fewer-radii",
            "fewer-labels",
            "radii-2d",
            "infinite-coordinate",
            "zero-radius",
            "nan-radius",
            "negative-label",
            "label-wraps-32-bits",
            "label-past-int32",
            "uint64-label",
            "first-sphere-label-wins",
            "first-sphere-radius-wins",
        ],
    )
    def test_from_arrays_rejects(self, ureg, positions, radii, labels, error, message):
        with pytest.raises(error) as raised:
            mc.PackingConfiguration.from_arrays(
                np.array(positions, dtype=float) * ureg.m, np.array(radii, dtype=float) * ureg.m, labels
            )
        assert str(raised.value) == message

    def test_from_arrays_lets_python_errors_through(self, ureg):
        with pytest.raises(AttributeError):
            mc.PackingConfiguration.from_arrays(np.zeros((1, 3)), [1.0] * ureg.m, [0])
        with pytest.raises(pint.DimensionalityError):
            mc.PackingConfiguration.from_arrays(np.zeros((1, 3)) * ureg.s, [1.0] * ureg.m, [0])

    def test_no_python_constructor(self):
        with pytest.raises(TypeError):
            mc.PackingConfiguration()

    def test_docstrings(self):
        cls = mc.PackingConfiguration
        assert cls.__doc__ == "\nSphere centers, radii, and size-class labels of a packing.\n\n"
        assert cls.from_arrays.__doc__ == (
            "\nCreate a configuration from validated, unit-bearing particle arrays.\n\nParameters\n----------\n"
            "positions : pint.Quantity, shape (N, 3)\n    Sphere centres convertible to metres.\n"
            "radii : pint.Quantity, shape (N,)\n    Positive sphere radii convertible to metres.\n"
            "classes_index : array-like, shape (N,)\n    Non-negative integer class label for each sphere.\n"
        )
        assert cls.count.__doc__ == "Number of spheres in the configuration."
        assert cls.total_sphere_volume.__doc__ == "Compute the total volume occupied by the spheres."
        assert cls.classes_index.__doc__ == "Integer class index for each sphere"
        assert cls.positions.__doc__ == "List of sphere center positions"
        assert cls.radii.__doc__ == "List of sphere radii"
        assert cls.number_of_classes.__doc__ == "Number of distinct particle radius classes"
        assert simulator_module.__doc__ == "Random sequential addition of non overlapping spheres in a 3D box"


class TestRSAOptions:
    def test_defaults_and_repr(self):
        opts = mc.RSAOptions()
        assert (opts.random_seed, opts.maximum_attempts, opts.maximum_spheres) == (0, 2000000, 0)
        assert opts.maximum_consecutive_rejections == 200000
        assert (opts.target_packing_fraction, opts.minimum_center_separation_addition) == (0.0, 0.0)
        assert (opts.containment_padding, opts.spatial_grid_cell_size) == (0.0, 0.0)
        assert opts.enforce_radii_distribution is True
        assert repr(opts) == "<RSAOptions seed=0, max_attempts=2000000, target_packing_fraction=0>"
        opts.random_seed = 2**64 - 1
        opts.target_packing_fraction = 1e-7
        assert repr(opts) == f"<RSAOptions seed={2**64 - 1}, max_attempts=2000000, target_packing_fraction=1e-07>"
        opts.target_packing_fraction = 0.3
        assert repr(opts).endswith("target_packing_fraction=0.3>")

    def test_attribute_types(self):
        opts = mc.RSAOptions()
        with pytest.raises(TypeError):
            opts.maximum_attempts = -1
        with pytest.raises(TypeError):
            opts.random_seed = 2**64
        opts.target_packing_fraction = 1
        assert type(opts.target_packing_fraction) is float and opts.target_packing_fraction == 1.0
        assert opts.maximum_attempts == 2000000

    def test_docstring(self):
        assert mc.RSAOptions.__doc__ == (
            "\nStopping criteria and numerical settings for an RSA simulation.\n\nAttributes\n----------\n"
            "maximum_attempts : int\n    Total trial-insertion limit.\n"
            "maximum_spheres : int\n    Sphere-count limit; zero disables this criterion.\n"
            "target_packing_fraction : float\n    Target volume fraction; zero disables this criterion.\n"
        )


class TestRSASimulator:
    @pytest.mark.parametrize(
        "periodic, radii, fields",
        [
            (True, [1.0], {"maximum_consecutive_rejections": 20000}),
            (False, [1.0], {"maximum_consecutive_rejections": 20000, "containment_padding": 0.3}),
            (True, [0.4, 0.9, 1.6], {"maximum_consecutive_rejections": 20000}),
            (False, [0.4, 0.9, 1.6], {"maximum_consecutive_rejections": 20000}),
            (True, [0.5, 1.0], {"maximum_consecutive_rejections": 20000, "minimum_center_separation_addition": 0.8}),
            (False, [0.5, 1.0], {"maximum_consecutive_rejections": 20000, "minimum_center_separation_addition": 0.8}),
            (True, [0.5, 1.0], {"maximum_spheres": 300, "spatial_grid_cell_size": 0.3}),
            (False, [0.5, 1.0], {"maximum_spheres": 300, "spatial_grid_cell_size": 0.3}),
        ],
        ids=[
            "periodic-mono",
            "walled-mono-padded",
            "periodic-poly",
            "walled-poly",
            "periodic-separation",
            "walled-separation",
            "periodic-small-cell",
            "walled-small-cell",
        ],
    )
    def test_finished_packing_has_no_overlaps(self, ureg, periodic, radii, fields):
        domain = mc.PackingDomain([16 * ureg.m, 14 * ureg.m, 15 * ureg.m], periodic=periodic)
        sampler = mc.DiscreteRadiusSampler(radii * ureg.m, [1.0] * len(radii))
        result = mc.RSASimulator(domain, sampler, options(**fields)).run()
        assert_no_overlap_and_contained(
            result, fields.get("minimum_center_separation_addition", 0.0), fields.get("containment_padding", 0.0)
        )
        statistics = result.statistics
        assert statistics.sphere_count == result.configuration.count
        assert statistics.attempted_insertions == statistics.accepted_insertions + statistics.rejected_insertions
        if "maximum_spheres" in fields:
            assert result.configuration.count == fields["maximum_spheres"]
        else:
            assert statistics.consecutive_rejections == fields["maximum_consecutive_rejections"]
        assert result.number_of_classes == len(radii)

    def test_run_hands_off_to_packing_result(self, ureg, monkeypatch):
        received = {}

        class Recorder:
            def __init__(self, **kwargs):
                received.update(kwargs)

        monkeypatch.setattr(results, "PackingResult", Recorder)
        opts = options(seed=5, maximum_spheres=3, target_packing_fraction=0.5)
        returned = mc.RSASimulator(mc.PackingDomain(10 * ureg.m), mc.ConstantRadiusSampler(1 * ureg.m), opts).run()
        assert isinstance(returned, Recorder)
        assert list(received) == ["binding", "source", "run_metadata"]
        assert isinstance(received["binding"], mc.Result)
        assert received["source"] == "rsa"
        metadata = received["run_metadata"]
        assert list(metadata.items()) == [
            ("random_seed", 5),
            ("maximum_attempts", 2000000),
            ("maximum_spheres", 3),
            ("target_packing_fraction", 0.5),
        ]
        assert type(metadata["target_packing_fraction"]) is float

    def test_missing_packing_result_propagates_and_keeps_the_spheres(self, ureg, monkeypatch):
        simulator = mc.RSASimulator(
            mc.PackingDomain(10 * ureg.m), mc.ConstantRadiusSampler(1 * ureg.m), options(maximum_spheres=4)
        )
        monkeypatch.delattr(results, "PackingResult")
        with pytest.raises(AttributeError):
            simulator.run()
        assert simulator.sphere_configuration.count == 4

    def test_result_and_configuration_share_until_reset(self, ureg):
        opts = options(maximum_spheres=5)
        simulator = mc.RSASimulator(mc.PackingDomain(20 * ureg.m), mc.ConstantRadiusSampler(1 * ureg.m), opts)
        live = simulator.sphere_configuration
        assert live.count == 0
        result = simulator.run()
        assert isinstance(result, mc.PackingResult) and result.source == "rsa"
        assert live.count == 5 and result.configuration.count == 5
        # Options are read live: a larger limit continues the same packing.
        opts.maximum_spheres = 8
        simulator.run()
        assert live.count == 8 and result.configuration.count == 8
        assert result.statistics.sphere_count == 5
        simulator.reset()
        assert simulator.sphere_configuration.count == 0
        assert live.count == 8

    def test_statistics_view_is_live_and_keeps_the_simulator_alive(self, ureg):
        simulator = mc.RSASimulator(
            mc.PackingDomain(20 * ureg.m), mc.ConstantRadiusSampler(1 * ureg.m), options(maximum_spheres=2)
        )
        statistics = simulator._cpp_statistics
        assert isinstance(statistics, mc.PackingStatistics)
        assert statistics.attempted_insertions == 0
        assert simulator._cpp_attempt_single_insertion() is True
        assert statistics.attempted_insertions == 1 and statistics.sphere_count == 1
        del simulator
        gc.collect()
        assert statistics.sphere_count == 1

    def test_equal_seeds_equal_packings(self, ureg):
        def grow(seed):
            sampler = mc.DiscreteRadiusSampler([0.5, 1.0] * ureg.m, [1, 1])
            domain = mc.PackingDomain(12 * ureg.m)
            return mc.RSASimulator(domain, sampler, options(seed=seed, maximum_spheres=100)).run().configuration

        a, b, c = grow(3), grow(3), grow(4)
        np.testing.assert_array_equal(a.positions.magnitude, b.positions.magnitude)
        assert a.classes_index == b.classes_index
        assert not np.array_equal(a.positions.magnitude, c.positions.magnitude)

    def test_enforced_radius_that_cannot_be_placed_ends_the_run(self, ureg):
        # No rejection limit and a radius wider than half the box: the run
        # used to retry forever.
        opts = options(maximum_consecutive_rejections=0)
        result = mc.RSASimulator(mc.PackingDomain(10 * ureg.m), mc.ConstantRadiusSampler(6 * ureg.m), opts).run()
        assert result.configuration.count == 0
        assert result.statistics.rejected_insertions == 2**20

    @pytest.mark.parametrize(
        "domain_arg, sampler_arg, options_arg, message",
        [
            ("domain", None, "options", "radius_sampler must be valid."),
            (None, "sampler", "options", "domain must be valid."),
            ("domain", "sampler", None, "options must be valid."),
        ],
        ids=["no-sampler", "no-domain", "no-options"],
    )
    def test_rejects_missing_arguments(self, ureg, domain_arg, sampler_arg, options_arg, message):
        given = {
            "domain": mc.PackingDomain(5 * ureg.m),
            "sampler": mc.ConstantRadiusSampler(1 * ureg.m),
            "options": mc.RSAOptions(),
            None: None,
        }
        with pytest.raises(ValueError) as raised:
            mc.RSASimulator(given[domain_arg], given[sampler_arg], given[options_arg])
        assert str(raised.value) == message

    @pytest.mark.parametrize(
        "field, value, message",
        [
            ("target_packing_fraction", float("nan"), "target_packing_fraction must be between 0 and 1."),
            ("target_packing_fraction", -0.1, "target_packing_fraction must be between 0 and 1."),
            ("target_packing_fraction", 1.5, "target_packing_fraction must be between 0 and 1."),
            ("target_packing_fraction", float("inf"), "target_packing_fraction must be between 0 and 1."),
            ("minimum_center_separation_addition", float("nan"), "minimum_center_separation_addition must not be NaN."),
            ("containment_padding", float("nan"), "containment_padding must not be NaN."),
            ("spatial_grid_cell_size", float("nan"), "spatial_grid_cell_size must not be NaN."),
        ],
        ids=[
            "nan-target",
            "negative-target",
            "target-above-one",
            "infinite-target",
            "nan-separation",
            "nan-padding",
            "nan-cell-size",
        ],
    )
    def test_run_refuses_meaningless_options(self, ureg, field, value, message):
        settings = options(maximum_spheres=3, **{field: value})
        assert getattr(settings, field) != 0.0
        simulator = mc.RSASimulator(mc.PackingDomain(5 * ureg.m), mc.ConstantRadiusSampler(1 * ureg.m), settings)
        with pytest.raises(ValueError) as raised:
            simulator.run()
        assert str(raised.value) == message
        assert simulator._cpp_statistics.attempted_insertions == 0

    def test_engine_errors_reach_python(self, ureg):
        walled = mc.PackingDomain(1 * ureg.m, periodic=False)
        simulator = mc.RSASimulator(walled, mc.ConstantRadiusSampler(0.5 * ureg.m), options())
        with pytest.raises(ValueError, match=r"^Margin is too large for the domain size\.$"):
            simulator.run()
        assert simulator._cpp_statistics.attempted_insertions == 1

    def test_docstrings_and_repr(self, ureg):
        cls = mc.RSASimulator
        assert cls.__doc__ == (
            "\nRandom Sequential Addition simulator for non-overlapping spheres.\n\nParameters\n----------\n"
            "domain : PackingDomain\n    Spatial domain and boundary conditions.\n"
            "radius_sampler : RadiusSampler\n    Distribution used for candidate sphere radii.\n"
            "options : RSAOptions\n    Stopping criteria and numerical settings.\n\n"
            "Notes\n-----\nCall :meth:`run` to generate a :class:`PackingResult`.\n"
        )
        assert cls.reset.__doc__ == "Reset the simulation to its initial state."
        assert cls.run.__doc__ == "Run the simulation and return a PackingResult."
        assert cls._cpp_attempt_single_insertion.__doc__ == "Attempt to insert a single sphere into the simulation."
        assert cls._cpp_statistics.__doc__ == "Simulation statistics"
        assert cls.sphere_configuration.__doc__ == "Current sphere configuration"
        simulator = cls(mc.PackingDomain(5 * ureg.m), mc.ConstantRadiusSampler(1 * ureg.m), mc.RSAOptions())
        assert repr(simulator) == "<RSASimulator>"
        for name in ("PackingConfiguration", "RSAOptions", "RSASimulator"):
            assert hasattr(getattr(simulator_module, name), "_pybind11_conduit_v1_")


class TestStatisticsReport:
    def test_table_is_written_to_the_native_standard_output(self, ureg, capfd):
        from Morvane import _bridge_probe as probe

        sampler = mc.DiscreteRadiusSampler([0.5, 1.0] * ureg.m, [1, 1])
        simulator = mc.RSASimulator(mc.PackingDomain(10 * ureg.m), sampler, options(maximum_spheres=20))
        simulator.run()
        statistics = simulator._cpp_statistics
        capfd.readouterr()
        probe.print_statistics(statistics)
        written = capfd.readouterr().out
        rows = [
            ("sphere count", str(statistics.sphere_count)),
            ("packing fraction geometry", "%f" % statistics.packing_fraction_geometry),
            ("packing fraction simulator", "%f" % statistics.packing_fraction_simulator),
            ("attempted insertions", str(statistics.attempted_insertions)),
            ("accepted insertions", str(statistics.accepted_insertions)),
            ("rejected insertions", str(statistics.rejected_insertions)),
            ("consecutive rejections", str(statistics.consecutive_rejections)),
            ("radius min", "%f" % statistics.radius_min),
            ("radius max", "%f" % statistics.radius_max),
            ("radius mean", "%f" % statistics.radius_mean),
            ("radius median", "%f" % statistics.radius_median),
            ("radius std", "%f" % statistics.radius_std),
            ("total_runtime [seconds]", "%f" % statistics.total_runtime),
        ]
        border = "+--------------------------------+-----------------+\n"
        assert written == border + "".join(f"| {label:<30} | {value:>15} |\n" for label, value in rows) + border + "\n"
        assert all(len(line) == 52 for line in written.splitlines()[:-1])
