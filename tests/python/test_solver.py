"""The solver module: PercusYevickSolver, PercusYevickResult and make_wavenumber_grid."""

import inspect
import warnings

import numpy as np
import pint
import pytest

from Morvane.analytical import PercusYevickResult, PercusYevickSolver, make_wavenumber_grid
from Morvane.analytical import solver as solver_module

OPTIONS_ONLY_WITH_AUTO = "radial_resolution and samples_per_oscillation are only available when wavenumber='auto'."

COARSE_WARNING = (
    "The wavenumber grid is likely too coarse for distances up to 1e-08 m: it provides 6.28319 samples per "
    "sinc-kernel oscillation (recommended: at least 8). Increase the number of wavenumber points or reduce the "
    "maximum wavenumber."
)

RESULT_DOC = """
Result of a multicomponent Percus-Yevick calculation.

Attributes
----------
radii : pint.Quantity, shape (n_species,)
    Particle radii in meters.
densities : pint.Quantity, shape (n_species,)
    Number densities in inverse cubic meters.
wavenumber : pint.Quantity, shape (n_wavenumber,)
    Wavenumber grid in inverse meters used for the inverse transform.
g, h, H : numpy.ndarray
    Real-space and reciprocal-space correlation functions.
"""

SOLVER_DOC = """
Solve the multicomponent Percus-Yevick hard-sphere model.

Parameters
----------
densities : pint.Quantity, shape (n_species,)
    Species number densities, convertible to inverse cubic meters.
radii : pint.Quantity, shape (n_species,)
    Species radii, convertible to meters.
wavenumber : pint.Quantity or "auto", default="auto"
    Strictly increasing wavenumber grid, convertible to inverse meters. ``"auto"``
    derives a grid when :meth:`compute` receives the requested distances.
radial_resolution : pint.Quantity or None, optional
    Smallest real-space feature to resolve when ``wavenumber="auto"``. By
    default this is one twentieth of the smallest particle radius.
samples_per_oscillation : int, default=12
    Reciprocal-space samples per sinc-kernel oscillation at the largest
    requested distance when ``wavenumber="auto"``. Must be at least 8.

Notes
-----
The inverse radial transform must resolve the sinc kernel at the largest
requested distance. :meth:`compute` emits a ``RuntimeWarning`` when this grid
has fewer than eight samples per kernel oscillation. Use
``Morvane.analytical.make_wavenumber_grid`` to construct a balanced grid.
"""

COMPUTE_DOC = """
Compute the correlation functions on a real-space distance grid.

Parameters
----------
distances : pint.Quantity, shape (n_r,)
    Radial positions, convertible to meters.

Returns
-------
PercusYevickResult
    Computed structural and correlation functions.
"""


def bits(values):
    """Bit patterns, so that equality also separates -0.0 from 0.0."""
    return np.ascontiguousarray(values, dtype=np.float64).view(np.uint64)


@pytest.fixture
def binary(ureg):
    """Two species of radius 1 and 2 nm, both at 1e24 per cubic metre."""
    return np.array([1e24, 1e24]) / ureg.meter**3, np.array([1.0, 2.0]) * ureg.nanometer


@pytest.fixture
def coarse(ureg):
    """A one-species solver whose grid (spacing 1e8 1/m) is too coarse beyond 7.85 nm."""
    return PercusYevickSolver(
        np.array([1e24]) / ureg.meter**3, np.array([1e-9]) * ureg.meter, np.array([0.0, 1e8]) / ureg.meter
    )


class TestPercusYevickSolver:
    @pytest.mark.parametrize("extra", [(), ("auto",)], ids=["default", "auto"])
    def test_automatic_mode(self, binary, extra):
        assert repr(PercusYevickSolver(*binary, *extra)) == "<PercusYevickSolver wavenumber='auto'>"

    def test_explicit_mode_accepts_an_explicit_default_count(self, binary, ureg):
        grid = np.linspace(0.0, 1e10, 50) / ureg.meter
        assert repr(PercusYevickSolver(*binary, grid, samples_per_oscillation=12)) == "<PercusYevickSolver>"

    def test_string_subclass_counts_as_text(self, binary):
        class Text(str):
            pass

        assert "wavenumber='auto'" in repr(PercusYevickSolver(*binary, Text("auto")))

    @pytest.mark.parametrize(
        ("arguments", "message"),
        [
            (dict(wavenumber="AUTO"), "wavenumber must be a quantity array or 'auto'."),
            (dict(wavenumber="\ud800"), "wavenumber must be a quantity array or 'auto'."),
            (dict(wavenumber="grid", samples_per_oscillation=7), "wavenumber must be a quantity array or 'auto'."),
            (dict(radial_resolution=0.1), OPTIONS_ONLY_WITH_AUTO),
            (dict(samples_per_oscillation=10), OPTIONS_ONLY_WITH_AUTO),
            (dict(wavenumber="auto", samples_per_oscillation=7), "samples_per_oscillation must be at least 8."),
            (dict(wavenumber="auto", radial_resolution=-1.0), "radial_resolution must be positive."),
            (
                dict(wavenumber="auto", radial_resolution=-1.0, samples_per_oscillation=7),
                "radial_resolution must be positive.",
            ),
            (dict(wavenumber="auto", radial_resolution=float("nan")), "radial_resolution must be positive."),
        ],
        ids=[
            "capitals",
            "unencodable",
            "word-before-options",
            "resolution-with-grid",
            "count-with-grid",
            "seven-samples",
            "negative-resolution",
            "resolution-before-samples",
            "nan-resolution",
        ],
    )
    def test_mode_arguments(self, binary, ureg, arguments, message):
        """Resolutions in the table are in nanometres; a grid is supplied
        where no wavenumber is given."""
        arguments = dict(arguments)
        arguments.setdefault("wavenumber", np.linspace(0.0, 1e10, 50) / ureg.meter)
        if "radial_resolution" in arguments:
            arguments["radial_resolution"] = arguments["radial_resolution"] * ureg.nanometer
        with pytest.raises(ValueError) as error:
            PercusYevickSolver(*binary, **arguments)
        assert str(error.value) == message

    @pytest.mark.parametrize(
        ("densities", "radii", "wavenumber", "error", "message"),
        [
            ([], [], "auto", ValueError, "densities must not be empty."),
            ([1.0, 1.0], [1.0], "auto", ValueError, "densities and radii must have the same length."),
            ([-1.0], [1.0], "auto", ValueError, "densities must be non-negative and finite."),
            ([-1.0], [1.0], [2.0, 1.0], ValueError, "densities must be non negative and finite."),
            ([1.0], [0.0], [0.0, 1.0], ValueError, "radii must be positive and finite."),
            ([1.0], [1.0], [], ValueError, "wavenumber must not be empty."),
            ([1.0], [1.0], [0.0, 1.0, 1.0], ValueError, "wavenumber must be strictly increasing."),
            (np.ones(1), [1.0], "auto", AttributeError, "to"),
            ("scalar", [1.0], "auto", ValueError, "Expected a one dimensional quantity array."),
            ("matrix", [1.0], "auto", ValueError, "Expected a one dimensional quantity array."),
            ([1.0], "scalar", "AUTO", ValueError, "Expected a one dimensional quantity array."),
            ("seconds", "scalar", "auto", pint.DimensionalityError, "second"),
        ],
        ids=[
            "empty",
            "lengths",
            "auto-density",
            "explicit-density",
            "zero-radius",
            "empty-grid",
            "repeated-k",
            "densities-without-units",
            "scalar-densities",
            "matrix-densities",
            "radii-before-wavenumber",
            "densities-before-radii",
        ],
    )
    def test_invalid_inputs(self, ureg, densities, radii, wavenumber, error, message):
        def convert(value, unit):
            if isinstance(value, str):
                special = {"scalar": 1.0 * unit, "matrix": np.ones((1, 1)) * unit, "seconds": np.ones(1) * ureg.second}
                return special[value]
            return value if isinstance(value, np.ndarray) else np.asarray(value, dtype=float) * unit

        arguments = [convert(densities, 1 / ureg.meter**3), convert(radii, ureg.meter)]
        arguments.append(wavenumber if isinstance(wavenumber, str) else convert(wavenumber, 1 / ureg.meter))
        with pytest.raises(error) as raised:
            PercusYevickSolver(*arguments)
        if error is ValueError:
            assert str(raised.value) == message
        else:
            assert message in str(raised.value)

    def test_non_integer_count_is_a_type_error(self, binary):
        with pytest.raises(TypeError):
            PercusYevickSolver(*binary, samples_per_oscillation=8.5)

    def test_zero_resolution_means_the_default(self, binary, ureg):
        distances = np.array([2.0, 6.0]) * ureg.nanometer
        default = PercusYevickSolver(*binary).compute(distances)
        zero = PercusYevickSolver(*binary, radial_resolution=0.0 * ureg.meter).compute(distances)
        assert np.array_equal(bits(default.wavenumber.magnitude), bits(zero.wavenumber.magnitude))
        assert np.array_equal(bits(default.g), bits(zero.g))

    @pytest.mark.parametrize(
        ("distances", "message"),
        [
            ([], "distances must not be empty."),
            ([1.0, -1.0], "distances must be non negative and finite."),
            ([np.inf], "distances must be non negative and finite."),
            ([0.0, 0.0], "automatic wavenumber selection requires at least one positive distance."),
        ],
        ids=["empty", "negative", "infinite", "all-zero"],
    )
    def test_compute_errors(self, binary, ureg, distances, message):
        with pytest.raises(ValueError) as error:
            PercusYevickSolver(*binary).compute(np.array(distances, dtype=float) * ureg.nanometer)
        assert str(error.value) == message

    def test_602_point_automatic_grid(self, binary, ureg):
        result = PercusYevickSolver(*binary).compute(np.array([0.0, 1.0, 5.0]) * ureg.nanometer)
        assert repr(result) == "<PercusYevickResult species=2, wavenumber_points=602>"
        assert result.wavenumber.magnitude[0] == 0.0
        assert result.wavenumber.magnitude[-1] == pytest.approx(np.pi / 5e-11, rel=1e-15)
        assert result.h.shape == (2, 2, 3)

    def test_coarse_grid_warns_at_the_calling_line(self, coarse, ureg):
        with pytest.warns(RuntimeWarning) as record:
            line = inspect.currentframe().f_lineno + 1
            result = coarse.compute(np.array([0.0, 1e-8]) * ureg.meter)
        assert len(record) == 1
        assert record[0].category is RuntimeWarning
        assert str(record[0].message) == COARSE_WARNING
        assert (record[0].filename, record[0].lineno) == (__file__, line)
        assert result.g.shape == (1, 1, 2)

    def test_one_warning_per_call(self, coarse, ureg):
        with pytest.warns(RuntimeWarning) as record:
            for _ in range(3):
                coarse.compute(np.array([1e-8]) * ureg.meter)
        assert len(record) == 3

    def test_warning_as_error_stops_before_the_core(self, coarse, ureg):
        # The negative distance would make the core raise ValueError; the
        # warning comes first and, as an error, ends the call.
        with warnings.catch_warnings():
            warnings.simplefilter("error", RuntimeWarning)
            with pytest.raises(RuntimeWarning, match="too coarse for distances up to 1e-08 m"):
                coarse.compute(np.array([-1.0, 1e-8]) * ureg.meter)

    def test_fine_enough_grids_do_not_warn(self, coarse, ureg):
        # The test configuration turns any warning into an error.
        coarse.compute(np.array([0.0, 1e-9]) * ureg.meter)
        coarse.compute(np.array([0.0]) * ureg.meter)

    def test_docstrings(self):
        assert solver_module.__doc__ == "Percus Yevick mixture solver (C++ core, Pint handled in wrapper)."
        assert PercusYevickSolver.__doc__ == SOLVER_DOC
        assert PercusYevickSolver.__init__.__doc__ == "Create a Percus-Yevick solver."
        assert PercusYevickSolver.compute.__doc__ == COMPUTE_DOC
        assert PercusYevickResult.__doc__ == RESULT_DOC
        assert not PercusYevickResult.g.__doc__
        assert not PercusYevickResult.__repr__.__doc__

    def test_module_registers_two_public_classes(self):
        public = {name for name in vars(solver_module) if not name.startswith("_")}
        assert public == {"PercusYevickResult", "PercusYevickSolver"}


class TestPercusYevickResult:
    @pytest.fixture
    def result(self, ureg):
        solver = PercusYevickSolver(
            np.array([2e24, 0.0, 5e23]) / ureg.meter**3,
            np.array([1.0, 1.5, 2.0]) * ureg.nanometer,
            np.linspace(0.0, 1.5e10, 100) / ureg.meter,
        )
        return solver.compute(np.array([0.5, 2.5, 3.0, 4.0, 1.0]) * ureg.nanometer)

    def test_no_python_constructor(self):
        with pytest.raises(TypeError):
            PercusYevickResult()

    def test_repr(self, result):
        assert repr(result) == "<PercusYevickResult species=3, wavenumber_points=100>"

    @pytest.mark.parametrize(
        ("name", "shape", "unit"),
        [
            ("epsilons", (4,), None),
            ("radii", (3,), "meter"),
            ("densities", (3,), "1 / meter ** 3"),
            ("wavenumber", (100,), "1 / meter"),
            ("distances", (5,), "meter"),
            ("R_ij", (3, 3), "meter"),
            ("S_ij", (3, 3), "meter"),
            ("A_i", (3,), None),
            ("B_i", (3,), "meter"),
            ("D_ij", (3, 3), "meter ** 2"),
            ("Cpy", (3, 3, 100), None),
            ("H", (3, 3, 100), None),
            ("h", (3, 3, 5), None),
            ("g", (3, 3, 5), None),
        ],
        ids=lambda value: value if isinstance(value, str) else None,
    )
    def test_property_shape_unit_and_freshness(self, result, ureg, name, shape, unit):
        first = getattr(result, name)
        if unit is None:
            assert isinstance(first, np.ndarray)
            array = first
        else:
            assert isinstance(first, ureg.Quantity)
            assert first.units == ureg.Unit(unit)
            array = first.magnitude
        assert array.shape == shape
        assert array.dtype == np.float64 and array.flags.c_contiguous
        saved = array.copy()
        array[...] = -7.0
        second = getattr(result, name)
        second_array = second if unit is None else second.magnitude
        assert second_array is not array
        assert np.array_equal(bits(second_array), bits(saved))

    def test_values_follow_the_inputs(self, result, ureg):
        assert np.allclose(result.distances.to("nanometer").magnitude, [0.5, 2.5, 3.0, 4.0, 1.0], rtol=1e-15)
        assert np.allclose(result.radii.to("nanometer").magnitude, [1.0, 1.5, 2.0])
        assert np.allclose(result.R_ij.to("nanometer").magnitude[0], [2.0, 2.5, 3.0])
        assert np.allclose(result.S_ij.to("nanometer").magnitude[0], [0.0, 0.5, 1.0])
        assert result.epsilons[3] == pytest.approx(np.pi / 6 * (2e24 * 8e-27 + 5e23 * 64e-27))

    def test_zero_density_species(self, result):
        h, g, contact = result.h, result.g, result.R_ij.to("meter").magnitude
        distances = result.distances.to("meter").magnitude
        for i, j in [(0, 1), (1, 0), (1, 1), (1, 2), (2, 1)]:
            assert np.array_equal(bits(h[i, j]), bits(np.zeros(5)))
            assert np.array_equal(g[i, j], np.where(distances < contact[i, j], 0.0, 1.0))
            assert not result.Cpy[i, j].any() and not result.H[i, j].any()
        assert h[0, 0].all()

    def test_h_matches_the_per_pair_transform(self, result):
        arguments = (
            result.H.ravel(),
            result.distances.to("meter").magnitude,
            result.wavenumber.to("1/meter").magnitude,
            result.densities.to("1/meter**3").magnitude,
            3,
        )
        fast = PercusYevickSolver._cpp_radial_fourier_h_from_H(*arguments)
        plain = PercusYevickSolver._cpp_radial_fourier_h_from_H_reference(*arguments)
        assert np.array_equal(bits(fast), bits(plain))
        assert np.array_equal(bits(fast.reshape(3, 3, 5)), bits(result.h))

    def test_transform_hook_errors(self):
        with pytest.raises(ValueError, match=r"^H has an invalid size\.$"):
            PercusYevickSolver._cpp_radial_fourier_h_from_H(np.ones(3), [1.0], [0.0, 1.0], [1.0], 1)


class TestMakeWavenumberGrid:
    def test_602_point_example(self, ureg):
        grid = make_wavenumber_grid(np.array([1e-9, 2e-9]) * ureg.meter, np.array([1e-9, 5e-9]) * ureg.meter)
        assert grid.units == ureg.Unit("1 / meter")
        assert grid.shape == (602,)
        assert grid.magnitude[0] == 0.0

    @pytest.mark.parametrize(
        "options",
        [
            {},
            {"radial_resolution": 0.03},
            {"samples_per_oscillation": 8},
            {"radial_resolution": 0.011, "samples_per_oscillation": 17},
        ],
        ids=["defaults", "resolution", "eight-samples", "both"],
    )
    def test_explicit_solver_on_it_reproduces_the_automatic_result(self, ureg, options):
        densities = np.array([3e26, 1e26, 2e25]) / ureg.meter**3
        radii = np.array([0.3, 0.45, 0.7]) * ureg.nanometer
        distances = np.array([2.2, 0.0, 0.9, 1.4]) * ureg.nanometer
        if "radial_resolution" in options:
            options = dict(options, radial_resolution=options["radial_resolution"] * ureg.nanometer)
        automatic = PercusYevickSolver(densities, radii, **options).compute(distances)
        grid = make_wavenumber_grid(radii, distances, **options)
        assert np.array_equal(bits(grid.magnitude), bits(automatic.wavenumber.magnitude))
        explicit = PercusYevickSolver(densities, radii, grid).compute(distances)
        for name in ("Cpy", "H", "h", "g"):
            assert np.array_equal(bits(getattr(explicit, name)), bits(getattr(automatic, name))), name

    @pytest.mark.parametrize(
        ("radii", "distances", "options", "message"),
        [
            ([], [1.0], {}, "radii must not be empty."),
            ([1.0], [1.0], {"radial_resolution": -1.0}, "radial_resolution must be positive."),
            ([1.0], [1.0], {"samples_per_oscillation": 7}, "samples_per_oscillation must be at least 8."),
            ([0.0], [1.0], {}, "radii must be positive and finite."),
            ([1.0], [], {}, "distances must not be empty."),
            ([1.0], [1.0, np.nan], {}, "distances must be non negative and finite."),
            ([1.0], [0.0, 0.0], {}, "automatic wavenumber selection requires at least one positive distance."),
            (
                [1.0],
                [1.0],
                {"radial_resolution": np.inf},
                "radial_resolution is too large for an automatic wavenumber grid.",
            ),
            ([1.0], [1.0], {"radial_resolution": 1e-300}, "automatic wavenumber grid is too large."),
        ],
        ids=[
            "no-radii",
            "negative-resolution",
            "seven-samples",
            "zero-radius",
            "no-distances",
            "nan-distance",
            "zero-distances",
            "infinite-resolution",
            "tiny-resolution",
        ],
    )
    def test_messages_shared_with_the_solver(self, ureg, radii, distances, options, message):
        if "radial_resolution" in options:
            options = dict(options, radial_resolution=options["radial_resolution"] * ureg.meter)
        arguments = (np.asarray(radii, dtype=float) * ureg.meter, np.asarray(distances, dtype=float) * ureg.meter)
        with pytest.raises(ValueError) as error:
            make_wavenumber_grid(*arguments, **options)
        assert str(error.value) == message
        if radii:
            with pytest.raises(ValueError) as solver_error:
                PercusYevickSolver(np.ones(len(radii)) / ureg.meter**3, arguments[0], **options).compute(arguments[1])
            assert str(solver_error.value) == message

    def test_automatic_grid_past_the_ceiling_is_refused_before_allocating(self, ureg):
        solver = PercusYevickSolver(np.array([1e15, 1e15]) / ureg.meter**3, np.array([1.0, 2.0]) * ureg.micrometer)
        with pytest.raises(ValueError) as raised:
            solver.compute(np.array([0.195]) * ureg.meter)
        assert str(raised.value) == (
            "the automatic wavenumber grid would have 23400001 points, more than the ceiling of 4194304; "
            "coarsen radial_resolution, pass an explicit wavenumber grid, or raise "
            "PercusYevickSolver.maximum_automatic_wavenumber_points."
        )
        saved = PercusYevickSolver.maximum_automatic_wavenumber_points
        try:
            PercusYevickSolver.maximum_automatic_wavenumber_points = 100
            with pytest.raises(ValueError, match="would have 1202 points, more than the ceiling of 100;"):
                solver.compute(np.array([1e-5]) * ureg.meter)
            PercusYevickSolver.maximum_automatic_wavenumber_points = 2000
            assert solver.compute(np.array([1e-5]) * ureg.meter).wavenumber.size == 1202
        finally:
            PercusYevickSolver.maximum_automatic_wavenumber_points = saved

    def test_argument_types(self, ureg):
        radii = np.array([1.0]) * ureg.meter
        with pytest.raises(TypeError):
            make_wavenumber_grid(radii, radii, samples_per_oscillation=12.0)
        with pytest.raises(ValueError, match=r"^Expected a one dimensional quantity array\.$"):
            make_wavenumber_grid(1.0 * ureg.meter, radii)
        with pytest.raises(pint.DimensionalityError):
            make_wavenumber_grid(radii, radii * ureg.second)


class TestPercusYevickPhysics:
    def test_binary_contact_values(self, ureg):
        """g_ij just outside contact extrapolates to the exact PY contact value
        1/(1 - xi3) + 3 xi2 sigma_i sigma_j / ((sigma_i + sigma_j) (1 - xi3)^2)
        within 1%, for a binary mixture at packing fraction 0.3."""
        radii = np.array([1.0, 1.5])
        sigma = 2.0 * radii
        total = 0.3 / (np.pi / 6.0 * np.sum(0.5 * sigma**3))
        solver = PercusYevickSolver(
            np.full(2, 0.5 * total) / ureg.meter**3, radii * ureg.meter, radial_resolution=0.005 * ureg.meter
        )
        # Fit a quadratic over many points: the truncation ringing of the
        # inverse transform (period ~2 * resolution) averages out.
        offsets = np.linspace(0.05, 0.4, 60)
        pairs = [(0, 0), (0, 1), (1, 1)]
        distances = np.concatenate([radii[i] + radii[j] + offsets for i, j in pairs])
        result = solver.compute(distances * ureg.meter)
        xi2, xi3 = result.epsilons[2], result.epsilons[3]
        assert xi3 == pytest.approx(0.3)
        for block, (i, j) in enumerate(pairs):
            g_near_contact = result.g[i, j, block * 60 : (block + 1) * 60]
            extrapolated = np.polyfit(offsets, g_near_contact, 2)[-1]
            exact = 1.0 / (1.0 - xi3) + 3.0 * xi2 * sigma[i] * sigma[j] / ((sigma[i] + sigma[j]) * (1.0 - xi3) ** 2)
            assert extrapolated == pytest.approx(exact, rel=0.01), (i, j)
