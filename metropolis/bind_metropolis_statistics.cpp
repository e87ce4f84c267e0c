/*
 * Registers MetropolisStatistics as a Python type with read-only fields and no constructor. Its
 * instances come only from MetropolisSimulator.statistics, and they expose the displacement-move
 * and swap counters plus acceptance_rate.
 */
#include "binding.hpp"

#include "bind_metropolis.hpp"
#include "metropolis_simulator.hpp"

namespace morvane {

// Every member is bound read-only, because the instances Python sees alias a simulator's own live
// counters.
void bind_metropolis_statistics(py::module_& module) {
    // No constructor: instances are views that MetropolisSimulator.statistics hands out.
    native_class<MetropolisStatistics, std::shared_ptr<MetropolisStatistics>>(module, "MetropolisStatistics", R"doc(
Move statistics from an equilibrium hard-sphere Metropolis simulation.

Unlike :class:`PackingStatistics`, these counters describe displacement moves,
not RSA insertion attempts.
)doc")
        .def_readonly("attempted_moves", &MetropolisStatistics::attempted_moves)
        .def_readonly("accepted_moves", &MetropolisStatistics::accepted_moves)
        .def_readonly("rejected_moves", &MetropolisStatistics::rejected_moves)
        .def_readonly("completed_sweeps", &MetropolisStatistics::completed_sweeps)
        .def_readonly("total_runtime_seconds", &MetropolisStatistics::total_runtime_seconds)
        .def_readonly("attempted_swaps", &MetropolisStatistics::attempted_swaps,
                      "int: Trial moves that were swap attempts (not counted in attempted_moves).")
        .def_readonly("accepted_swaps", &MetropolisStatistics::accepted_swaps, "int: Swaps accepted.")
        .def_property_readonly("acceptance_rate", &MetropolisStatistics::acceptance_rate);
}

}  // namespace morvane
