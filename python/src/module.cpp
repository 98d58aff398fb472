// fwdesc._fwdesc: the Python binding. A Description keeps what the library
// returned (status, kind, the 516-byte record, the reason of a failure)
// and builds each field only when it is asked for, so a call costs little
// more than the library's own.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "fwdesc.h"
#include "library_calls.h"
#include "tool/escape_text.h"

namespace py = pybind11;

namespace fwdesc::python {

namespace {

struct description {
    std::string path; // the path's bytes
    fileDescription result;
};

// str, bytes or os.PathLike to the path's bytes, as os.fsencode gives them.
std::string pathBytes(py::handle path)
{
    py::object fsPath = py::reinterpret_steal<py::object>(PyOS_FSPath(path.ptr()));
    if (!fsPath)
        throw py::error_already_set();
    py::object encoded = fsPath;
    if (PyUnicode_Check(fsPath.ptr())) {
        encoded = py::reinterpret_steal<py::object>(PyUnicode_EncodeFSDefault(fsPath.ptr()));
        if (!encoded)
            throw py::error_already_set();
    }
    char* data = nullptr;
    Py_ssize_t length = 0;
    if (PyBytes_AsStringAndSize(encoded.ptr(), &data, &length) != 0)
        throw py::error_already_set();
    std::string bytes(data, static_cast<std::size_t>(length));
    if (bytes.find('\0') != std::string::npos)
        throw py::value_error("embedded null byte in path");
    return bytes;
}

// A record text field, escaped as the tool shows it.
template <std::size_t N>
py::str fieldText(const char (&field)[N])
{
    return py::str(tool::fieldText(field));
}

py::str hex32(std::uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(value));
    return py::str(text);
}

py::tuple verdictNames(int status)
{
    if (status == fwStatusFailed)
        return py::make_tuple("cannot be read");
    if (status == fwStatusOk)
        return py::make_tuple("ok");
    py::list names;
    if (status & fwStatusBadFormat)
        names.append("bad format");
    if (status & fwStatusBadProduct)
        names.append("wrong product");
    if (status & fwStatusCorrupt)
        names.append("corrupt");
    return py::tuple(names);
}

// A fixed-header image's code is four bytes of the file, in file order;
// the others are numbers, read most significant byte first.
py::object productCodeText(const description& d)
{
    char letters[4];
    const std::uint32_t code = d.result.record.productCode;
    if (d.result.kind == fileKind::fixedHeader) {
        std::memcpy(letters, &d.result.record.productCode, sizeof letters);
    } else {
        for (int i = 0; i < 4; ++i)
            letters[i] = static_cast<char>((code >> (24 - 8 * i)) & 0xFF);
    }
    for (char c : letters)
        if (c < 0x20 || c > 0x7E)
            return py::none();
    return py::str(letters, sizeof letters);
}

// Sectioned images keep the first section's version word there.
py::str versionShortText(const description& d)
{
    if (d.result.kind == fileKind::sectioned) {
        std::uint32_t word;
        std::memcpy(&word, d.result.record.versionShort, sizeof word);
        return hex32(word);
    }
    return fieldText(d.result.record.versionShort);
}

py::str pathText(const std::string& path)
{
    return py::reinterpret_steal<py::str>(
        PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size())));
}

py::object errorText(const description& d)
{
    if (d.result.error.empty())
        return py::none();
    return py::str(d.result.error);
}

py::bytes recordBytes(const description& d)
{
    return py::bytes(reinterpret_cast<const char*>(&d.result.record), sizeof d.result.record);
}

description describeOne(std::string path)
{
    description d;
    d.result = describePath(path);
    d.path = std::move(path);
    return d;
}

// As the tool's -j: 1 to 1024 threads, by default one per core; never
// more than there are files.
constexpr Py_ssize_t maxJobs = 1024;

unsigned threadCount(const py::object& jobs, std::size_t files)
{
    Py_ssize_t wanted = 0;
    if (jobs.is_none()) {
        wanted = static_cast<Py_ssize_t>(std::max(1u, std::thread::hardware_concurrency()));
    } else {
        if (PyBool_Check(jobs.ptr()) || !PyIndex_Check(jobs.ptr()))
            throw py::type_error("jobs must be an int or None");
        wanted = PyNumber_AsSsize_t(jobs.ptr(), nullptr);
        if (wanted == -1 && PyErr_Occurred())
            throw py::error_already_set();
        if (wanted < 1 || wanted > maxJobs)
            throw py::value_error("jobs must be from 1 to 1024");
    }
    return static_cast<unsigned>(std::min(std::min(wanted, maxJobs),
                                          static_cast<Py_ssize_t>(std::max<std::size_t>(files, 1))));
}

// Describes every path on `jobs` threads, each result in its path's place.
// Threads that cannot be started leave their share to the others, and to
// the calling thread.
void describeInParallel(std::vector<description>& out, unsigned jobs)
{
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t i; (i = next++) < out.size();)
            out[i].result = describePath(out[i].path);
    };
    std::vector<std::thread> threads;
    for (unsigned j = 1; j < jobs; ++j) {
        try {
            threads.emplace_back(work);
        } catch (const std::system_error&) {
            break;
        }
    }
    work();
    for (auto& thread : threads)
        thread.join();
}

py::list describeMany(const py::iterable& paths, const py::object& jobs)
{
    // A single path is a mistake here, not a list of one-letter paths.
    if (py::isinstance<py::str>(paths) || py::isinstance<py::bytes>(paths))
        throw py::type_error("describe_many takes an iterable of paths, not one path");
    std::vector<description> out;
    for (py::handle path : paths) {
        description d;
        d.path = pathBytes(path);
        out.push_back(std::move(d));
    }
    const unsigned threads = threadCount(jobs, out.size());
    {
        py::gil_scoped_release released;
        describeInParallel(out, threads);
    }
    py::list list(out.size());
    for (std::size_t i = 0; i < out.size(); ++i)
        list[i] = py::cast(std::move(out[i]));
    return list;
}

py::dict sectionDict(const sectionEntry& s)
{
    py::dict d;
    d["offset"] = s.offset;
    d["type"] = s.type;
    d["type_name"] = s.typeName;
    d["length"] = s.length;
    d["version"] = s.version;
    d["stored_checksum"] = s.storedChecksum;
    d["computed_checksum"] = s.computedChecksum ? py::object(py::int_(*s.computedChecksum)) : py::object(py::none());
    d["verdict"] = s.verdict;
    return d;
}

py::dict sections(const py::object& path)
{
    std::string bytes = pathBytes(path);
    fileChecks checks;
    {
        py::gil_scoped_release released;
        checks = checkPath(bytes);
    }
    py::dict out;
    if (checks.walked) {
        py::list list;
        for (const sectionEntry& s : checks.sections)
            list.append(sectionDict(s));
        out["sections"] = list;
        py::dict stop;
        stop["offset"] = checks.stopOffset;
        stop["reason"] = checks.stopReason;
        out["stop"] = stop;
    }
    if (checks.wordSum)
        out["word_sum"] = *checks.wordSum;
    return out;
}

py::tuple state(const description& d)
{
    return py::make_tuple(py::bytes(d.path), d.result.status, static_cast<int>(d.result.kind),
                          recordBytes(d), d.result.error);
}

description fromState(const py::tuple& t)
{
    if (t.size() != 5)
        throw std::runtime_error("not a pickled Description");
    description d;
    d.path = py::cast<std::string>(t[0]);
    d.result.status = py::cast<int>(t[1]);
    const int kind = py::cast<int>(t[2]);
    if (kind < 0 || kind > static_cast<int>(fileKind::fixedHeader))
        throw std::runtime_error("not a pickled Description");
    d.result.kind = static_cast<fileKind>(kind);
    const std::string record = py::cast<std::string>(t[3]);
    if (record.size() != sizeof d.result.record)
        throw std::runtime_error("not a pickled Description");
    std::memcpy(&d.result.record, record.data(), record.size());
    d.result.error = py::cast<std::string>(t[4]);
    return d;
}

bool sameDescription(const description& a, const description& b)
{
    return a.path == b.path && a.result.status == b.result.status &&
           a.result.kind == b.result.kind && a.result.error == b.result.error &&
           std::memcmp(&a.result.record, &b.result.record, sizeof a.result.record) == 0;
}

// For the benchmark: the library's own call on one path, timed in a loop
// without the interpreter. Seconds per call.
double libraryCallSeconds(const py::object& path, int repeats)
{
    std::string bytes = pathBytes(path);
    if (repeats < 1)
        throw py::value_error("repeats must be at least 1");
    py::gil_scoped_release released;
    fwHdr record;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < repeats; ++i)
        getFirmwareDescription(bytes.data(), &record);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    return elapsed.count() / repeats;
}

} // namespace

} // namespace fwdesc::python

PYBIND11_MODULE(_fwdesc, m)
{
    using namespace fwdesc::python;
    m.doc() = "The fwdesc library's binding; use the fwdesc package.";
    // The version is the library header's, the one the package and its
    // wheel carry too.
    m.attr("__version__") = FWDESC_VERSION_STRING;

    py::class_<description>(m, "Description",
        "What one file is, as the library judged it: the same fields and values as the\n"
        "fwdesc tool's JSON line for the file. Immutable; each field is built when read.")
        .def_property_readonly("path", [](const description& d) { return pathText(d.path); },
            "The path as given, as str (os.fsdecode of its bytes).")
        .def_property_readonly("status", [](const description& d) { return d.result.status; },
            "The library's status: -1 (failed), or an OR of 1, 2 and 8 (0 when ok).")
        .def_property_readonly("ok", [](const description& d) { return d.result.status == fwStatusOk; },
            "Recognised, for a supported product, intact.")
        .def_property_readonly("failed", [](const description& d) { return d.result.status == fwStatusFailed; },
            "The file could not be judged (see error).")
        .def_property_readonly("verdict", [](const description& d) { return verdictNames(d.result.status); },
            "('ok',); or some of 'bad format', 'wrong product', 'corrupt'; or ('cannot be read',).")
        .def_property_readonly("kind", [](const description& d) { return py::str(fileKindName(d.result.kind)); },
            "'named', 'sectioned', 'fixed-header', or 'none' when the first 64 bytes could not be read.")
        .def_property_readonly("image_type", [](const description& d) { return d.result.record.imageType; },
            "The record's imageType word.")
        .def_property_readonly("product_code", [](const description& d) { return d.result.record.productCode; },
            "The record's productCode word.")
        .def_property_readonly("product_code_text", &productCodeText,
            "The product code's four letters when all are printable, else None.")
        .def_property_readonly("image_checksum", [](const description& d) { return d.result.record.imageChecksum; },
            "The record's imageChecksum word.")
        .def_property_readonly("version_short", &versionShortText,
            "The short version text; for sectioned images the version word as '0xHHHHHHHH'.")
        .def_property_readonly("version_long", [](const description& d) { return fieldText(d.result.record.versionLong); },
            "The long version text, escaped like every text.")
        .def_property_readonly("vendor", [](const description& d) { return fieldText(d.result.record.vendor); },
            "The vendor text: printable ASCII as is, a backslash doubled, other bytes as \\xHH.")
        .def_property_readonly("product", [](const description& d) { return fieldText(d.result.record.product); },
            "The product text, escaped like every text.")
        .def_property_readonly("description", [](const description& d) { return fieldText(d.result.record.description); },
            "What the image is, escaped like every text.")
        .def_property_readonly("error", &errorText,
            "Why the file could not be described ('missing', 'too short', ...), else None.")
        .def_property_readonly("record", &recordBytes, "The 516-byte record the library filled.")
        .def("__eq__", [](const description& a, const py::object& b) -> py::object {
                if (!py::isinstance<description>(b))
                    return py::reinterpret_borrow<py::object>(Py_NotImplemented);
                return py::bool_(sameDescription(a, py::cast<const description&>(b)));
            }, py::is_operator())
        .def("__hash__", [](const description& d) {
                return py::hash(py::make_tuple(py::bytes(d.path), d.result.status, recordBytes(d)));
            })
        .def("__repr__", [](const description& d) {
                return py::str("Description(path={!r}, kind={!r}, verdict={!r})")
                    .format(pathText(d.path), fileKindName(d.result.kind), verdictNames(d.result.status));
            })
        .def(py::pickle(&state, &fromState));

    m.def("describe", [](const py::object& path) {
            std::string bytes = pathBytes(path);
            py::gil_scoped_release released;
            return describeOne(std::move(bytes));
        }, py::arg("path"),
        "Describes the file at `path` (str, bytes or os.PathLike). A file that cannot be\n"
        "opened or judged gives a Description with failed set and its error.");
    m.def("describe_many", &describeMany, py::arg("paths"), py::arg("jobs") = py::none(),
        "Describes every path on `jobs` threads (1 to 1024; default: the number of cores)\n"
        "with the interpreter released; the results keep the order of `paths`.");
    m.def("sections", &sections, py::arg("path"),
        "The checks behind the verdict, as `fwdesc --sections` shows them: for a sectioned\n"
        "image 'sections' (every section walked) and 'stop' (where and why the walk ended);\n"
        "for a fixed-header image 'word_sum'; an empty dict otherwise.");
    m.def("_library_call_seconds", &libraryCallSeconds, py::arg("path"), py::arg("repeats"),
        "Benchmark aid: seconds per getFirmwareDescription call on `path`, timed in C++.");
}
