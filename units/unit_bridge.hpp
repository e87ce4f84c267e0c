#pragma once

#include "binding.hpp"

#include <string>
#include <vector>

namespace morvane::units {

// The host package's pint registry, fetched afresh at every call (never
// cached), with the interpreter lock held for the span of the lookup.
py::object get_unit_registry();

// The `_REGISTRY` attribute of a quantity.
py::object quantity_registry(py::handle quantity);

// Checked scalar conversion of a pint length to metres (unit passed as text).
// A size-one array magnitude gives its element; other magnitudes that are
// not one real number raise TypeError naming the argument `name`.
double length_to_meters(py::handle length, const char* name = "length");

// Registry-based scalar conversion to metres, no pre-checks on the quantity;
// the magnitude is taken as by length_to_meters.
double quantity_to_meters(py::handle quantity, const char* name = "length");

// Registry-based one-dimensional quantity array to metres.
std::vector<double> quantity_array_to_meters(py::handle quantity);

// Unitless one-dimensional array to doubles; values are not checked.
std::vector<double> number_fractions_to_vector(py::handle values);

// Iterable of scalar quantities to doubles in the named unit.
std::vector<double> quantities_to_vector(py::handle iterable, const std::string& unit);

// registry.Quantity(value, "meter").
py::object make_length_quantity(py::handle registry, double meters);

// A new one-dimensional float64 array holding a copy of the values.
py::array_t<double> vector_to_numpy(const std::vector<double>& values);

// A new C-ordered float64 array of the given shape holding a copy of the
// flat values (row-major, last index fastest).
py::array_t<double> vector_to_numpy(const std::vector<double>& values, const std::vector<py::ssize_t>& shape);

// value * registry.<unit_expression>, or value * (1.0 / registry.<unit_expression>)
// for the inverse variant. `value` is a Python float or NumPy array.
py::object attach_unit(py::handle value, const char* unit_expression, bool inverse = false);
py::object attach_unit(double value, const char* unit_expression, bool inverse = false);
py::object attach_unit(const std::vector<double>& values, const char* unit_expression, bool inverse = false);

// One-dimensional quantity array to doubles in the named unit (the unit is
// resolved by the quantity's own registry).
std::vector<double> quantity_array_to_vector(py::handle quantity, const std::string& unit);

}  // namespace morvane::units
