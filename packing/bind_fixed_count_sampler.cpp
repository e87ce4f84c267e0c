/*
 * Exposes FixedCountRadiusSampler to Python. The constructor converts radii to metres and counts
 * to unsigned integers through counts_to_vector, and deal_from reuses that conversion for the
 * remaining counts. The read-only properties return the radii with units and the count lists as
 * Python ints.
 */
#include "binding.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include "bind_packing.hpp"
#include "fixed_count_radius_sampler.hpp"
#include "unit_bridge.hpp"

namespace morvane {

namespace {

// Counts come from NumPy integer arrays or lists of Python ints; a float, a
// boolean or a negative count is a mistake, not something to round.
std::vector<std::uint64_t> counts_to_vector(py::handle counts) {
    py::module_ numpy = py::module_::import("numpy");
    // asarray lets lists of Python ints and NumPy arrays be checked the same way, by their dtype.
    py::object array = numpy.attr("asarray")(counts);
    // Booleans, floats and arrays of any other dimension are refused here rather than converted:
    // [1.5, 2] or [True, False] raise TypeError.
    const bool is_boolean = numpy.attr("issubdtype")(array.attr("dtype"), numpy.attr("bool_")).cast<bool>();
    const bool is_integer = numpy.attr("issubdtype")(array.attr("dtype"), numpy.attr("integer")).cast<bool>();
    if (is_boolean || !is_integer || array.attr("ndim").cast<int>() != 1) {
        throw py::type_error("counts must be a one-dimensional integer array.");
    }
    std::vector<std::uint64_t> values;
    for (const py::handle item : array) {
        // __index__ turns each element into an exact Python int, so large counts are not rounded
        // through a float.
        const py::int_ value = py::reinterpret_borrow<py::object>(item).attr("__index__")();
        // Checked before the cast, so a negative count raises ValueError with this message.
        if (value < py::int_(0)) {
            throw py::value_error("counts must be non-negative.");
        }
        // A value beyond the 64-bit unsigned range fails in the cast itself.
        values.push_back(value.cast<std::uint64_t>());
    }
    return values;
}

}  // namespace

void bind_fixed_count_sampler(py::module_& module) {
    native_class<FixedCountRadiusSampler, RadiusSampler, std::shared_ptr<FixedCountRadiusSampler>>(
        module, "FixedCountRadiusSampler", R"doc(
Deals a fixed number of spheres of each radius, in a random order.

Every draw takes one of the radii not yet dealt, each equally likely, so an
RSA run that places every radius it draws (``enforce_radii_distribution``,
the default) and stops at ``maximum_spheres = sum(counts)`` holds exactly
``counts[i]`` spheres of ``radii[i]``. The order follows the simulator's
random engine, so a seeded run is reproducible. The class label of a sphere
is the index of its radius bin.

The sampler remembers what it has dealt: drawing more radii than the counts
hold raises ``RuntimeError``; :meth:`refill` puts every radius back (a
simulator's ``reset`` does not).

Parameters
----------
radii : pint.Quantity, shape (n_bins,)
    Bin radii, convertible to meters.
counts : array_like of int, shape (n_bins,)
    Non negative number of spheres of each bin; at least one in total.
)doc")
        .def(py::init([](py::handle radii, py::handle counts) {
                 // Both conversions run before the sampler is built; radii without units are
                 // refused by sampler_radii_in_meters with TypeError.
                 return std::make_shared<FixedCountRadiusSampler>(sampler_radii_in_meters(radii),
                                                                  counts_to_vector(counts));
             }),
             py::arg("radii"), py::arg("counts"))
        .def_property_readonly(
            "radii",
            [](const FixedCountRadiusSampler& sampler) { return units::attach_unit(sampler.radii(), "meter"); },
            "Bin radii, in meters.")
        .def_property_readonly(
            "counts", [](const FixedCountRadiusSampler& sampler) { return py::cast(sampler.counts()); },
            "Number of spheres of each bin, as a list of int.")
        .def_property_readonly(
            "remaining_counts",
            [](const FixedCountRadiusSampler& sampler) { return py::cast(sampler.remaining_counts()); },
            "Number of spheres of each bin not yet dealt, as a list of int.")
        .def("refill", &FixedCountRadiusSampler::refill, "Put every radius back, as before the first draw.")
        .def(
            "deal_from",
            [](FixedCountRadiusSampler& sampler, py::handle remaining) {
                // Remaining counts pass the same type, dimension and sign checks as the
                // constructor's counts.
                sampler.deal_from(counts_to_vector(remaining));
            },
            py::arg("remaining_counts"),
            "Make the deck hold ``remaining_counts[i]`` radii of bin ``i`` (at most its count), as after the\n"
            "draws of a run that placed the others; a run continued from a saved packing deals as the whole run.")
        .def("__repr__", [](const FixedCountRadiusSampler& sampler) {
            // Shows the number of bins and the total not yet dealt, both as decimal integers.
            return "<FixedCountRadiusSampler bins=" + std::to_string(sampler.radii().size()) +
                   " remaining=" + std::to_string(sampler.remaining_total()) + ">";
        });
}

}  // namespace morvane
