#pragma once

#include <vector>

#include "binding.hpp"
#include "unit_bridge.hpp"

namespace morvane {

void bind_domain(py::module_& module);
void bind_samplers(py::module_& module);
void bind_fixed_count_sampler(py::module_& module);
void bind_statistics(py::module_& module);
void bind_result(py::module_& module);

// The samplers' radii as metres; plain numbers (a list, an array) are
// refused by name instead of failing on their missing `to`.
inline std::vector<double> sampler_radii_in_meters(py::handle radii) {
    if (!py::hasattr(radii, "to")) {
        throw py::type_error("radii must be a pint.Quantity (numbers without units are not accepted).");
    }
    return units::quantity_array_to_vector(radii, "meter");
}

}  // namespace morvane
