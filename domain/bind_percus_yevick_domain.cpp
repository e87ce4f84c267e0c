/*
 * Exposes PYDomain to Python as PercusYevickDomain. The constructor converts each argument (Pint
 * lengths to metres, the volume fraction through float(), the fractions to a vector) and lets
 * PYDomain validate and normalise them. The read-only properties call PYDomain's getters, which
 * recompute counts from the stored fractions on every access, and return Pint quantities or NumPy
 * arrays. sample_radii turns the Python seed into a 64-bit value before drawing, and bins_table,
 * print_bins and __repr__ produce text.
 */
#include "binding.hpp"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "bind_domain.hpp"
#include "number_format.hpp"
#include "py_domain.hpp"
#include "random_engine.hpp"
#include "unit_bridge.hpp"

namespace morvane {

namespace {

// Allocates a one-dimensional int64 array of the same length and copies the counts' bytes into it.
py::array_t<std::int64_t> counts_to_numpy(const std::vector<std::int64_t>& counts) {
    py::array_t<std::int64_t> array(static_cast<py::ssize_t>(counts.size()));
    // An empty vector gives a length-zero array. memcpy is skipped then because the vector's data
    // pointer may be null, which memcpy does not accept even for zero bytes.
    if (!counts.empty()) {
        std::memcpy(array.mutable_data(), counts.data(), counts.size() * sizeof(std::int64_t));
    }
    return array;
}

// None draws a fresh 32-bit seed from the OS; anything else goes through
// Python's int() and must fit an unsigned 64-bit integer (OverflowError
// otherwise, raised before anything is sampled).
std::uint64_t seed_from_python(py::handle seed) {
    // Checked first, so None never goes through int().
    if (seed.is_none()) {
        return seed_from_random_device();
    }
    // Constructing py::int_ from an arbitrary object applies Python's int(): 7.9 becomes 7, and an
    // object that int() refuses raises here.
    const py::int_ integer(py::reinterpret_borrow<py::object>(seed));
    // Sets an OverflowError for negative values and for values of 2^64 or more, and then returns
    // all bits set.
    const unsigned long long value = PyLong_AsUnsignedLongLong(integer.ptr());
    // All bits set is also the valid seed 2^64 - 1, so only a pending Python error marks failure.
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        // Hands the pending Python exception back to the caller unchanged.
        throw py::error_already_set();
    }
    return static_cast<std::uint64_t>(value);
}

}  // namespace

// Each binding below is a lambda over a PYDomain. Counts, densities and per-bin volume fractions
// are recomputed from the stored fractions on every call, not cached.
void bind_percus_yevick_domain(py::module_& module) {
    native_class<PYDomain>(module, "PercusYevickDomain", R"doc(
            Cubic simulation domain containing a polydisperse population of spherical particles.

            The numerical core stores all lengths in meters and all fractions as dimensionless
            floating point values. The wrapper converts Pint quantities to meters on input and
            reconstructs Pint quantities on output.

            Parameters
            ----------
            size : pint.Quantity
                Side length of the cubic domain. Converted to meters internally.
            radii : pint.Quantity[ndarray]
                One dimensional array of particle radii defining the bins. Converted to meters internally.
            volume_fraction : float
                Total occupied volume fraction (dimensionless). Typical range is (0, 1].
            number_fractions : array_like of float
                Number fractions per bin. Must be non negative and sum to a positive value. The
                constructor normalizes them to sum to 1.
            rounding_mode : RoundingMode, default=floor
                Rounding mode used when converting expected counts to integers.

            Notes
            -----
            The model uses number fractions and a total volume fraction as its
            sole specification mechanism. Alternative specifications should use
            separate constructors. Returned arrays are NumPy arrays; quantities
            use SI units (meter, meter**3, 1/meter**3).
            )doc")
        .def(py::init([](py::handle size, py::handle radii, py::handle volume_fraction, py::handle number_fractions,
                         PYDomain::RoundingMode rounding_mode) {
                 // Converted strictly in parameter order: the first failing
                 // conversion is the error the caller sees.
                 const double size_in_meters = units::quantity_to_meters(size, "size");
                 // Radii are only converted here; emptiness, positivity and finiteness are checked
                 // by PYDomain's constructor.
                 std::vector<double> radii_in_meters = units::quantity_array_to_meters(radii);
                 // Python's float() accepts ints and any object with __float__. A NaN or a value
                 // outside (0, 1] is refused later by PYDomain.
                 const double volume_fraction_value =
                     py::float_(py::reinterpret_borrow<py::object>(volume_fraction)).cast<double>();
                 // PYDomain then checks length, finiteness and non-negativity and divides by the
                 // sum, so [1, 3] becomes [0.25, 0.75].
                 std::vector<double> fractions = units::number_fractions_to_vector(number_fractions);
                 // PYDomain's constructor throws std::invalid_argument on bad input, which
                 // pybind11 turns into ValueError. Size is checked before volume_fraction, radii
                 // and fractions, with rounding_mode last.
                 return PYDomain(size_in_meters, std::move(radii_in_meters), volume_fraction_value,
                                 std::move(fractions), rounding_mode);
             }),
             py::arg("size"), py::arg("radii"), py::arg("volume_fraction"), py::arg("number_fractions"),
             py::arg("rounding_mode") = PYDomain::RoundingMode::floor, R"doc(
                Create a polydisperse cubic domain.

                All unit conversion is performed by the wrapper:
                - `size` and `radii` must be Pint quantities convertible to meters.
                - `volume_fraction` and `number_fractions` are dimensionless.

                Returns
                -------
                PYDomain
                    A configured domain instance.
            )doc")
        .def_property_readonly(
            "size", [](const PYDomain& domain) { return units::attach_unit(domain.size(), "meter"); }, R"doc(
                PYDomain side length.

                Returns
                -------
                pint.Quantity
                    The cubic side length as a Pint quantity in meters.
            )doc")
        .def_property_readonly(
            "radii", [](const PYDomain& domain) { return units::attach_unit(domain.radii(), "meter"); }, R"doc(
                Particle radii bins.

                Returns
                -------
                pint.Quantity[ndarray]
                    One dimensional Pint quantity array of radii in meters.
            )doc")
        .def_property_readonly(
            "volume_fraction", [](const PYDomain& domain) { return domain.volume_fraction(); }, R"doc(
                Total occupied volume fraction.

                Returns
                -------
                float
                    Dimensionless occupied volume fraction used to infer total particle volume.
            )doc")
        .def_property_readonly(
            "number_fractions",
            [](const PYDomain& domain) { return units::vector_to_numpy(domain.number_fractions()); },
            R"doc(
                Per bin number fractions.

                Returns
                -------
                numpy.ndarray
                    One dimensional array of number fractions (dimensionless). Always normalized to sum to 1.
            )doc")
        .def_property_readonly(
            "volume", [](const PYDomain& domain) { return units::attach_unit(domain.get_volume(), "meter**3"); },
            R"doc(
                PYDomain volume.

                Returns
                -------
                pint.Quantity
                    Total cubic volume in meter**3.
            )doc")
        .def_property_readonly(
            "particle_volumes",
            [](const PYDomain& domain) { return units::attach_unit(domain.get_particle_volumes(), "meter**3"); },
            R"doc(
                Per bin particle volumes.

                Returns
                -------
                pint.Quantity[ndarray]
                    One dimensional array of per particle volumes in meter**3 computed as (4/3)π r^3.
            )doc")
        .def_property_readonly(
            "total_particle_volume",
            [](const PYDomain& domain) { return units::attach_unit(domain.get_total_particle_volume(), "meter**3"); },
            R"doc(
                Total occupied particle volume.

                Returns
                -------
                pint.Quantity
                    Total occupied volume in meter**3 computed as volume_fraction * volume.
            )doc")
        .def_property_readonly(
            "mean_particle_volume_number_weighted",
            [](const PYDomain& domain) {
                // Sum of fraction times (4/3)πr³ per bin, one fma per term. Radii 1 and 2 with
                // fractions 0.5 each give about 0.5·4.19 + 0.5·33.51 ≈ 18.85.
                return units::attach_unit(domain.get_mean_particle_volume_number_weighted(), "meter**3");
            },
            R"doc(
                Number weighted mean particle volume.

                Returns
                -------
                pint.Quantity
                    Mean per particle volume in meter**3 computed using number_fractions as weights.
            )doc")
        .def_property_readonly(
            "number_of_particles_total", [](const PYDomain& domain) { return domain.get_number_of_particles_total(); },
            R"doc(
                Total inferred particle count.

                This is computed from:
                - total_particle_volume = volume_fraction * volume
                - mean_particle_volume_number_weighted
                and then rounded according to rounding_mode.

                Returns
                -------
                int
                    Total integer particle count.
            )doc")
        .def_property_readonly(
            "number_of_particles_per_radius",
            [](const PYDomain& domain) { return counts_to_numpy(domain.get_number_of_particles_per_radius()); },
            R"doc(
                Per bin integer particle counts.

                Returns
                -------
                numpy.ndarray
                    One dimensional integer array of particle counts per radius bin.
            )doc")
        .def_property_readonly(
            "particle_densities_per_radius",
            [](const PYDomain& domain) {
                // Densities are per-bin counts over the box volume. Each count is the total times
                // its fraction, rounded by the mode, then corrected one particle at a time by
                // largest (or smallest) remainder until the counts sum to the total, with ties in
                // bin order. For example, total 10 with fractions 0.25 and 0.75 floors to 2 and 7,
                // and the tied remainders give bin 0 the missing particle: [3, 7].
                return units::attach_unit(domain.get_particle_densities_per_radius(), "meter**3", true);
            },
            R"doc(
                Per bin number densities.

                Returns
                -------
                pint.Quantity[ndarray]
                    One dimensional array of number densities in 1/meter**3.
            )doc")
        .def_property_readonly(
            "particle_density_total",
            [](const PYDomain& domain) {
                // Total count over the box volume. The total is volume_fraction times volume
                // divided by the mean particle volume, rounded by the mode and clamped at zero:
                // volume 1000, fraction 0.3 and mean 30 give 10 particles and density 0.01.
                return units::attach_unit(domain.get_particle_density_total(), "meter**3", true);
            },
            R"doc(
                Total number density over all bins.

                Returns
                -------
                pint.Quantity
                    Total number density in 1/meter**3.
            )doc")
        .def_property_readonly(
            "volume_fraction_per_radius",
            [](const PYDomain& domain) { return units::vector_to_numpy(domain.get_volume_fraction_per_radius()); },
            R"doc(
                Per bin occupied volume fractions.

                Returns
                -------
                numpy.ndarray
                    One dimensional array of per bin volume fractions (dimensionless).
            )doc")
        .def(
            "sample_radii",
            [](const PYDomain& domain, std::int64_t number_of_samples, py::handle seed) {
                // number_of_samples must be positive, or sample_radii raises invalid_argument.
                const std::uint64_t seed_value = seed_from_python(seed);
                // Draws by inverse CDF: u from uniform_unit_interval is located with lower_bound
                // in the cumulative fractions, whose last entry is forced to 1. Fractions 0.25 and
                // 0.75 give 0.25 and 1.0, so u = 0.3 picks bin 1. A single bin returns its radius
                // repeated without drawing.
                return units::attach_unit(domain.sample_radii(number_of_samples, seed_value), "meter");
            },
            py::arg("number_of_samples"), py::arg("seed") = py::none(), R"doc(
                Sample particle radii according to number_fractions.

                Parameters
                ----------
                number_of_samples : int
                    Number of radii draws.
                seed : Optional[int]
                    RNG seed. If None, a non deterministic seed is used.

                Returns
                -------
                pint.Quantity[ndarray]
                    One dimensional Pint quantity array of sampled radii in meters.
            )doc")
        .def(
            "print_bins", [](const PYDomain& domain, int precision) { domain.print_bins(precision); },
            py::arg("precision") = 6, R"doc(
                Print a per bin table describing the polydisperse population.

                The table is printed in base units and includes:
                - radius (m)
                - per particle volume (m^3)
                - number fraction (dimensionless)
                - volume fraction (dimensionless)
                - particle count (integer)
                - number density (1/m^3)

                Parameters
                ----------
                precision : int, default=6
                    Significant digits used for numeric formatting.

                Returns
                -------
                None
            )doc")
        .def(
            "bins_table", [](const PYDomain& domain, int precision) { return domain.bins_table(precision); },
            py::arg("precision") = 6, R"doc(
                Return the per bin table as a string.

                Parameters
                ----------
                precision : int, default=6
                    Significant digits used for numeric formatting.

                Returns
                -------
                str
                    Formatted table in base units.
            )doc")
        .def("__repr__", [](const PYDomain& domain) {
            // species is the number of radius bins; size is formatted by format_general with
            // precision 6.
            return "<PercusYevickDomain size=" + format_general(domain.size(), 6) +
                   " m, species=" + std::to_string(domain.radii().size()) + ">";
        });
}

}  // namespace morvane
