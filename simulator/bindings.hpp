#pragma once

#include "binding.hpp"

namespace morvane {

// Registration functions of the simulator module, called by module.cpp in
// registration order: PackingConfiguration first, because the other modules
// and later bindings find it in the shared type registry.
void bind_sphere_configuration(py::module_& module);
// Adds compute_partial_pair_correlation_function to PackingConfiguration.
void bind_pair_correlation(py::module_& module);
// Adds compute_partial_pair_correlation_function_within and
// count_contact_shells to PackingConfiguration.
void bind_pair_correlation_within_range(py::module_& module);
void bind_contact_shells(py::module_& module);
// Adds compute_structure_factor to PackingConfiguration.
void bind_structure_factor(py::module_& module);
// Adds the grid method's shell sums to PackingConfiguration.
void bind_structure_factor_grid(py::module_& module);
void bind_options(py::module_& module);
void bind_simulator(py::module_& module);
void bind_saturation(py::module_& module);
// Adds the save-and-continue hooks to RSASimulator.
void bind_checkpoint(py::module_& module);

class Simulator;
class Result;
// The PackingResult of an RSA run: source "rsa" and the run metadata of the
// options, followed by the extra entries in their order.
py::object hand_off_rsa_result(const Simulator& simulator, Result result, const py::dict& extra_metadata);

}  // namespace morvane
