/*
 * Adds checkpoint methods to the already registered RSASimulator class: one returns what a saved
 * run needs besides its result, and the other feeds those values back into a simulator.
 */
#include <memory>
#include <string>

#include "binding.hpp"
#include "bindings.hpp"
#include "random_engine_state.hpp"
#include "simulator.hpp"
#include "sphere_configuration.hpp"
#include "statistics.hpp"

namespace morvane {

void bind_checkpoint(py::module_& module) {
    using SimulatorClass = py::class_<Simulator, std::shared_ptr<Simulator>>;
    // Borrows the existing Python class, so bind_checkpoint must run after RSASimulator is
    // registered on this module.
    auto simulator_class = py::reinterpret_borrow<SimulatorClass>(module.attr("RSASimulator"));
    simulator_class
        .def(
            "_cpp_checkpoint",
            [](const Simulator& simulator) {
                // The tuple order must match the largest_sampled_radius and random_engine_state
                // arguments of _cpp_restore.
                return py::make_tuple(simulator.largest_sampled_radius, random_engine_state(simulator.random_engine));
            },
            "The engine state a saved run needs beyond its result: (largest sampled radius in meters, random "
            "engine state).")
        .def(
            "_cpp_restore",
            [](Simulator& simulator, const std::shared_ptr<SphereConfiguration>& configuration,
               const Statistics& statistics, double largest_sampled_radius, const std::string& random_engine) {
                // none(false) on configuration makes Python reject None before this dereference.
                simulator.restore_checkpoint(*configuration, statistics, largest_sampled_radius, random_engine);
            },
            py::arg("configuration").none(false), py::arg("statistics"), py::arg("largest_sampled_radius"),
            py::arg("random_engine_state"),
            "Continue a saved run: the configuration (copied), statistics and engine state of _cpp_checkpoint.");
}

}  // namespace morvane
