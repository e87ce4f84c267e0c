/*
 * Attaches save-and-continue hooks to the MetropolisSimulator class already registered on the
 * module: a read-only property with the engine's random state, and a `_cpp_restore` method that
 * rebuilds a run from saved arrays and counters. The restore lambda packs the scalar counters into
 * a MetropolisStatistics, turns both (N, 3) arrays into rows with rows_of, and passes everything
 * to restore_checkpoint. bind_metropolis_simulator must have run on the same module first, because
 * the class is looked up as a module attribute.
 */
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bind_metropolis.hpp"
#include "binding.hpp"
#include "metropolis_simulator.hpp"

namespace morvane {

void bind_metropolis_checkpoint(py::module_& module) {
    using SimulatorClass = py::class_<MetropolisSimulator, std::shared_ptr<MetropolisSimulator>>;
    // reinterpret_borrow wraps the existing class object, so the `.def` calls below add to that
    // type instead of registering a second one. The holder type must match the one used at
    // registration.
    auto simulator_class = py::reinterpret_borrow<SimulatorClass>(module.attr("MetropolisSimulator"));
    simulator_class
        .def_property_readonly("_cpp_random_engine_state", &MetropolisSimulator::random_engine_state,
                               "The random engine state a saved run needs to continue draw for draw.")
        .def(
            "_cpp_restore",
            [](MetropolisSimulator& simulator, const FloatRows& positions_m, const FloatRows& displacements_m,
               std::uint64_t attempted_moves, std::uint64_t accepted_moves, std::uint64_t rejected_moves,
               std::uint64_t completed_sweeps, double total_runtime_seconds, const std::string& random_engine,
               std::uint64_t attempted_swaps, std::uint64_t accepted_swaps,
               const std::optional<std::vector<double>>& radii_m,
               const std::optional<std::vector<std::int32_t>>& class_labels) {
                // Each saved scalar is copied into one statistics record, so the engine receives
                // the counters as a single value.
                MetropolisStatistics counters;
                counters.attempted_moves = attempted_moves;
                counters.accepted_moves = accepted_moves;
                counters.rejected_moves = rejected_moves;
                counters.completed_sweeps = completed_sweeps;
                counters.total_runtime_seconds = total_runtime_seconds;
                counters.attempted_swaps = attempted_swaps;
                counters.accepted_swaps = accepted_swaps;
                // rows_of raises ValueError on a wrong shape before restore_checkpoint is entered.
                // A None for radii_m or class_labels arrives as an empty optional. The swap
                // counters are keyword-only and default to 0, so a checkpoint saved without swaps
                // can leave them out.
                simulator.restore_checkpoint(rows_of(positions_m, "positions_m"),
                                             rows_of(displacements_m, "displacements_m"), counters, random_engine,
                                             radii_m, class_labels);
            },
            py::arg("positions_m"), py::arg("displacements_m"), py::arg("attempted_moves"), py::arg("accepted_moves"),
            py::arg("rejected_moves"), py::arg("completed_sweeps"), py::arg("total_runtime_seconds"),
            py::arg("random_engine_state"), py::kw_only(), py::arg("attempted_swaps") = 0,
            py::arg("accepted_swaps") = 0, py::arg("radii_m") = py::none(), py::arg("class_labels") = py::none(),
            "Continue a saved run from its centres and accumulated displacements (meters), move counters and "
            "random engine state (and, after swaps, its swap counters, radii and class labels).");
}

}  // namespace morvane
