/*
 * Defines the Python extension module domain. It hooks interrupt polling to Python signals, sets
 * the module docstring, then registers RoundingMode and PercusYevickDomain.
 */
#include "binding.hpp"

#include "bind_domain.hpp"

PYBIND11_MODULE(domain, module) {
    morvane::answer_interrupt_polls_with_python_signals();
    module.doc() = R"doc(
            Polydisperse cubic domain (analytical) with unit handling performed in the pybind11 wrapper.

            This module exposes a C++ implementation of a cubic simulation domain containing a
            polydisperse population of spherical particles. The numerical core operates in
            base SI units (meters), while the Python interface accepts and returns Pint quantities.

            Key conventions
            ---------------
            - All lengths are stored internally in meters.
            - Radii arrays are returned as Pint quantities in meters.
            - Volumes are returned as Pint quantities in meter**3.
            - Number densities are returned as Pint quantities in 1/meter**3.
            - Fractions (number fractions and volume fractions) are dimensionless NumPy arrays.

            The domain is specified by:
            - size: cubic side length
            - radii: per bin particle radii
            - volume_fraction: total occupied volume fraction
            - number_fractions: per bin number fractions (normalized to sum to 1)

            The class provides deterministic conversion from fractional counts to integer
            particle counts using the configured rounding mode.
        )doc";
    // RoundingMode must be registered first. pybind11 converts the constructor's default
    // rounding_mode=floor to a Python object when PercusYevickDomain is bound, which needs the
    // enum type to exist.
    morvane::bind_rounding_mode(module);
    morvane::bind_percus_yevick_domain(module);
}
