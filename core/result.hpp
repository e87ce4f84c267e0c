#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "mc_domain.hpp"
#include "sphere_configuration.hpp"
#include "statistics.hpp"

namespace morvane {

// The record a packing run hands back. It shares the domain and the
// configuration with its producer, so later changes the producer makes to
// that configuration object show through it.
class Result {
public:
    // Checks the configuration's list lengths, then fills the per-class volumes.
    Result(std::shared_ptr<MCDomain> domain, std::shared_ptr<SphereConfiguration> sphere_configuration,
           std::uint64_t number_of_classes, const Statistics& statistics);

    void compute_partial_sphere_volumes();

    std::shared_ptr<MCDomain> domain;
    std::shared_ptr<SphereConfiguration> sphere_configuration;
    std::uint64_t number_of_classes = 0;
    Statistics statistics;
    std::vector<double> partial_volume_fractions;
    std::vector<double> partial_sphere_volumes;
};

}  // namespace morvane
