/*
 * Exposes SphereConfiguration as PackingConfiguration, with read-only views that attach units
 * through the shared unit registry and a from_arrays builder for unit-bearing input. from_arrays
 * validates in a fixed order: the labels' integer dtype, unit conversion of positions and radii,
 * the position of any label too large for 32 bits, array shapes, and then finiteness, sign and
 * range sphere by sphere. Positions leave as a single memory copy of the packed centre list, while
 * labels leave as a Python list of ints.
 */
#include "binding.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "bindings.hpp"
#include "sphere_configuration.hpp"
#include "unit_bridge.hpp"

namespace morvane {

namespace {

using FloatArray = py::array_t<double, py::array::c_style | py::array::forcecast>;
using LabelArray = py::array_t<std::int32_t, py::array::c_style | py::array::forcecast>;

// registry.Quantity(value, unit_text): the unit is passed as text, not as a
// registry attribute, so "meter ** 3" keeps its blanks.
py::object registry_quantity(py::handle value, const char* unit_text) {
    return units::get_unit_registry().attr("Quantity")(value, py::str(unit_text));
}

// The labels are checked for an integer dtype before any unit conversion, so
// a float label array fails with TypeError even when the quantities are bad.
py::array labels_as_integer_array(py::handle classes_index) {
    // One message serves every failure, so None, an unconvertible object, a non-array result and a
    // non-integer dtype all raise the same TypeError.
    const char* message = "classes_index must be an integer array.";
    if (classes_index.is_none()) {
        throw py::type_error(message);
    }
    py::module_ numpy = py::module_::import("numpy");
    py::object converted;
    try {
        // Any Python error raised by the conversion is replaced by the TypeError, so the caller
        // never sees NumPy's own exception.
        converted = numpy.attr("asarray")(classes_index);
    } catch (py::error_already_set&) {
        throw py::type_error(message);
    }
    if (!py::isinstance<py::array>(converted)) {
        throw py::type_error(message);
    }
    // Signed and unsigned integer dtypes pass. For example, int64 labels pass, while float64
    // labels fail even when every value is whole.
    if (!numpy.attr("issubdtype")(converted.attr("dtype"), numpy.attr("integer")).cast<bool>()) {
        throw py::type_error(message);
    }
    return py::reinterpret_borrow<py::array>(converted);
}

FloatArray magnitude_in_meters(py::handle quantity) {
    // The conversion raises for units that are not lengths. forcecast then yields a C-contiguous
    // double array, which the raw-pointer indexing in configuration_from_arrays relies on.
    py::object magnitude = quantity.attr("to")(py::str("meter")).attr("magnitude");
    return FloatArray(magnitude);
}

std::shared_ptr<SphereConfiguration> configuration_from_arrays(py::handle positions, py::handle radii,
                                                               py::handle classes_index) {
    py::array labels_any = labels_as_integer_array(classes_index);
    const FloatArray positions_m = magnitude_in_meters(positions);
    const FloatArray radii_m = magnitude_in_meters(radii);
    // Labels are stored as 32-bit integers; a cast would wrap larger ones
    // onto valid small labels, so the first one out of range is found on the
    // caller's own integers.
    py::ssize_t first_too_large = labels_any.ndim() == 1 ? labels_any.shape(0) : 0;
    // The start value is the label count, an index the loop never reaches. A label array that is
    // not one-dimensional gets 0, but the shape check further down throws before the loop can use
    // it.
    if (labels_any.ndim() == 1 && labels_any.shape(0) > 0) {
        py::object too_large = labels_any.attr("__gt__")(py::int_(std::numeric_limits<std::int32_t>::max()));
        if (too_large.attr("any")().cast<bool>()) {
            // argmax of a boolean array is the first True. For example, labels [1, 2147483648, 5]
            // give index 1, so sphere 1 raises the range error unless its position or radius fails
            // first.
            first_too_large = too_large.attr("argmax")().cast<py::ssize_t>();
        }
    }
    // This forcecast narrows to int32. Labels above the limit wrap here, which is why their index
    // was recorded beforehand.
    const LabelArray labels(labels_any);

    if (positions_m.ndim() != 2 || positions_m.shape(1) != 3) {
        throw py::value_error("positions must have shape (N, 3).");
    }
    const py::ssize_t count = positions_m.shape(0);
    // Checked after the int32 cast, so the label length is that of the caller's array. Every one
    // of the three arrays must hold exactly N entries.
    if (radii_m.ndim() != 1 || labels.ndim() != 1 || radii_m.shape(0) != count || labels.shape(0) != count) {
        throw py::value_error("radii and classes_index must be one-dimensional with one value per position.");
    }

    auto configuration = std::make_shared<SphereConfiguration>();
    configuration->center_positions.reserve(static_cast<std::size_t>(count));
    configuration->radii_values.reserve(static_cast<std::size_t>(count));
    configuration->class_index_values.reserve(static_cast<std::size_t>(count));
    const double* coordinates = positions_m.data();
    const double* radius_values = radii_m.data();
    const std::int32_t* label_values = labels.data();
    // Sphere by sphere, so the first offending sphere decides the message.
    for (py::ssize_t i = 0; i < count; ++i) {
        // Row-major (N, 3) layout: sphere i's coordinates are at 3i, 3i+1 and 3i+2.
        const Vector3d center{coordinates[3 * i], coordinates[3 * i + 1], coordinates[3 * i + 2]};
        if (!std::isfinite(center.x) || !std::isfinite(center.y) || !std::isfinite(center.z)) {
            throw py::value_error("positions must contain only finite values.");
        }
        const double radius = radius_values[i];
        // The negated comparison rejects zero and negative radii. Infinite and NaN radii are
        // already stopped by isfinite.
        if (!std::isfinite(radius) || !(radius > 0.0)) {
            throw py::value_error("radii must be finite and positive.");
        }
        // For one sphere the order is position, radius, label overflow, then sign, so a sphere
        // with several faults always gets the earliest message.
        if (i == first_too_large) {
            throw py::value_error("classes_index must not exceed 2147483647.");
        }
        if (label_values[i] < 0) {
            throw py::value_error("classes_index must contain non-negative integers.");
        }
        configuration->center_positions.push_back(center);
        configuration->radii_values.push_back(radius);
        configuration->class_index_values.push_back(label_values[i]);
    }
    return configuration;
}

py::array_t<double> positions_to_numpy(const SphereConfiguration& configuration) {
    const auto& centers = configuration.center_positions;
    // The shape is (N, 3) even when N is 0. The copy is skipped then, so an empty configuration
    // yields an empty (0, 3) array.
    py::array_t<double> array({static_cast<py::ssize_t>(centers.size()), static_cast<py::ssize_t>(3)});
    if (!centers.empty()) {
        // Vector3d is three packed doubles, so the list is already row-major (N, 3).
        std::memcpy(array.mutable_data(), centers.data(), centers.size() * sizeof(Vector3d));
    }
    return array;
}

}  // namespace

void bind_sphere_configuration(py::module_& module) {
    native_class<SphereConfiguration, std::shared_ptr<SphereConfiguration>>(
        module, "PackingConfiguration", "\nSphere centers, radii, and size-class labels of a packing.\n\n")
        .def_property_readonly(
            "count", [](const SphereConfiguration& configuration) { return configuration.sphere_count(); },
            "Number of spheres in the configuration.")
        .def_static("from_arrays", &configuration_from_arrays, py::arg("positions"), py::arg("radii"),
                    py::arg("classes_index"),
                    R"doc(
Create a configuration from validated, unit-bearing particle arrays.

Parameters
----------
positions : pint.Quantity, shape (N, 3)
    Sphere centres convertible to metres.
radii : pint.Quantity, shape (N,)
    Positive sphere radii convertible to metres.
classes_index : array-like, shape (N,)
    Non-negative integer class label for each sphere.
)doc")
        .def(
            "total_sphere_volume",
            [](const SphereConfiguration& configuration) {
                // The native total is taken to be in cubic metres and is wrapped as such.
                return registry_quantity(py::float_(configuration.total_sphere_volume()), "meter ** 3");
            },
            "Compute the total volume occupied by the spheres.")
        .def_property_readonly(
            "classes_index",
            [](const SphereConfiguration& configuration) {
                // Builds a Python list rather than an array, one int per stored label, in sphere
                // order.
                py::list labels;
                for (const std::int32_t label : configuration.class_index_values) {
                    labels.append(py::int_(label));
                }
                return labels;
            },
            "Integer class index for each sphere")
        .def_property_readonly(
            "positions",
            [](const SphereConfiguration& configuration) {
                return registry_quantity(positions_to_numpy(configuration), "meter");
            },
            "List of sphere center positions")
        .def_property_readonly(
            "radii",
            [](const SphereConfiguration& configuration) {
                return registry_quantity(units::vector_to_numpy(configuration.radii_values), "meter");
            },
            "List of sphere radii")
        .def_property_readonly(
            "number_of_classes",
            [](const SphereConfiguration& configuration) { return configuration.number_of_classes(); },
            "Number of distinct particle radius classes")
        .def("__repr__", [](const SphereConfiguration& configuration) {
            return "<PackingConfiguration spheres=" + std::to_string(configuration.sphere_count()) + ">";
        });
}

}  // namespace morvane
