// The describing layer's differences between two times of a file, for
// Python: each side a dict under the tool's JSON keys (and the file's
// status beside them), compared, counted and shown by the layer, so that
// the census's --diff says what the tool says.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>

#include "binding.h"
#include "describing/file_difference.h"

namespace fwdesc::python {

namespace {

namespace layer = describing;
using json = nlohmann::ordered_json;

// None, or a side's dict to the layer's facts: a key the facts do not
// have is refused (a misspelt key would be a fact left unknown), a None
// value is a key left out.
std::optional<layer::fileFacts> factsFromMapping(const py::handle& side)
{
    // None means there was no file at that time. It becomes nullopt, which is distinct from an
    // empty dict: that one is a file about which no fact is known.
    if (side.is_none())
        return std::nullopt;
    if (!py::isinstance<py::dict>(side))
        throw py::type_error("a side of a comparison is None or a dict under the tool's JSON keys");
    json object = json::object();
    for (const auto& item : py::reinterpret_borrow<py::dict>(side)) {
        // The key goes through str(), so a key that is not a string is looked up by its text: 1 is
        // searched for as "1" and refused unless a fact has that name.
        const std::string key = py::str(item.first).cast<std::string>();
        // This test comes before the None test below, so a misspelt key is refused even when its
        // value is None.
        if (std::find(layer::factKeys.begin(), layer::factKeys.end(), key) == layer::factKeys.end())
            throw py::value_error("not a key of a file's facts: " + key);
        if (!item.second.is_none())
            object[key] = fromPython(item.second);
    }
    // The layer's std::invalid_argument is turned into a ValueError with the same text, so a wrong
    // value and an unknown key reach Python as the same exception type.
    try {
        return layer::factsFromJson(object);
    } catch (const std::invalid_argument& e) {
        throw py::value_error(e.what());
    }
}

// Converts both sides and lets the layer compare them; an empty optional becomes None in Python.
// The type_error and value_error thrown by factsFromMapping are not std::invalid_argument, so they
// pass this catch unchanged. C++ does not fix the order in which the two arguments are evaluated,
// so with two bad sides either one's error may be raised.
std::optional<layer::fileDifference> compareSides(const py::object& before, const py::object& after)
{
    try {
        return layer::compareFiles(factsFromMapping(before), factsFromMapping(after));
    } catch (const std::invalid_argument& e) {
        throw py::value_error(e.what());
    }
}

// Shared by the `aspects` property and __repr__. The tuple is sized first and filled by index, so
// the names keep the order of d.aspects, and no aspects give an empty tuple.
py::tuple aspectNames(const layer::fileDifference& d)
{
    py::tuple names(d.aspects.size());
    for (std::size_t i = 0; i < d.aspects.size(); ++i)
        names[i] = py::str(layer::aspectName(d.aspects[i]));
    return names;
}

// Reads the iterable once, so a generator is used up by the call. Each item must be a
// FileDifference: the None that compare_files gives for equal sides fails the cast, so callers
// have to drop those first.
std::string countText(const py::iterable& differences)
{
    layer::differenceCounts counts;
    for (py::handle d : differences)
        counts.add(d.cast<const layer::fileDifference&>());
    return counts.text();
}

} // namespace

// Called from the module's initialisation. The class is registered before compare_files so that
// the generated signature can show its Python name. No constructor is bound, so FileDifference()
// raises TypeError in Python.
void defineFileDifference(py::module_& m)
{
    py::class_<layer::fileDifference>(m, "FileDifference",
        "How one file differs between two times: new, removed, or changed in some\n"
        "aspects ('verdict', 'kind', 'version', 'product', 'content', 'content (no\n"
        "digest)', 'metadata'). Made by compare_files.")
        .def_property_readonly("path", [](const layer::fileDifference& d) { return py::bytes(d.path()); },
            "The path's bytes.")
        .def_property_readonly("change", [](const layer::fileDifference& d) { return layer::changeName(d.change); },
            "'new', 'removed' or 'changed'.")
        .def_property_readonly("aspects", &aspectNames, "What changed, in its order; empty unless changed.")
        .def_property_readonly("differs", &layer::fileDifference::differs,
            "New, removed, or changed in more than its metadata.")
        .def("text", &layer::differenceText,
            "The difference as the one text line every front end shows (no line end), the\n"
            "path escaped as the tool writes it.")
        .def("json_line", &layer::differenceJsonLine,
            "The difference as one JSON line (no line end): path, pathBytes, change,\n"
            "aspects, differs, and the sides before and after under the tool's JSON keys.")
        .def("__repr__", [](const layer::fileDifference& d) {
                // The path is formatted as bytes, so a name that is not valid text in any encoding
                // can still be shown.
                return py::str("FileDifference(path={!r}, change={!r}, aspects={!r})")
                    .format(py::bytes(d.path()), layer::changeName(d.change), aspectNames(d));
            });
    m.def("compare_files", &compareSides, py::arg("before"), py::arg("after"),
        "How a file differs from `before` to `after`, each None (no file then) or a dict\n"
        "under the tool's JSON keys (path or pathBytes, status, kind, imageType,\n"
        "productCode, productCodeText, imageChecksum, versionShort, versionLong, vendor,\n"
        "product, description, error, size, sha256) and the file's status (mtimeNs,\n"
        "ctimeNs, device, inode); a None value is a fact not known. None when nothing\n"
        "differs. ValueError for another key, a wrong value, or sides of other paths.");
    m.def("difference_count_text", &countText, py::arg("differences"),
        "'N image(s) differ', with ', M with metadata changed only' when some of the\n"
        "FileDifferences changed in their metadata only.");
}

} // namespace fwdesc::python
