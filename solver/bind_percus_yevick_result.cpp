/*
 * Exposes a finished Percus-Yevick result to Python as a read-only class. Each property copies one
 * stored vector into a new NumPy array. Per-species vectors come back flat, pair matrices as
 * n_species by n_species, and correlation functions as n_species by n_species by grid length;
 * distance-like quantities are wrapped as pint quantities in SI units.
 */
#include "binding.hpp"

#include <string>
#include <vector>

#include "bind_solver.hpp"
#include "percus_yevick_result.hpp"
#include "unit_bridge.hpp"

namespace morvane {

namespace {

using units::attach_unit;
using units::vector_to_numpy;

// Converts an unsigned count to the signed extent type NumPy shapes use.
py::ssize_t extent(std::uint64_t count) { return static_cast<py::ssize_t>(count); }

// Every read hands out a new array holding a copy, so callers can never
// modify the record through what they were given.
py::array_t<double> square_matrix(const PercusYevickResult& result, const std::vector<double>& values) {
    // The values are laid out row-major as n_species * n_species entries, matching the shape given
    // here.
    return vector_to_numpy(values, {extent(result.n_species), extent(result.n_species)});
}

// The last axis is the grid: n_wavenumber for the reciprocal-space Cpy and H, and n_r for the
// real-space h and g.
py::array_t<double> pair_blocks(const PercusYevickResult& result, const std::vector<double>& values,
                                std::uint64_t block) {
    return vector_to_numpy(values, {extent(result.n_species), extent(result.n_species), extent(block)});
}

}  // namespace

void bind_percus_yevick_result(py::module_& module) {
    // py::options applies only while this object lives, so signature suppression covers just the
    // definitions made in this function.
    py::options options;
    options.disable_function_signatures();

    // epsilons and A_i are returned as plain arrays without units, while the other vectors carry a
    // unit.
    native_class<PercusYevickResult>(module, "PercusYevickResult", R"doc(
Result of a multicomponent Percus-Yevick calculation.

Attributes
----------
radii : pint.Quantity, shape (n_species,)
    Particle radii in meters.
densities : pint.Quantity, shape (n_species,)
    Number densities in inverse cubic meters.
wavenumber : pint.Quantity, shape (n_wavenumber,)
    Wavenumber grid in inverse meters used for the inverse transform.
g, h, H : numpy.ndarray
    Real-space and reciprocal-space correlation functions.
)doc")
        .def_property_readonly("epsilons", [](const PercusYevickResult& r) { return vector_to_numpy(r.epsilons); })
        .def_property_readonly("radii", [](const PercusYevickResult& r) { return attach_unit(r.radii, "meter"); })
        .def_property_readonly("densities",
                               [](const PercusYevickResult& r) { return attach_unit(r.densities, "meter**3", true); })
        .def_property_readonly("wavenumber",
                               [](const PercusYevickResult& r) { return attach_unit(r.wavenumber, "meter", true); })
        .def_property_readonly("distances",
                               [](const PercusYevickResult& r) { return attach_unit(r.distances, "meter"); })
        .def_property_readonly(
            "R_ij", [](const PercusYevickResult& r) { return attach_unit(square_matrix(r, r.R_ij), "meter"); })
        .def_property_readonly(
            "S_ij", [](const PercusYevickResult& r) { return attach_unit(square_matrix(r, r.S_ij), "meter"); })
        .def_property_readonly("A_i", [](const PercusYevickResult& r) { return vector_to_numpy(r.A_i); })
        .def_property_readonly("B_i", [](const PercusYevickResult& r) { return attach_unit(r.B_i, "meter"); })
        .def_property_readonly(
            "D_ij", [](const PercusYevickResult& r) { return attach_unit(square_matrix(r, r.D_ij), "meter**2"); })
        .def_property_readonly("Cpy", [](const PercusYevickResult& r) { return pair_blocks(r, r.Cpy, r.n_wavenumber); })
        .def_property_readonly("H", [](const PercusYevickResult& r) { return pair_blocks(r, r.H, r.n_wavenumber); })
        .def_property_readonly("h", [](const PercusYevickResult& r) { return pair_blocks(r, r.h, r.n_r); })
        .def_property_readonly("g", [](const PercusYevickResult& r) { return pair_blocks(r, r.g, r.n_r); })
        .def("__repr__", [](const PercusYevickResult& r) {
            // Reports only the species count and wavenumber grid length, not the array contents.
            return "<PercusYevickResult species=" + std::to_string(r.n_species) +
                   ", wavenumber_points=" + std::to_string(r.n_wavenumber) + ">";
        });
}

}  // namespace morvane
