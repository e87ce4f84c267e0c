/*
 * Adds a pair-correlation method and a class-level histogram size ceiling to the registered
 * PackingConfiguration class. The method wraps the configuration and domain in a Result, runs its
 * sampled pair correlation, and returns the bin centres and a classes x classes x bins array.
 */
#include "binding.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "bindings.hpp"
#include "mc_domain.hpp"
#include "resource_ceilings.hpp"
#include "result.hpp"
#include "sphere_configuration.hpp"
#include "statistics.hpp"
#include "unit_bridge.hpp"

namespace morvane {

namespace {

py::tuple compute_partial_pair_correlation_function(const std::shared_ptr<SphereConfiguration>& configuration,
                                                    const std::shared_ptr<MCDomain>& domain, std::uint64_t n_bins,
                                                    std::uint64_t maximum_pairs, std::uint64_t random_seed) {
    // Fewer than two centres give no pair at all, so the call fails before any record is built.
    if (configuration->center_positions.size() < 2) {
        throw py::value_error("at least two particles are required for partial pair correlation.");
    }
    // Producers never store negative labels; should one slip through, the
    // record's own label check reports it instead of a wrapped class count.
    const auto classes = static_cast<std::uint64_t>(std::max<std::int32_t>(configuration->number_of_classes(), 0));
    // A default-constructed Statistics fills the record, so a bare configuration can be analysed
    // without a simulation run.
    const Result result(domain, configuration, classes, Statistics{});
    const auto [g, centers] = result.compute_partial_pair_correlation_function(n_bins, maximum_pairs, random_seed);
    const auto extent = static_cast<py::ssize_t>(classes);
    // The flat values are reshaped with classes first, so 3 classes and 100 bins give a 3 x 3 x
    // 100 array of 900 values.
    py::array_t<double> g_ij =
        units::vector_to_numpy(g.values(), {extent, extent, static_cast<py::ssize_t>(n_bins)});
    // Centres come first in the tuple, followed by the correlation array.
    return py::make_tuple(units::vector_to_numpy(centers), std::move(g_ij));
}

}  // namespace

void bind_pair_correlation(py::module_& module) {
    using ConfigurationClass = py::class_<SphereConfiguration, std::shared_ptr<SphereConfiguration>>;
    auto configuration_class = py::reinterpret_borrow<ConfigurationClass>(module.attr("PackingConfiguration"));
    // A static property over the shared resource_ceilings() record: a value set from Python is
    // seen by every later reader of that record in the process, and this setter accepts any
    // unsigned value without checking it.
    configuration_class.def_property_static(
        "maximum_histogram_entries", [](py::handle) { return resource_ceilings().histogram_entries; },
        [](py::handle, std::uint64_t entries) { resource_ceilings().histogram_entries = entries; },
        "Largest pair correlation histogram, classes x classes x bins, computed (default 33554432 entries); "
        "raise it to allow more.");
    // none(false) rejects a None domain before it is dereferenced.
    configuration_class.def("compute_partial_pair_correlation_function", &compute_partial_pair_correlation_function,
                            py::arg("domain").none(false), py::arg("n_bins"), py::arg("maximum_pairs") = 1000000,
                            py::arg("random_seed") = 0,
                            R"doc(
Estimate partial pair correlations from unordered particle pairs.

Parameters
----------
domain : PackingDomain
    Domain defining volume and periodic boundary conditions.
n_bins : int
    Positive number of radial bins up to half the shortest box length.
maximum_pairs : int, default=1000000
    Maximum number of pairs examined, sampled uniformly without replacement.
    Zero examines every pair. Pairs outside the radial range still count
    toward this limit.
random_seed : int, default=0
    Unsigned seed for capped pair sampling. Zero is deterministic.

Returns
-------
centers : numpy.ndarray
    Radial bin centres in SI metres.
g_ij : numpy.ndarray, shape (species, species, n_bins)
    Partial pair correlations with finite-particle normalization.
)doc");
}

}  // namespace morvane
