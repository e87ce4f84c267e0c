/*
 * Registers the radius sampler classes on the Python module: an abstract RadiusSampler base that
 * exposes its class count and largest radius, and the constant and discrete samplers derived from
 * it. Constructors turn Python length quantities into meters and plain arrays into vectors, and
 * the C++ constructors then validate them. Getters put the meter unit back on the way out. Every
 * class is held by shared_ptr, so a Python sampler and a simulator using it can share one object.
 */
#include "binding.hpp"

#include "bind_packing.hpp"
#include "number_format.hpp"
#include "radius_samplers.hpp"
#include "unit_bridge.hpp"

namespace morvane {

void bind_samplers(py::module_& module) {
    // The base is registered before the derived classes because their bindings name it as their
    // parent.
    native_class<RadiusSampler, std::shared_ptr<RadiusSampler>>(module, "RadiusSampler", R"doc(
Source of sphere radii and size-class labels for the RSA simulator.

Abstract: use one of the concrete samplers. Samplers draw only through the
random engine of the simulator that calls them, so a seeded run is reproducible.
)doc")
        .def_readonly("number_of_classes", &RadiusSampler::number_of_classes, "Number of size classes.")
        .def_property_readonly(
            "maximum_radius",
            [](RadiusSampler& sampler) { return units::attach_unit(sampler.maximum_radius(), "meter"); },
            "Upper bound of the sampled radii, in meters.");

    native_class<ConstantRadiusSampler, RadiusSampler, std::shared_ptr<ConstantRadiusSampler>>(
        module, "ConstantRadiusSampler", R"doc(
Monodisperse radii: every sphere gets the same radius and class 0.

Parameters
----------
radius : pint.Quantity
    Sphere radius, convertible to meters.
)doc")
        .def(py::init([](py::handle radius) {
                 // The quantity is converted to meters first, and the constructor then rejects a
                 // radius that is not finite or not positive.
                 return std::make_shared<ConstantRadiusSampler>(units::length_to_meters(radius, "radius"));
             }),
             py::arg("radius"))
        .def_property_readonly(
            "radius", [](const ConstantRadiusSampler& sampler) { return units::attach_unit(sampler.radius(), "meter"); },
            "The radius, in meters.")
        .def("__repr__", [](const ConstantRadiusSampler& sampler) {
            return "<ConstantRadiusSampler radius=" + format_general(sampler.radius()) + " m>";
        });

    native_class<DiscreteRadiusSampler, RadiusSampler, std::shared_ptr<DiscreteRadiusSampler>>(
        module, "DiscreteRadiusSampler", R"doc(
Radii drawn from a finite set of bins with given number fractions.

The class label of a sphere is the index of its radius bin.

Parameters
----------
radii : pint.Quantity, shape (n_bins,)
    Bin radii, convertible to meters.
number_fractions : array_like of float, shape (n_bins,)
    Non negative weights of the bins; normalized to sum to 1.
)doc")
        .def(py::init([](py::handle radii, py::handle number_fractions) {
                 // Radii and weights are converted separately; the constructor checks that their
                 // lengths match and normalizes the weights, so number_fractions reads back
                 // normalized rather than as passed.
                 return std::make_shared<DiscreteRadiusSampler>(sampler_radii_in_meters(radii),
                                                                units::number_fractions_to_vector(number_fractions));
             }),
             py::arg("radii"), py::arg("number_fractions"))
        .def_property_readonly(
            "radii", [](const DiscreteRadiusSampler& sampler) { return units::attach_unit(sampler.radii(), "meter"); },
            "Bin radii, in meters.")
        .def_property_readonly(
            "number_fractions",
            [](const DiscreteRadiusSampler& sampler) { return units::vector_to_numpy(sampler.number_fractions()); },
            "Normalized number fraction of each bin.")
        .def("__repr__", [](const DiscreteRadiusSampler& sampler) {
            // Shows only the bin count, for example bins=3 for three radii, and no radius values.
            return "<DiscreteRadiusSampler bins=" + std::to_string(sampler.radii().size()) + ">";
        });
}

}  // namespace morvane
