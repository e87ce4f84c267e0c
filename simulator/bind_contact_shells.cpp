/*
 * Adds count_contact_shells to the registered PackingConfiguration class. It wraps the C++ shell
 * counter and returns its counts as uint64 NumPy arrays shaped by the configuration's class count.
 */
#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "binding.hpp"
#include "bindings.hpp"
#include "contact_shell_histogram.hpp"
#include "mc_domain.hpp"
#include "sphere_configuration.hpp"

namespace morvane {

namespace {

// Copies values.size() elements into a freshly allocated array, so values must hold exactly the
// product of the shape entries.
py::array_t<std::uint64_t> to_numpy(const std::vector<std::uint64_t>& values, std::vector<py::ssize_t> shape) {
    py::array_t<std::uint64_t> out(shape);
    std::copy(values.begin(), values.end(), out.mutable_data());
    return out;
}

py::tuple count_shells(const std::shared_ptr<SphereConfiguration>& configuration,
                       const std::shared_ptr<MCDomain>& domain, double shell_width, std::uint64_t shells) {
    // A negative class count is clamped to zero rather than cast to a huge unsigned value.
    const auto classes = static_cast<std::uint64_t>(std::max<std::int32_t>(configuration->number_of_classes(), 0));
    const ContactShellCounts counts = count_contact_shells(*domain, *configuration, classes, shell_width, shells);
    const auto extent = static_cast<py::ssize_t>(classes);
    // Shell counts are reshaped as classes x classes x shells, so 2 classes and 10 shells give 40
    // values; the inside-contact counts are reshaped as classes x classes.
    return py::make_tuple(to_numpy(counts.shells.values(), {extent, extent, static_cast<py::ssize_t>(shells)}),
                          to_numpy(counts.inside_contact, {extent, extent}));
}

}  // namespace

void bind_contact_shells(py::module_& module) {
    using ConfigurationClass = py::class_<SphereConfiguration, std::shared_ptr<SphereConfiguration>>;
    // PackingConfiguration must already be registered on this module before this call.
    auto configuration_class = py::reinterpret_borrow<ConfigurationClass>(module.attr("PackingConfiguration"));
    configuration_class.def("count_contact_shells", &count_shells, py::arg("domain").none(false),
                            py::arg("shell_width"), py::arg("shells"),
                            R"doc(
Count pairs in thin shells just outside contact.

Parameters
----------
domain : PackingDomain
    Domain defining periodic boundary conditions.
shell_width : float
    Width of each shell in units of the pair's contact distance
    R_p + R_q (dimensionless).
shells : int
    Positive number of shells.

Returns
-------
shells : numpy.ndarray of uint64, shape (species, species, shells)
    Unordered pairs of classes a and b whose reduced distance
    x = d / (R_p + R_q) lies in [1 + k w, 1 + (k + 1) w); symmetric in a, b.
inside_contact : numpy.ndarray of uint64, shape (species, species)
    Unordered pairs with x < 1 (overlapping spheres).
)doc");
}

}  // namespace morvane
