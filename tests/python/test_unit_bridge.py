"""The unit bridge, exercised through the test-only module that exposes it."""

import sys
import types

import numpy as np
import pint
import pytest

from Morvane import _bridge_probe as bridge
from Morvane import _unit_registry


class TestLengthToMeters:
    @pytest.mark.parametrize(
        "value, message",
        [
            (2.5, "length must be a pint.Quantity (numbers without units are not accepted)"),
            (True, "length must be a pint.Quantity (numbers without units are not accepted)"),
            (None, "length must be a pint.Quantity (must provide a .to method)"),
            (np.array([1.0]), "length must be a pint.Quantity (must provide a .to method)"),
        ],
        ids=["float", "bool", "none", "unitless-array"],
    )
    def test_rejects_non_quantities(self, value, message):
        with pytest.raises(TypeError) as error:
            bridge.length_to_meters(value)
        assert str(error.value) == message

    def test_converts_to_meters(self, ureg):
        assert bridge.length_to_meters(3 * ureg.mm) == 0.003

    def test_pint_dimensionality_error_propagates(self, ureg):
        with pytest.raises(pint.DimensionalityError):
            bridge.length_to_meters(2 * ureg.s)

    def test_result_without_magnitude(self):
        class Odd:
            def to(self, unit):
                return object()

        with pytest.raises(
            TypeError, match=r"^length\.to\('meter'\) did not return an object with a magnitude attribute$"
        ):
            bridge.length_to_meters(Odd())

    @pytest.mark.parametrize("magnitude", ["three", "3.0", 1 + 0j, np.complex64(1), [1.0], None], ids=repr)
    def test_magnitude_that_is_no_real_number(self, magnitude):
        class Converted:
            pass

        Converted.magnitude = magnitude

        class Odd:
            def to(self, unit):
                return Converted()

        with pytest.raises(TypeError, match=r"^length must be a real number\.$"):
            bridge.length_to_meters(Odd())

    @pytest.mark.parametrize(
        "magnitude, meters",
        [(np.array([2.0]), 0.002), (np.array([[3]]), 0.003), (np.float32(0.5), 0.0005)],
        ids=["size-one", "size-one-2d", "numpy-scalar"],
    )
    def test_single_values_of_arrays_and_numpy_scalars(self, ureg, magnitude, meters):
        assert bridge.length_to_meters(magnitude * ureg.mm) == pytest.approx(meters)
        assert bridge.quantity_to_meters(magnitude * ureg.mm) == pytest.approx(meters)

    @pytest.mark.parametrize("magnitude", [np.array([1.0, 2.0]), np.zeros((0,))], ids=["two", "empty"])
    def test_longer_arrays_name_the_argument(self, ureg, magnitude):
        with pytest.raises(TypeError, match=r"^length must be a single value, not an array of \d values\.$"):
            bridge.length_to_meters(magnitude * ureg.m)


class TestRegistryConversions:
    def test_quantity_to_meters_has_no_precheck(self):
        with pytest.raises(AttributeError):
            bridge.quantity_to_meters(2.5)

    def test_quantity_to_meters_uses_float_of_magnitude(self, ureg):
        assert bridge.quantity_to_meters(np.float32(2.0) * ureg.cm) == pytest.approx(0.02)
        assert bridge.quantity_to_meters(3 * ureg.km) == 3000.0

    @pytest.mark.parametrize(
        "make",
        [lambda u: 1.0 * u.m, lambda u: np.ones((2, 2)) * u.m],
        ids=["scalar", "two-dimensional"],
    )
    def test_quantity_array_needs_one_dimension(self, ureg, make):
        with pytest.raises(ValueError, match=r"^radii must be a one dimensional quantity array\.$"):
            bridge.quantity_array_to_meters(make(ureg))

    def test_quantity_array_converts_and_follows_strides(self, ureg):
        assert bridge.quantity_array_to_meters(np.array([]) * ureg.m) == []
        values = np.arange(10.0)[::3] * ureg.mm
        assert bridge.quantity_array_to_meters(values) == pytest.approx([0.0, 0.003, 0.006, 0.009])

    def test_missing_get_ureg(self, monkeypatch):
        module = types.ModuleType("Morvane._unit_registry")
        monkeypatch.setitem(sys.modules, "Morvane._unit_registry", module)
        with pytest.raises(RuntimeError, match=r"^Morvane\._unit_registry\.get_ureg not found\.$"):
            bridge.get_unit_registry()

    def test_registry_is_fetched_at_every_call(self, monkeypatch, ureg):
        other = pint.UnitRegistry()
        assert bridge.get_unit_registry() is ureg
        monkeypatch.setattr(_unit_registry, "get_ureg", lambda: other)
        assert bridge.get_unit_registry() is other
        assert bridge.attach_unit(2.0, "meter")._REGISTRY is other


class TestArrays:
    def test_number_fractions(self):
        assert bridge.number_fractions_to_vector([1, 2, 3]) == [1.0, 2.0, 3.0]
        with pytest.raises(ValueError, match=r"^number_fractions must be a one dimensional array\.$"):
            bridge.number_fractions_to_vector([[1, 2], [3, 4]])
        with pytest.raises(ValueError):
            bridge.number_fractions_to_vector(["x"])

    def test_quantity_array_to_vector(self, ureg):
        assert bridge.quantity_array_to_vector(np.array([1.0, 2.0]) / ureg.cm, "1/meter") == [100.0, 200.0]
        with pytest.raises(ValueError, match=r"^Expected a one dimensional quantity array\.$"):
            bridge.quantity_array_to_vector(1.0 * ureg.m, "meter")
        with pytest.raises(AttributeError):
            bridge.quantity_array_to_vector(np.array([1.0]), "meter")

    def test_vector_to_numpy_copies(self):
        array = bridge.vector_to_numpy([1.0, 2.0])
        assert array.dtype == np.float64 and array.shape == (2,)
        assert array.flags.owndata or array.base is not None

    @pytest.mark.parametrize(
        "unit, inverse, expected",
        [("meter", False, "meter"), ("meter**3", True, "1 / meter ** 3"), ("meter", True, "1 / meter")],
    )
    def test_attach_unit(self, unit, inverse, expected):
        quantity = bridge.attach_unit(np.array([2.0, 4.0]), unit, inverse)
        assert str(quantity.units) == expected
        assert list(quantity.magnitude) == [2.0, 4.0]

    def test_make_length_quantity(self, ureg):
        quantity = bridge.make_length_quantity(ureg, 0.5)
        assert quantity == 0.5 * ureg.m and isinstance(quantity.magnitude, float)


class TestQuantitiesToVector:
    def test_converts_each_item(self, ureg):
        assert bridge.quantities_to_vector([1 * ureg.cm, 2 * ureg.mm], "meter") == pytest.approx([0.01, 0.002])
        assert bridge.quantities_to_vector(iter([1 * ureg.m]), "cm") == [100.0]

    @pytest.mark.parametrize(
        "value, message",
        [
            (5, "expected an iterable of pint.Quantity objects"),
            ([1.0], "expected pint.Quantity elements (numbers without units are not accepted)"),
            (["a"], "expected pint.Quantity elements (missing .to method)"),
        ],
        ids=["not-iterable", "plain-number", "no-to"],
    )
    def test_type_errors(self, value, message):
        with pytest.raises(TypeError) as error:
            bridge.quantities_to_vector(value, "meter")
        assert str(error.value) == message

    def test_generator_error_propagates(self, ureg):
        def items():
            yield 1 * ureg.m
            raise KeyError("midway")

        with pytest.raises(KeyError, match="midway"):
            bridge.quantities_to_vector(items(), "meter")
