// What the binding's files share: paths between Python and bytes, Python
// values as JSON, and the describing layer's options and thread count for
// a call.
#ifndef FWDESC_PYTHON_BINDING_H
#define FWDESC_PYTHON_BINDING_H

#include <pybind11/pybind11.h>

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

#include "describing/inspect_file.h"

namespace fwdesc::python {

namespace py = pybind11;

// str, bytes or os.PathLike to the path's bytes, as os.fsencode gives them.
std::string pathBytes(py::handle path);

// The path's bytes as str, as os.fsdecode gives it.
py::str pathText(const std::string& path);

// None, bool, int, float, str, list, tuple and dict as the JSON value they
// stand for (None as null); TypeError for anything else.
nlohmann::ordered_json fromPython(py::handle value);

// The layer's options for a call: with `sha256`, each file's digest from
// the tool's own implementation (describing/sha256.h).
describing::inspectOptions inspectOptionsFor(bool sha256);

// As the tool's -j: 1 to 1024 threads, by default one per core; never
// more than there are files.
unsigned threadCount(const py::object& jobs, std::size_t files);

// The census's part of the binding (census_scan.cpp).
void defineCensusScan(py::module_& m);

// The differences between two times of a file (file_difference_binding.cpp).
void defineFileDifference(py::module_& m);

} // namespace fwdesc::python

#endif
