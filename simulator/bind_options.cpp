/*
 * Registers the RSAOptions class and exposes each option field for reading and writing from
 * Python.
 */
#include "binding.hpp"

#include <string>

#include "bindings.hpp"
#include "number_format.hpp"
#include "simulator.hpp"

namespace morvane {

void bind_options(py::module_& module) {
    // Fields are bound with def_readwrite, so values assigned from Python are stored after type
    // conversion only; no range check runs here.
    native_class<Options, std::shared_ptr<Options>>(module, "RSAOptions", R"doc(
Stopping criteria and numerical settings for an RSA simulation.

Attributes
----------
maximum_attempts : int
    Total trial-insertion limit.
maximum_spheres : int
    Sphere-count limit; zero disables this criterion.
target_packing_fraction : float
    Target volume fraction; zero disables this criterion.
)doc")
        .def(py::init([]() { return std::make_shared<Options>(); }))
        .def_readwrite("random_seed", &Options::random_seed)
        .def_readwrite("maximum_attempts", &Options::maximum_attempts)
        .def_readwrite("maximum_spheres", &Options::maximum_spheres)
        .def_readwrite("maximum_consecutive_rejections", &Options::maximum_consecutive_rejections)
        .def_readwrite("target_packing_fraction", &Options::target_packing_fraction)
        .def_readwrite("minimum_center_separation_addition", &Options::minimum_center_separation_addition)
        .def_readwrite("containment_padding", &Options::containment_padding)
        .def_readwrite("spatial_grid_cell_size", &Options::spatial_grid_cell_size)
        .def_readwrite("enforce_radii_distribution", &Options::enforce_radii_distribution)
        .def("__repr__", [](const Options& options) {
            // The repr shows only three of the options: the seed, the attempt limit and the target
            // packing fraction.
            return "<RSAOptions seed=" + std::to_string(options.random_seed) +
                   ", max_attempts=" + std::to_string(options.maximum_attempts) +
                   ", target_packing_fraction=" + format_general(options.target_packing_fraction, 6) + ">";
        });
}

}  // namespace morvane
