/*
 * Moves values between Python pint quantities or NumPy arrays and C++ doubles and vectors for the
 * bindings. Incoming quantities are converted with `.to(...)` and their magnitude is read either
 * as one double by scalar_magnitude or as a flat vector by one_dimensional_doubles. Two routes
 * exist: text units resolved by the quantity's own registry (length_to_meters,
 * quantities_to_vector, quantity_array_to_vector), and the host registry's `meter` unit object
 * (quantity_to_meters, quantity_array_to_meters). Outgoing values are copied into new float64
 * arrays and multiplied by a unit of the host registry, which is looked up again on every call.
 */
#include "unit_bridge.hpp"

#include <cstring>
#include <string>

namespace morvane::units {

namespace {

// Python's float and int (bool included) and their subclasses.
bool is_plain_number(py::handle object) {
    // Bool passes PyLong_Check because it subclasses int, so True is refused like any unitless
    // number; numpy.float64 passes PyFloat_Check because it subclasses float.
    return PyFloat_Check(object.ptr()) || PyLong_Check(object.ptr());
}

// Takes a C API call's new reference: null means a Python error is already set and is rethrown,
// otherwise the returned object owns the reference and releases it when destroyed.
py::object call_python(PyObject* raw_result) {
    if (raw_result == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(raw_result);
}

// numpy.asarray(value, numpy.float64), one dimension required, copied in
// element order (following strides) into a new list of doubles.
std::vector<double> one_dimensional_doubles(py::handle value, const char* message) {
    py::module_ numpy = py::module_::import("numpy");
    py::object float64 = numpy.attr("float64");
    // Requesting float64 turns integer or bool input into doubles, and makes non-numeric input
    // fail inside NumPy with its own error.
    py::object converted = numpy.attr("asarray")(value, float64);
    if (!py::isinstance<py::array>(converted)) {
        throw py::value_error(message);
    }
    py::array array = py::reinterpret_borrow<py::array>(converted);
    if (array.ndim() != 1) {
        throw py::value_error(message);
    }
    // Copies only when the layout is not C-contiguous, for example a strided slice a[::2], so the
    // pointer walk below reads the elements in order; a null result means a Python error is set.
    auto contiguous = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(array);
    if (!contiguous) {
        throw py::error_already_set();
    }
    const double* data = contiguous.data();
    // A zero-length array gives an empty vector.
    return std::vector<double>(data, data + contiguous.size());
}

// A magnitude as one double: a Python or NumPy number, or the element of a
// size-one array of any dimension. NumPy no longer lets float() take that
// element, so it is taken explicitly. Anything else is a TypeError naming
// the argument; an integer too large for a double stays an OverflowError.
double scalar_magnitude(py::handle magnitude, const char* name) {
    // Fast path that reads a float, or a numpy.float64, without any attribute lookup.
    if (PyFloat_Check(magnitude.ptr())) {
        return PyFloat_AS_DOUBLE(magnitude.ptr());
    }
    py::object value = py::reinterpret_borrow<py::object>(magnitude);
    if (py::isinstance<py::array>(value)) {
        const py::array array = py::reinterpret_borrow<py::array>(value);
        if (array.size() != 1) {
            throw py::type_error(std::string(name) + " must be a single value, not an array of " +
                                 std::to_string(array.size()) + " values.");
        }
        // Flattening first handles every dimension: array([[2.5]]) becomes array([2.5]), and item
        // 0 is the NumPy scalar 2.5.
        value = array.attr("reshape")(-1).attr("__getitem__")(0);
    }
    // float() would read text and silently drop an imaginary part.
    if (PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr()) || PyComplex_Check(value.ptr()) ||
        py::isinstance(value, py::module_::import("numpy").attr("complexfloating"))) {
        throw py::type_error(std::string(name) + " must be a real number.");
    }
    // Errors other than TypeError or ValueError, such as OverflowError for an integer beyond
    // double range, propagate unchanged.
    PyObject* as_float = PyNumber_Float(value.ptr());
    if (as_float == nullptr) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_ValueError)) {
            PyErr_Clear();
            throw py::type_error(std::string(name) + " must be a real number.");
        }
        throw py::error_already_set();
    }
    const double result = PyFloat_AS_DOUBLE(as_float);
    // PyNumber_Float returned a new reference, so it is released once the double has been read.
    Py_DECREF(as_float);
    return result;
}

py::object magnitude_in_registry_meters(py::handle quantity) {
    py::object registry = get_unit_registry();
    py::object meter = registry.attr("meter");
    // Converts with the host registry's unit object rather than the text "meter".
    py::object converted = quantity.attr("to")(meter);
    return converted.attr("magnitude");
}

}  // namespace

py::object get_unit_registry() {
    // Takes the interpreter lock so that code which released it can still call this.
    py::gil_scoped_acquire gil;
    py::module_ host = py::module_::import("Morvane._unit_registry");
    if (!py::hasattr(host, "get_ureg")) {
        throw std::runtime_error("Morvane._unit_registry.get_ureg not found.");
    }
    return host.attr("get_ureg")();
}

py::object quantity_registry(py::handle quantity) {
    if (!py::hasattr(quantity, "_REGISTRY")) {
        throw py::type_error("length must be a pint.Quantity (missing _REGISTRY)");
    }
    return quantity.attr("_REGISTRY");
}

double length_to_meters(py::handle length, const char* name) {
    // Checked before `.to`, so a bare number gets a message about missing units instead of an
    // attribute error.
    if (is_plain_number(length)) {
        throw py::type_error("length must be a pint.Quantity (numbers without units are not accepted)");
    }
    if (!py::hasattr(length, "to")) {
        throw py::type_error("length must be a pint.Quantity (must provide a .to method)");
    }
    // The text "meter" is parsed by the quantity's own registry.
    py::object converted = length.attr("to")(py::str("meter"));
    if (!py::hasattr(converted, "magnitude")) {
        throw py::type_error("length.to('meter') did not return an object with a magnitude attribute");
    }
    return scalar_magnitude(converted.attr("magnitude"), name);
}

double quantity_to_meters(py::handle quantity, const char* name) {
    return scalar_magnitude(magnitude_in_registry_meters(quantity), name);
}

std::vector<double> quantity_array_to_meters(py::handle quantity) {
    py::object magnitude = magnitude_in_registry_meters(quantity);
    return one_dimensional_doubles(magnitude, "radii must be a one dimensional quantity array.");
}

std::vector<double> number_fractions_to_vector(py::handle values) {
    return one_dimensional_doubles(values, "number_fractions must be a one dimensional array.");
}

std::vector<double> quantities_to_vector(py::handle iterable, const std::string& unit) {
    if (!py::hasattr(iterable, "__iter__")) {
        throw py::type_error("expected an iterable of pint.Quantity objects");
    }
    std::vector<double> values;
    // Reserves only when the length is known; generators have no `__len__`, and a negative length
    // means an error is already set.
    if (py::hasattr(iterable, "__len__")) {
        const Py_ssize_t length = PyObject_Length(iterable.ptr());
        if (length < 0) {
            throw py::error_already_set();
        }
        values.reserve(static_cast<std::size_t>(length));
    }
    py::object iterator = call_python(PyObject_GetIter(iterable.ptr()));
    const py::str unit_name(unit);
    for (;;) {
        // A null result means either the end of iteration or an error; the check after the loop
        // tells the two apart.
        PyObject* raw_item = PyIter_Next(iterator.ptr());
        if (raw_item == nullptr) {
            break;
        }
        py::object item = py::reinterpret_steal<py::object>(raw_item);
        if (is_plain_number(item)) {
            throw py::type_error("expected pint.Quantity elements (numbers without units are not accepted)");
        }
        if (!py::hasattr(item, "to")) {
            throw py::type_error("expected pint.Quantity elements (missing .to method)");
        }
        py::object converted = item.attr("to")(unit_name);
        if (!py::hasattr(converted, "magnitude")) {
            throw py::type_error("quantity.to(unit) did not return an object with a magnitude attribute");
        }
        // "each element" is the name the TypeError uses when an element's magnitude is not one
        // real number.
        values.push_back(scalar_magnitude(converted.attr("magnitude"), "each element"));
    }
    // Set when the iterator itself raised, as opposed to being exhausted.
    if (PyErr_Occurred()) {
        throw py::error_already_set();
    }
    return values;
}

py::object make_length_quantity(py::handle registry, double meters) {
    return registry.attr("Quantity")(py::float_(meters), py::str("meter"));
}

py::array_t<double> vector_to_numpy(const std::vector<double>& values) {
    py::array_t<double> array(static_cast<py::ssize_t>(values.size()));
    // The copy is skipped when there are no values, leaving a zero-length array.
    if (!values.empty()) {
        std::memcpy(array.mutable_data(), values.data(), values.size() * sizeof(double));
    }
    return array;
}

py::array_t<double> vector_to_numpy(const std::vector<double>& values, const std::vector<py::ssize_t>& shape) {
    py::array_t<double> array(shape);
    // The array is allocated before this check: shape {2, 3} needs exactly 6 values, and any other
    // count throws std::length_error with nothing copied.
    if (static_cast<std::size_t>(array.size()) != values.size()) {
        throw std::length_error("array shape does not match the number of values.");
    }
    if (!values.empty()) {
        std::memcpy(array.mutable_data(), values.data(), values.size() * sizeof(double));
    }
    return array;
}

py::object attach_unit(py::handle value, const char* unit_expression, bool inverse) {
    py::object registry = get_unit_registry();
    py::object unit = registry.attr(unit_expression);
    if (inverse) {
        py::float_ one(1.0);
        // Forms the reciprocal unit object; multiplying by it divides the value by the named unit.
        unit = call_python(PyNumber_TrueDivide(one.ptr(), unit.ptr()));
    }
    // Multiplying a float or an array by a unit yields a quantity that wraps that magnitude.
    return call_python(PyNumber_Multiply(value.ptr(), unit.ptr()));
}

py::object attach_unit(double value, const char* unit_expression, bool inverse) {
    return attach_unit(py::float_(value), unit_expression, inverse);
}

py::object attach_unit(const std::vector<double>& values, const char* unit_expression, bool inverse) {
    return attach_unit(vector_to_numpy(values), unit_expression, inverse);
}

std::vector<double> quantity_array_to_vector(py::handle quantity, const std::string& unit) {
    // The unit text is resolved by the quantity's own registry, not by get_unit_registry.
    py::object converted = quantity.attr("to")(py::str(unit));
    py::object magnitude = converted.attr("magnitude");
    return one_dimensional_doubles(magnitude, "Expected a one dimensional quantity array.");
}

}  // namespace morvane::units
