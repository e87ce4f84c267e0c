/*
 * Adds a range-limited pair-correlation method to the registered PackingConfiguration class. The
 * arguments are validated and converted first, the radius into meters and the thread request into
 * a worker count. The configuration and domain are then wrapped in a Result and handed to the
 * within-range counter, and its histogram is reshaped to classes x classes x bins.
 */
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>

#include "binding.hpp"
#include "bindings.hpp"
#include "mc_domain.hpp"
#include "pair_histogram_within_range.hpp"
#include "result.hpp"
#include "sphere_configuration.hpp"
#include "statistics.hpp"
#include "unit_bridge.hpp"

namespace morvane {

namespace {

// Maps the optional thread request to a worker count: None asks available_threads(), and any other
// value must lie in 1..4096, so 8 gives 8 while 0 or 5000 raise ValueError.
unsigned thread_count(std::optional<std::int64_t> threads) {
    if (!threads) {
        return available_threads();
    }
    if (*threads <= 0 || *threads > 4096) {
        throw py::value_error("threads must be a positive number of threads, at most 4096, or None.");
    }
    // The range check above makes this narrowing cast lossless.
    return static_cast<unsigned>(*threads);
}

py::tuple compute_within_range(const std::shared_ptr<SphereConfiguration>& configuration,
                               const std::shared_ptr<MCDomain>& domain, std::uint64_t n_bins, py::handle r_max,
                               std::optional<std::int64_t> threads) {
    if (configuration->center_positions.size() < 2) {
        throw py::value_error("at least two particles are required for partial pair correlation.");
    }
    // r_max is converted before the thread check and before the record is built, so a bad quantity
    // fails first.
    const double r_max_m = units::length_to_meters(r_max);
    const unsigned workers = thread_count(threads);
    // Clamped at zero as in the other correlation bindings, so a negative class count cannot wrap
    // to a huge array extent.
    const auto classes = static_cast<std::uint64_t>(std::max<std::int32_t>(configuration->number_of_classes(), 0));
    // A default-constructed Statistics fills the record, since only the configuration and domain
    // are supplied here.
    const Result result(domain, configuration, classes, Statistics{});
    const auto [g, centers] = compute_partial_pair_correlation_function_within_range(result, n_bins, r_max_m, workers);
    const auto extent = static_cast<py::ssize_t>(classes);
    // There are n_bins values per class pair, so 2 classes and 50 bins give a 2 x 2 x 50 array.
    py::array_t<double> g_ij = units::vector_to_numpy(g.values(), {extent, extent, static_cast<py::ssize_t>(n_bins)});
    return py::make_tuple(units::vector_to_numpy(centers), std::move(g_ij));
}

}  // namespace

void bind_pair_correlation_within_range(py::module_& module) {
    using ConfigurationClass = py::class_<SphereConfiguration, std::shared_ptr<SphereConfiguration>>;
    // PackingConfiguration must already be registered on this module before this borrow.
    auto configuration_class = py::reinterpret_borrow<ConfigurationClass>(module.attr("PackingConfiguration"));
    configuration_class.def("compute_partial_pair_correlation_function_within", &compute_within_range,
                            py::arg("domain").none(false), py::arg("n_bins"), py::arg("r_max"),
                            py::arg("threads") = py::none(),
                            R"doc(
Partial pair correlations up to a chosen distance, every pair counted.

Parameters
----------
domain : PackingDomain
    Domain defining volume and periodic boundary conditions.
n_bins : int
    Positive number of radial bins from zero to r_max.
r_max : pint.Quantity
    Largest distance, positive and at most half the shortest box length.
threads : int or None, default=None
    Worker threads; None uses every core. The result is the same for any
    number of threads.

Returns
-------
centers : numpy.ndarray
    Radial bin centres in SI metres.
g_ij : numpy.ndarray, shape (species, species, n_bins)
    Partial pair correlations with finite-particle normalization.

Notes
-----
Pairs closer than r_max are found through a cell list, in time linear in
the number of particles. The counts equal, bit for bit, those of
compute_partial_pair_correlation_function with maximum_pairs=0 restricted
to the same range and bins, and at r_max equal to half the shortest box
length the two methods return the same arrays.
)doc");
}

}  // namespace morvane
