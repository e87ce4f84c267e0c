/*
 * Exposes MCDomain to Python as PackingDomain. The constructor turns one or three pint lengths
 * into metres, checks them and the resulting volume, and fills a shared MCDomain. The properties
 * hand the stored lengths and volume back with units attached, and periodic is read-only.
 */
#include "binding.hpp"

#include <cmath>
#include <string>
#include <vector>

#include "bind_packing.hpp"
#include "mc_domain.hpp"
#include "number_format.hpp"
#include "unit_bridge.hpp"

namespace morvane {

namespace {

// One pint length (a cube) or three (a quantity array or a sequence of
// scalar quantities), in metres.
std::vector<double> box_lengths_in_meters(py::handle lengths) {
    std::vector<double> meters;
    // A quantity or a plain Python number goes to the unit bridge directly; anything else is
    // treated as a sequence of scalar quantities.
    if (py::hasattr(lengths, "to") || PyFloat_Check(lengths.ptr()) || PyLong_Check(lengths.ptr())) {
        // A one-dimensional quantity array gives its elements. A quantity without a
        // one-dimensional shape, such as a scalar, is taken as one length repeated on all three
        // axes.
        if (py::hasattr(lengths, "shape") && py::len(lengths.attr("shape")) == 1) {
            meters = units::quantity_array_to_vector(lengths, "meter");
        } else {
            meters.assign(3, units::length_to_meters(lengths, "lengths"));
        }
    } else {
        meters = units::quantities_to_vector(lengths, "meter");
    }
    // Checked after conversion, so an array of two or four lengths fails here.
    if (meters.size() != 3) {
        throw py::value_error("lengths must be one length or three lengths.");
    }
    for (const double length : meters) {
        // The negated comparison also rejects NaN, and zero or negative lengths fail it too.
        if (!std::isfinite(length) || !(length > 0.0)) {
            throw py::value_error("Box lengths must be positive and finite.");
        }
    }
    return meters;
}

}  // namespace

void bind_domain(py::module_& module) {
    native_class<MCDomain, std::shared_ptr<MCDomain>>(module, "PackingDomain", R"doc(
Rectangular simulation box [0, Lx) x [0, Ly) x [0, Lz).

Parameters
----------
lengths : pint.Quantity
    One length (a cube) or three lengths (x, y, z), convertible to meters.
periodic : bool, default=True
    Periodic boundaries on all three axes; False gives hard walls on all six faces.
)doc")
        .def(py::init([](py::handle lengths, bool periodic) {
                 const std::vector<double> meters = box_lengths_in_meters(lengths);
                 auto domain = std::make_shared<MCDomain>();
                 domain->length_x = meters[0];
                 domain->length_y = meters[1];
                 domain->length_z = meters[2];
                 // Stored as (x * y) * z. With sides of 1e-120 m each, the product underflows to
                 // zero, which the check below refuses.
                 domain->volume = (meters[0] * meters[1]) * meters[2];
                 // Every packing fraction divides by the volume: a product that
                 // underflows to zero or overflows to infinity would make them all meaningless.
                 if (!std::isfinite(domain->volume) || !(domain->volume > 0.0)) {
                     throw py::value_error("Box volume must be positive and finite.");
                 }
                 domain->periodic = periodic;
                 return domain;
             }),
             py::arg("lengths"), py::arg("periodic") = true)
        .def_property_readonly(
            "lengths",
            [](const MCDomain& domain) {
                // Returns the three lengths as one quantity array in metres, in the order the
                // constructor read them.
                return units::attach_unit(std::vector<double>{domain.length_x, domain.length_y, domain.length_z},
                                          "meter");
            },
            "Box lengths (x, y, z) as a quantity in meters.")
        .def_property_readonly(
            "length_x", [](const MCDomain& domain) { return units::attach_unit(domain.length_x, "meter"); },
            "Box length along x.")
        .def_property_readonly(
            "length_y", [](const MCDomain& domain) { return units::attach_unit(domain.length_y, "meter"); },
            "Box length along y.")
        .def_property_readonly(
            "length_z", [](const MCDomain& domain) { return units::attach_unit(domain.length_z, "meter"); },
            "Box length along z.")
        .def_property_readonly(
            "volume", [](const MCDomain& domain) { return units::attach_unit(domain.volume, "meter**3"); },
            "Box volume in cubic meters.")
        .def_readonly("periodic", &MCDomain::periodic, "True for periodic boundaries, False for hard walls.")
        .def("__repr__", [](const MCDomain& domain) {
            // Each length is printed by format_general, and the unit is written once after the
            // tuple.
            return "<PackingDomain lengths=(" + format_general(domain.length_x) + ", " +
                   format_general(domain.length_y) + ", " + format_general(domain.length_z) +
                   ") m, periodic=" + (domain.periodic ? "True" : "False") + ">";
        });
}

}  // namespace morvane
