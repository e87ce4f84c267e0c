/*
 * Builds the record of a packing run from shared domain and configuration handles, then derives
 * per-class sphere volumes and volume fractions. The constructor checks the configuration's list
 * lengths before calling compute_partial_sphere_volumes. That method sums each sphere's volume
 * into its class with the same fused multiply-add as SphereConfiguration::total_sphere_volume,
 * then divides every class total by the domain volume.
 */
#include "result.hpp"

#include <cmath>
#include <stdexcept>
#include <utility>

namespace morvane {

Result::Result(std::shared_ptr<MCDomain> domain_handle, std::shared_ptr<SphereConfiguration> configuration_handle,
               std::uint64_t classes, const Statistics& run_statistics)
    : domain(std::move(domain_handle)),
      sphere_configuration(std::move(configuration_handle)),
      number_of_classes(classes),
      statistics(run_statistics) {
    const SphereConfiguration& configuration = *sphere_configuration;
    if (configuration.center_positions.size() != configuration.radii_values.size()) {
        throw std::invalid_argument("positions and radii must have same length.");
    }
    // Labels may be absent here, but compute_partial_sphere_volumes then refuses radii without
    // labels, so only a configuration with no spheres passes without labels.
    if (!configuration.class_index_values.empty() &&
        configuration.class_index_values.size() != configuration.center_positions.size()) {
        throw std::invalid_argument("classes must have same length as positions.");
    }
    compute_partial_sphere_volumes();
}

void Result::compute_partial_sphere_volumes() {
    // assign restarts every class at zero on each call, so recomputing after the shared
    // configuration changes does not add onto old totals.
    partial_sphere_volumes.assign(number_of_classes, 0.0);
    const SphereConfiguration& configuration = *sphere_configuration;
    const auto& labels = configuration.class_index_values;
    const auto& radii = configuration.radii_values;
    if (!labels.empty()) {
        if (labels.size() != radii.size()) {
            throw std::runtime_error("class_index_values and radii_values must have the same length.");
        }
        for (std::size_t i = 0; i < labels.size(); ++i) {
            const std::int32_t label = labels[i];
            if (label < 0 || static_cast<std::uint64_t>(label) >= number_of_classes) {
                throw std::runtime_error("Invalid class index in class_index_values.");
            }
            const double radius = radii[i];
            double& total = partial_sphere_volumes[static_cast<std::size_t>(label)];
            // The same term and list order as total_sphere_volume, so one class's total equals
            // that sum over its spheres.
            total = std::fma(radius, (radius * sphere_volume_factor) * radius, total);
        }
    } else if (!radii.empty()) {
        throw std::runtime_error("class_index_values and radii_values must have the same length.");
    }
    std::vector<double> fractions;
    fractions.reserve(partial_sphere_volumes.size());
    for (const double class_volume : partial_sphere_volumes) {
        fractions.push_back(class_volume / domain->volume);
    }
    partial_volume_fractions = std::move(fractions);
}

}  // namespace morvane
