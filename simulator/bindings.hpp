#pragma once

#include "binding.hpp"

namespace morvane {

// Registration functions of the simulator module, called by module.cpp in
// registration order: PackingConfiguration first, because the other modules
// and later bindings find it in the shared type registry.
void bind_sphere_configuration(py::module_& module);
// Adds compute_partial_pair_correlation_function to PackingConfiguration.
void bind_pair_correlation(py::module_& module);
void bind_options(py::module_& module);
void bind_simulator(py::module_& module);
// Adds the save-and-continue hooks to RSASimulator.
void bind_checkpoint(py::module_& module);

}  // namespace morvane
