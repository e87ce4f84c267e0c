#pragma once

// Included first by every binding file: the pybind11 headers, the namespace
// alias and the holder conventions shared by all modules.
#include <pybind11/pybind11.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <memory>

namespace py = pybind11;

// Objects shared between Python, engines and results (domains, samplers,
// configurations, option records) are held by std::shared_ptr everywhere, so
// that every module registers or finds them with the same holder kind.
// std::invalid_argument reaches Python as ValueError and std::runtime_error
// as RuntimeError through pybind11's standard exception translation.
