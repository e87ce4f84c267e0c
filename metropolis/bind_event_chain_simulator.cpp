/*
 * Exposes the event-chain simulator to Python, covering construction, running sweeps, read-only
 * state views, and a private checkpoint pair that reads engine state out and restores it. Both run
 * and run_sweeps pass the native Result through hand_off. hand_off wraps it in the Python
 * PackingResult class, with metadata read from the simulator's options at the time the run
 * returns. _cpp_restore rebuilds an EventChainStatistics from separate counter arguments. It then
 * passes those counters, with positions, displacements, the engine state string and the optional
 * velocities, radii and class labels, to restore_checkpoint. Properties return copies or
 * quantities, except statistics, which shares the simulator's own object.
 */
#include "binding.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bind_metropolis.hpp"
#include "event_chain_simulator.hpp"
#include "unit_bridge.hpp"

namespace morvane {

namespace {

// Builds a PackingResult from the simulator's current options. The sweep count is taken from the
// caller rather than from the options, so run_sweeps records the number it actually ran. The chain
// length is recorded in meters under the chain_length_m key.
py::object hand_off(const EventChainSimulator& simulator, Result result, std::uint64_t number_of_sweeps) {
    // The Python module is imported on every call, so it must be importable whenever a run
    // finishes, not only when the extension loads.
    py::object packing_result = py::module_::import("Morvane.monte_carlo.results").attr("PackingResult");
    const EventChainOptions& options = *simulator.options();
    py::dict run_metadata;
    run_metadata["random_seed"] = py::int_(options.random_seed);
    run_metadata["number_of_sweeps"] = py::int_(number_of_sweeps);
    run_metadata["chain_length_m"] = py::float_(options.chain_length);
    run_metadata["chains_per_sweep"] = py::int_(options.chains_per_sweep);
    run_metadata["both_senses"] = py::bool_(options.both_senses);
    run_metadata["newtonian"] = py::bool_(options.newtonian);
    // Only where swaps ran, so that the records of runs without them stay as they were.
    if (options.swap_fraction > 0.0) {
        run_metadata["swap_fraction"] = py::float_(options.swap_fraction);
    }
    // Called whether or not swaps ran, unlike the swap_fraction key above.
    record_swap_partners(run_metadata, options.swap_partners);
    // The native Result is moved into the binding argument, and the record is tagged with source
    // event_chain.
    return packing_result(py::arg("binding") = std::move(result), py::arg("source") = "event_chain",
                          py::arg("run_metadata") = run_metadata);
}

}  // namespace

void bind_event_chain_simulator(py::module_& module) {
    native_class<EventChainSimulator, std::shared_ptr<EventChainSimulator>>(module, "EventChainSimulator", R"doc(
Sample a non-overlapping hard-sphere configuration with straight event chains.

Parameters
----------
domain : PackingDomain
    Fixed periodic simulation box; every length at least two largest
    sphere diameters.
initial_configuration : PackingConfiguration
    Valid, non-overlapping configuration, for example from ``RSASimulator``.
options : EventChainOptions
    Sweep count, chain length, chains per sweep and seed.

Notes
-----
Rejection-free: a chain starts at a random sphere in a random axis
direction, and each collision hands the rest of the chain to the sphere
hit (Bernard, Krauth and Wilson, Phys. Rev. E 80, 056704 (2009)). The
liftings give the pressure (Michel, Kapfer and Krauth, J. Chem. Phys. 140,
054116 (2014)). Particle count, radii, class labels and box stay fixed.
)doc")
        .def(py::init([](std::shared_ptr<MCDomain> domain, std::shared_ptr<SphereConfiguration> initial_configuration,
                         std::shared_ptr<EventChainOptions> options) {
                 // The three shared pointers are moved into the simulator, which pybind11 then
                 // holds through the declared std::shared_ptr holder.
                 return std::make_shared<EventChainSimulator>(std::move(domain), std::move(initial_configuration),
                                                              std::move(options));
             }),
             py::arg("domain"), py::arg("initial_configuration"), py::arg("options"))
        .def("reset", &EventChainSimulator::reset, "Restore the supplied initial configuration.")
        .def(
            "run",
            [](EventChainSimulator& simulator) {
                // The metadata's sweep count is read from options.number_of_sweeps after run
                // returns.
                Result result = simulator.run();
                return hand_off(simulator, std::move(result), simulator.options()->number_of_sweeps);
            },
            "Run all configured sweeps and return a PackingResult.")
        .def(
            "run_sweeps",
            [](EventChainSimulator& simulator, std::uint64_t number_of_sweeps) {
                // The same count goes to the simulator and to the metadata, so a call with zero
                // sweeps records zero.
                Result result = simulator.run_sweeps(number_of_sweeps);
                return hand_off(simulator, std::move(result), number_of_sweeps);
            },
            py::arg("number_of_sweeps"), "Run a positive or zero explicit number of sweeps without resetting.")
        .def_property_readonly(
            "domain", [](const EventChainSimulator& simulator) { return simulator.domain(); },
            "Fixed simulation domain.")
        .def_property_readonly(
            "sphere_configuration",
            [](const EventChainSimulator& simulator) { return simulator.sphere_configuration(); },
            "Current configuration after the chains run so far.")
        .def_property_readonly(
            "cumulative_displacements",
            [](const EventChainSimulator& simulator) {
                // The rows are copied into a NumPy array first and then tagged with meters.
                return units::attach_unit(vectors_to_numpy(simulator.cumulative_displacements()), "meter");
            },
            "Displacement since reset as a quantity of shape (N, 3), including periodic crossings. Returns a copy.")
        .def_property_readonly(
            "statistics",
            [](const std::shared_ptr<EventChainSimulator>& simulator) {
                // A live view that keeps the simulator alive.
                return std::shared_ptr<EventChainStatistics>(
                    simulator, const_cast<EventChainStatistics*>(&simulator->statistics()));
            },
            "Event-chain statistics.")
        .def_property_readonly(
            "_cpp_velocities",
            [](const EventChainSimulator& simulator) -> py::object {
                // An empty velocity vector stands for straight chains and is reported as None
                // rather than as an empty array. _cpp_restore turns a None velocities argument
                // back into that empty vector.
                if (simulator.velocities().empty()) {
                    return py::none();
                }
                return vectors_to_numpy(simulator.velocities());
            },
            "The velocities (N, 3) of Newtonian chains, None for straight chains.")
        .def_property_readonly("_cpp_random_engine_state", &EventChainSimulator::random_engine_state,
                               "The random engine state a saved run needs to continue draw for draw.")
        .def(
            "_cpp_restore",
            [](EventChainSimulator& simulator, const FloatRows& positions_m, const FloatRows& displacements_m,
               std::uint64_t completed_chains, std::uint64_t liftings, std::uint64_t completed_sweeps,
               double total_chain_length_m, double total_lifting_distance_m, double total_runtime_seconds,
               const std::string& random_engine, const std::optional<FloatRows>& velocities,
               std::uint64_t attempted_swaps, std::uint64_t accepted_swaps,
               const std::optional<std::vector<double>>& radii_m,
               const std::optional<std::vector<std::int32_t>>& class_labels) {
                // A fresh statistics object filled from the separate arguments. The swap counters
                // default to 0, so checkpoints saved without swaps restore without passing them.
                EventChainStatistics counters;
                counters.completed_chains = completed_chains;
                counters.liftings = liftings;
                counters.completed_sweeps = completed_sweeps;
                counters.total_chain_length = total_chain_length_m;
                counters.total_lifting_distance = total_lifting_distance_m;
                counters.total_runtime_seconds = total_runtime_seconds;
                counters.attempted_swaps = attempted_swaps;
                counters.accepted_swaps = accepted_swaps;
                // rows_of checks and converts each row array and names it in errors. Absent
                // velocities become an empty vector, the state _cpp_velocities reports as None.
                // Absent radii and class labels pass through as empty optionals.
                simulator.restore_checkpoint(
                    rows_of(positions_m, "positions_m"), rows_of(displacements_m, "displacements_m"), counters,
                    random_engine, velocities ? rows_of(*velocities, "velocities") : std::vector<Vector3d>{}, radii_m,
                    class_labels);
            },
            py::arg("positions_m"), py::arg("displacements_m"), py::arg("completed_chains"), py::arg("liftings"),
            py::arg("completed_sweeps"), py::arg("total_chain_length_m"), py::arg("total_lifting_distance_m"),
            py::arg("total_runtime_seconds"), py::arg("random_engine_state"), py::arg("velocities") = py::none(),
            py::kw_only(), py::arg("attempted_swaps") = 0, py::arg("accepted_swaps") = 0,
            py::arg("radii_m") = py::none(), py::arg("class_labels") = py::none(),
            "Continue a saved run from its centres and accumulated displacements (meters), chain counters and "
            "random engine state (and the velocities of Newtonian chains; after swaps, the swap counters, radii "
            "and class labels).")
        .def("__repr__", [](const EventChainSimulator&) { return "<EventChainSimulator>"; });
}

}  // namespace morvane
