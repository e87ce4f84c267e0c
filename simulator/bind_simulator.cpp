/*
 * Exposes the Simulator as RSASimulator and holds hand_off_rsa_result, the one function both this
 * file and the saturation binding use to turn a native Result into a Python PackingResult. The
 * hand-off builds run_metadata from the simulator's options, overlays caller extras and passes the
 * Result by keyword. The class binding wires construction from a shared domain, sampler and
 * options, plus reset, run and internal hooks that expose single insertions and the statistics
 * record.
 */
#include "binding.hpp"

#include <utility>

#include "bindings.hpp"
#include "simulator.hpp"

namespace morvane {

// The results module is imported on every call. The four option keys are written first and the
// extras after them, so an extra with an option's name replaces it. The simulator's options
// pointer must be set.
py::object hand_off_rsa_result(const Simulator& simulator, Result result, const py::dict& extra_metadata) {
    py::object packing_result = py::module_::import("Morvane.monte_carlo.results").attr("PackingResult");
    const Options& options = *simulator.options;
    py::dict run_metadata;
    run_metadata["random_seed"] = py::int_(options.random_seed);
    run_metadata["maximum_attempts"] = py::int_(options.maximum_attempts);
    run_metadata["maximum_spheres"] = py::int_(options.maximum_spheres);
    run_metadata["target_packing_fraction"] = py::float_(options.target_packing_fraction);
    for (const auto& item : extra_metadata) {
        run_metadata[item.first] = item.second;
    }
    // The Result is converted as the keyword argument itself, so a missing
    // companion registration fails as a conversion of "binding".
    return packing_result(py::arg("binding") = std::move(result), py::arg("source") = "rsa",
                          py::arg("run_metadata") = run_metadata);
}

namespace {

// Passes an empty dict, so a plain run's metadata holds only the four option keys.
py::object run_and_hand_off(Simulator& simulator) {
    Result result = simulator.run();
    return hand_off_rsa_result(simulator, std::move(result), py::dict());
}

}  // namespace

void bind_simulator(py::module_& module) {
    native_class<Simulator, std::shared_ptr<Simulator>>(module, "RSASimulator", R"doc(
Random Sequential Addition simulator for non-overlapping spheres.

Parameters
----------
domain : PackingDomain
    Spatial domain and boundary conditions.
radius_sampler : RadiusSampler
    Distribution used for candidate sphere radii.
options : RSAOptions
    Stopping criteria and numerical settings.

Notes
-----
Call :meth:`run` to generate a :class:`PackingResult`.
)doc")
        .def(py::init([](std::shared_ptr<MCDomain> domain, std::shared_ptr<RadiusSampler> radius_sampler,
                         std::shared_ptr<Options> options) {
                 // The three shared pointers come from the Python-held objects and are moved into
                 // the simulator, which then co-owns the domain, sampler and options with Python.
                 return std::make_shared<Simulator>(std::move(domain), std::move(radius_sampler),
                                                    std::move(options));
             }),
             py::arg("domain"), py::arg("radius_sampler"), py::arg("options"))
        .def("reset", &Simulator::reset, "Reset the simulation to its initial state.")
        .def("run", &run_and_hand_off, "Run the simulation and return a PackingResult.")
        .def("_cpp_attempt_single_insertion", &Simulator::attempt_single_insertion,
             "Attempt to insert a single sphere into the simulation.")
        .def_property_readonly(
            "_cpp_statistics",
            [](const std::shared_ptr<Simulator>& simulator) {
                // Shares ownership of the simulator while pointing at its own
                // record: no copy, and the simulator outlives the view.
                return std::shared_ptr<Statistics>(simulator, &simulator->statistics);
            },
            "Simulation statistics")
        .def_property_readonly(
            "sphere_configuration", [](const Simulator& simulator) { return simulator.sphere_configuration; },
            "Current sphere configuration")
        .def("__repr__", [](const Simulator&) { return "<RSASimulator>"; });
}

}  // namespace morvane
