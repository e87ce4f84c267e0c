// Test-only module: exposes the unit bridge to pytest and proves that a type
// registered by the companion module is found from another module.
#include "binding.hpp"

#include "mc_domain.hpp"
#include "statistics.hpp"
#include "unit_bridge.hpp"

PYBIND11_MODULE(_bridge_probe, module) {
    using namespace morvane::units;
    module.def("get_unit_registry", &get_unit_registry);
    module.def("quantity_registry", [](py::handle q) { return quantity_registry(q); });
    module.def("length_to_meters", [](py::handle q) { return length_to_meters(q); });
    module.def("quantity_to_meters", [](py::handle q) { return quantity_to_meters(q); });
    module.def("quantity_array_to_meters", [](py::handle q) { return quantity_array_to_meters(q); });
    module.def("number_fractions_to_vector", [](py::handle q) { return number_fractions_to_vector(q); });
    module.def("quantities_to_vector", [](py::handle q, const std::string& unit) { return quantities_to_vector(q, unit); });
    module.def("make_length_quantity", [](py::handle registry, double meters) { return make_length_quantity(registry, meters); });
    module.def("attach_unit", [](py::handle value, const std::string& unit, bool inverse) {
        return attach_unit(value, unit.c_str(), inverse);
    }, py::arg("value"), py::arg("unit"), py::arg("inverse") = false);
    module.def("vector_to_numpy", [](const std::vector<double>& values) { return vector_to_numpy(values); });
    module.def("quantity_array_to_vector", [](py::handle q, const std::string& unit) { return quantity_array_to_vector(q, unit); });
    module.def("domain_volume", [](const std::shared_ptr<morvane::MCDomain>& domain) { return domain->volume; });
    // No registered Python member prints the statistics table; pytest reaches it here.
    module.def("print_statistics", [](const morvane::Statistics& statistics) { statistics.print(); });
}
