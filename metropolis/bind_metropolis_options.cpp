#include "binding.hpp"

#include <cmath>
#include <string>

#include "bind_metropolis.hpp"
#include "metropolis_simulator.hpp"
#include "unit_bridge.hpp"

namespace morvane {

void bind_metropolis_options(py::module_& module) {
    native_class<MetropolisOptions, std::shared_ptr<MetropolisOptions>>(module, "MetropolisOptions", R"doc(
Numerical settings for fixed-volume hard-sphere Metropolis sampling.

The maximum displacement is the maximum absolute displacement proposed along
each coordinate in one move.  Tune it to obtain a practical acceptance rate.
)doc")
        .def(py::init<>())
        .def_readwrite("random_seed", &MetropolisOptions::random_seed)
        .def_readwrite("number_of_sweeps", &MetropolisOptions::number_of_sweeps)
        .def_property(
            "maximum_displacement",
            [](const MetropolisOptions& options) {
                return units::make_length_quantity(units::get_unit_registry(), options.maximum_displacement);
            },
            [](MetropolisOptions& options, py::handle length) {
                const double meters = units::length_to_meters(length, "maximum_displacement");
                // Checked here as well as by the simulator, so that options
                // never hold a value no simulator would accept.
                if (!std::isfinite(meters) || !(meters > 0.0)) {
                    throw py::value_error("maximum_displacement must be finite and positive.");
                }
                options.maximum_displacement = meters;
            },
            "pint.Quantity: Maximum absolute displacement along each coordinate.")
        .def("__repr__", [](const MetropolisOptions& options) {
            return "<MetropolisOptions sweeps=" + std::to_string(options.number_of_sweeps) + ">";
        });
}

}  // namespace morvane
