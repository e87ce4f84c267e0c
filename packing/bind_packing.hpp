#pragma once

#include "binding.hpp"

namespace morvane {

void bind_domain(py::module_& module);
void bind_samplers(py::module_& module);
void bind_fixed_count_sampler(py::module_& module);
void bind_statistics(py::module_& module);
void bind_result(py::module_& module);

}  // namespace morvane
