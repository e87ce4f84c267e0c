#include "binding.hpp"

#include <cstdint>
#include <utility>
#include <vector>

#include "bind_metropolis.hpp"
#include "metropolis_simulator.hpp"
#include "unit_bridge.hpp"

namespace morvane {

namespace {

// Wraps a finished run in the host package's PackingResult. The engine has
// already run: a failing import or call leaves its new state in place.
py::object hand_off(const MetropolisSimulator& simulator, Result result, std::uint64_t number_of_sweeps) {
    py::object packing_result = py::module_::import("Morvane.monte_carlo.results").attr("PackingResult");
    const MetropolisOptions& options = *simulator.options();
    py::dict run_metadata;
    run_metadata["random_seed"] = py::int_(options.random_seed);
    run_metadata["number_of_sweeps"] = py::int_(number_of_sweeps);
    run_metadata["maximum_displacement_m"] = py::float_(options.maximum_displacement);
    // Only where swaps ran, so that the records of runs without them stay as they were.
    if (options.swap_fraction > 0.0) {
        run_metadata["swap_fraction"] = py::float_(options.swap_fraction);
    }
    record_swap_partners(run_metadata, options.swap_partners);
    // The Result is converted as the keyword argument itself, so a missing
    // companion registration fails as a conversion of "binding".
    return packing_result(py::arg("binding") = std::move(result), py::arg("source") = "metropolis",
                          py::arg("run_metadata") = run_metadata);
}

}  // namespace

void bind_metropolis_simulator(py::module_& module) {
    native_class<MetropolisSimulator, std::shared_ptr<MetropolisSimulator>>(module, "MetropolisSimulator", R"doc(
Equilibrate a non-overlapping hard-sphere configuration using Metropolis moves.

Parameters
----------
domain : PackingDomain
    Fixed simulation domain and boundary conditions.
initial_configuration : PackingConfiguration
    Valid, non-overlapping configuration, for example from ``RSASimulator``.
options : MetropolisOptions
    Sweep count, proposal displacement, and seed.

Notes
-----
This sampler holds particle count, radii, and class labels fixed. It is an
equilibrium workflow and is not a continuation of RSA deposition.
)doc")
        // None reaches the engine as a missing handle, which it rejects
        // with its own message.
        .def(py::init([](std::shared_ptr<MCDomain> domain, std::shared_ptr<SphereConfiguration> initial_configuration,
                         std::shared_ptr<MetropolisOptions> options) {
                 return std::make_shared<MetropolisSimulator>(std::move(domain), std::move(initial_configuration),
                                                              std::move(options));
             }),
             py::arg("domain"), py::arg("initial_configuration"), py::arg("options"))
        .def("reset", &MetropolisSimulator::reset, "Restore the supplied initial configuration.")
        .def(
            "run",
            [](MetropolisSimulator& simulator) {
                Result result = simulator.run();
                return hand_off(simulator, std::move(result), simulator.options()->number_of_sweeps);
            },
            "Run all configured sweeps and return a PackingResult.")
        .def(
            "run_sweeps",
            [](MetropolisSimulator& simulator, std::uint64_t number_of_sweeps) {
                Result result = simulator.run_sweeps(number_of_sweeps);
                return hand_off(simulator, std::move(result), number_of_sweeps);
            },
            py::arg("number_of_sweeps"), "Run a positive or zero explicit number of sweeps without resetting.")
        .def_property_readonly(
            "domain", [](const MetropolisSimulator& simulator) { return simulator.domain(); },
            "Fixed simulation domain.")
        .def_property_readonly(
            "sphere_configuration",
            [](const MetropolisSimulator& simulator) { return simulator.sphere_configuration(); },
            "Current configuration after accepted displacement moves.")
        .def_property_readonly(
            "cumulative_displacements",
            [](const MetropolisSimulator& simulator) {
                return units::attach_unit(vectors_to_numpy(simulator.cumulative_displacements()), "meter");
            },
            "Accepted displacement since reset as a quantity of shape (N, 3), including periodic crossings. Returns a "
            "copy.")
        .def_property_readonly(
            "statistics",
            [](const std::shared_ptr<MetropolisSimulator>& simulator) {
                // Shares ownership of the simulator while pointing at its own
                // counters: a live view, and the simulator outlives it.
                // The Python type has read-only properties only.
                return std::shared_ptr<MetropolisStatistics>(
                    simulator, const_cast<MetropolisStatistics*>(&simulator->statistics()));
            },
            "Metropolis displacement-move statistics.")
        .def("__repr__", [](const MetropolisSimulator&) { return "<MetropolisSimulator>"; });
}

}  // namespace morvane
