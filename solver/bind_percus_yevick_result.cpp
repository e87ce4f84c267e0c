#include <string>
#include <vector>

#include "bind_solver.hpp"
#include "binding.hpp"
#include "percus_yevick_result.hpp"
#include "unit_bridge.hpp"

namespace morvane {

namespace {

using units::attach_unit;
using units::vector_to_numpy;

py::ssize_t extent(std::uint64_t count) { return static_cast<py::ssize_t>(count); }

// Every read hands out a new array holding a copy, so callers can never
// modify the record through what they were given.
py::array_t<double> square_matrix(const PercusYevickResult& result, const std::vector<double>& values) {
    return vector_to_numpy(values, {extent(result.n_species), extent(result.n_species)});
}

py::array_t<double> pair_blocks(const PercusYevickResult& result, const std::vector<double>& values,
                                std::uint64_t block) {
    return vector_to_numpy(values, {extent(result.n_species), extent(result.n_species), extent(block)});
}

}  // namespace

void bind_percus_yevick_result(py::module_& module) {
    py::options options;
    options.disable_function_signatures();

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
            "S_ij", [](const PercusYevickResult& r) { return attach_unit(square_matrix(r, r.S_ij), "meter"); },
            "Radius differences R_j - R_i in meters, shape (n_species, n_species): a length, not a\nstructure factor "
            "(see Morvane.analytical.percus_yevick_structure_factor for S_ij(k)).")
        .def_property_readonly(
            "A_i", [](const PercusYevickResult& r) { return vector_to_numpy(r.A_i); },
            "Dimensionless coefficients A_i = (1 - e3 + 6 e2 R_i) / (1 - e3)**2 of the Percus-Yevick\nmixture "
            "solution, shape (n_species,).")
        .def_property_readonly(
            "B_i", [](const PercusYevickResult& r) { return attach_unit(r.B_i, "meter"); },
            "Coefficients B_i = -6 e2 R_i**2 / (1 - e3)**2 in meters, shape (n_species,).")
        .def_property_readonly(
            "D_ij", [](const PercusYevickResult& r) { return attach_unit(square_matrix(r, r.D_ij), "meter**2"); },
            "Coefficients D_ij = -A_i R_ij**2 / 2 - B_i R_ij in square meters, shape (n_species, n_species);\nnot "
            "symmetric in general.")
        .def_property_readonly(
            "Cpy", [](const PercusYevickResult& r) { return pair_blocks(r, r.Cpy, r.n_wavenumber); },
            "Density-weighted direct correlation functions C_ij(k) = sqrt(rho_i rho_j) c_ij(k) on the\nwavenumber "
            "grid, c_ij(k) the three-dimensional Fourier transform of the Percus-Yevick c_ij(r);\nshape (n_species, "
            "n_species, n_wavenumber).")
        .def_property_readonly(
            "H", [](const PercusYevickResult& r) { return pair_blocks(r, r.H, r.n_wavenumber); },
            "Density-weighted total correlation functions H_ij(k) = sqrt(rho_i rho_j) h_ij(k) on the wavenumber\ngrid, "
            "the solution of the Ornstein-Zernike relation H = C + C H; shape (n_species, n_species,\nn_wavenumber). "
            "The Ashcroft-Langreth partial structure factors are S_ij(k) = delta_ij + H_ij(k).")
        .def_property_readonly(
            "h", [](const PercusYevickResult& r) { return pair_blocks(r, r.h, r.n_r); },
            "Total correlation functions h_ij(r) = g_ij(r) - 1 at the distances, by the inverse radial\ntransform of "
            "H; shape (n_species, n_species, n_r).")
        .def_property_readonly("g", [](const PercusYevickResult& r) { return pair_blocks(r, r.g, r.n_r); })
        .def("__repr__", [](const PercusYevickResult& r) {
            return "<PercusYevickResult species=" + std::to_string(r.n_species) +
                   ", wavenumber_points=" + std::to_string(r.n_wavenumber) + ">";
        });
}

}  // namespace morvane
