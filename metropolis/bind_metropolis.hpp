#pragma once

#include "binding.hpp"

namespace morvane {

void bind_metropolis_options(py::module_& module);
void bind_metropolis_statistics(py::module_& module);
void bind_metropolis_simulator(py::module_& module);
// Adds the save-and-continue hooks to MetropolisSimulator.
void bind_metropolis_checkpoint(py::module_& module);
void bind_metropolis_compressor(py::module_& module);
// Options and statistics, then the simulator with its save-and-continue hooks.
void bind_event_chain_options(py::module_& module);
void bind_event_chain_simulator(py::module_& module);

}  // namespace morvane
