#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bind_metropolis.hpp"
#include "binding.hpp"
#include "metropolis_simulator.hpp"

namespace morvane {

namespace {

using FloatArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

std::vector<Vector3d> rows_of(const FloatArray& array, const char* name) {
    if (array.ndim() != 2 || array.shape(1) != 3) {
        throw py::value_error(std::string(name) + " must have shape (N, 3).");
    }
    std::vector<Vector3d> rows(static_cast<std::size_t>(array.shape(0)));
    const double* data = array.data();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        rows[i] = {data[3 * i], data[3 * i + 1], data[3 * i + 2]};
    }
    return rows;
}

}  // namespace

void bind_metropolis_checkpoint(py::module_& module) {
    using SimulatorClass = py::class_<MetropolisSimulator, std::shared_ptr<MetropolisSimulator>>;
    auto simulator_class = py::reinterpret_borrow<SimulatorClass>(module.attr("MetropolisSimulator"));
    simulator_class
        .def_property_readonly("_cpp_random_engine_state", &MetropolisSimulator::random_engine_state,
                               "The random engine state a saved run needs to continue draw for draw.")
        .def(
            "_cpp_restore",
            [](MetropolisSimulator& simulator, const FloatArray& positions_m, const FloatArray& displacements_m,
               std::uint64_t attempted_moves, std::uint64_t accepted_moves, std::uint64_t rejected_moves,
               std::uint64_t completed_sweeps, double total_runtime_seconds, const std::string& random_engine) {
                MetropolisStatistics counters;
                counters.attempted_moves = attempted_moves;
                counters.accepted_moves = accepted_moves;
                counters.rejected_moves = rejected_moves;
                counters.completed_sweeps = completed_sweeps;
                counters.total_runtime_seconds = total_runtime_seconds;
                simulator.restore_checkpoint(rows_of(positions_m, "positions_m"),
                                             rows_of(displacements_m, "displacements_m"), counters, random_engine);
            },
            py::arg("positions_m"), py::arg("displacements_m"), py::arg("attempted_moves"), py::arg("accepted_moves"),
            py::arg("rejected_moves"), py::arg("completed_sweeps"), py::arg("total_runtime_seconds"),
            py::arg("random_engine_state"),
            "Continue a saved run from its centres and accumulated displacements (meters), move counters and "
            "random engine state.");
}

}  // namespace morvane
