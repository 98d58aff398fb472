// fwdesc._fwdesc: the Python binding. A Description keeps what the
// describing layer found (status, kind, the 516-byte record, the reason of
// a failure, the size, the SHA-256 when asked) and builds each field only
// when it is asked for, so
// a call costs little more than the library's own. Every fact, the JSON
// line, the CSV row and the summary come from the layer (describing/),
// as the tool's do.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "binding.h"
#include "describing/facts.h"
#include "describing/inspect_file.h"
#include "describing/json_line.h"
#include "describing/ordered_describer.h"
#include "describing/sha256.h"
#include "describing/tree_walk.h"
#include "describing/summary.h"
#include "fwdesc.h"

namespace py = pybind11;

namespace fwdesc::python {

using describing::fileReport;

using description = fileReport;
using json = nlohmann::ordered_json;

// Accepts str, bytes or an os.PathLike and gives the bytes that the system calls take. It uses the
// Python C API throughout, so the caller must hold the interpreter lock; callers here convert
// their paths before they release it.
std::string pathBytes(py::handle path)
{
    // PyOS_FSPath returns a new reference, hence the steal, or null with a Python exception
    // already set, which error_already_set then carries on.
    py::object fsPath = py::reinterpret_steal<py::object>(PyOS_FSPath(path.ptr()));
    if (!fsPath)
        throw py::error_already_set();
    py::object encoded = fsPath;
    // A str is encoded with the file system encoding and its error handler, the reverse of what
    // pathText does, so a name that Python decoded from odd bytes gets the same bytes back. Bytes
    // are used as they are.
    if (PyUnicode_Check(fsPath.ptr())) {
        encoded = py::reinterpret_steal<py::object>(PyUnicode_EncodeFSDefault(fsPath.ptr()));
        if (!encoded)
            throw py::error_already_set();
    }
    char* data = nullptr;
    Py_ssize_t length = 0;
    // `data` points into the bytes object held by `encoded`, so the contents are copied into a
    // std::string while that object is still alive.
    if (PyBytes_AsStringAndSize(encoded.ptr(), &data, &length) != 0)
        throw py::error_already_set();
    std::string bytes(data, static_cast<std::size_t>(length));
    // PyBytes_AsStringAndSize does not refuse a null byte when it is given a length pointer. Used
    // as a C string, "a\0b" would end at the null and name the file "a" instead.
    if (bytes.find('\0') != std::string::npos)
        throw py::value_error("embedded null byte in path");
    return bytes;
}

py::str pathText(const std::string& path)
{
    return py::reinterpret_steal<py::str>(
        PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size())));
}

// Used by describeOne and describeInParallel, so one file and many are hashed by the same choice.
// What is stored is the function makeSha256 itself, not a digest it has made.
describing::inspectOptions inspectOptionsFor(bool sha256)
{
    describing::inspectOptions options;
    if (sha256)
        options.sha256 = describing::makeSha256;
    return options;
}

// A maximum of threads, as the tool's -j has.
constexpr Py_ssize_t maxJobs = 1024;

// Gives a count from 1 to maxJobs that never exceeds the number of files, except that no files
// still give 1. For example, jobs=8 with 3 files gives 3, and jobs=8 with 0 files gives 1.
unsigned threadCount(const py::object& jobs, std::size_t files)
{
    Py_ssize_t wanted = 0;
    if (jobs.is_none()) {
        // hardware_concurrency may return 0 when the number is not known, so 1 is the least. A
        // machine with more than 1024 cores is not refused here; the minimum at the end brings it
        // down to maxJobs.
        wanted = static_cast<Py_ssize_t>(std::max(1u, std::thread::hardware_concurrency()));
    } else {
        // bool is a subclass of int in Python, so True would otherwise pass as one thread.
        // PyIndex_Check admits any object with __index__, not just int, and keeps out floats.
        if (PyBool_Check(jobs.ptr()) || !PyIndex_Check(jobs.ptr()))
            throw py::type_error("jobs must be an int or None");
        // With a null exception argument a huge integer is clipped instead of raising
        // OverflowError, so 10**30 arrives as the largest Py_ssize_t and fails the range test
        // below with the ValueError.
        wanted = PyNumber_AsSsize_t(jobs.ptr(), nullptr);
        // -1 is both a possible value and the sign of an error, so PyErr_Occurred decides. A
        // genuine -1 goes on to the range test.
        if (wanted == -1 && PyErr_Occurred())
            throw py::error_already_set();
        if (wanted < 1 || wanted > maxJobs)
            throw py::value_error("jobs must be from 1 to 1024");
    }
    return static_cast<unsigned>(std::min(std::min(wanted, maxJobs),
                                          static_cast<Py_ssize_t>(std::max<std::size_t>(files, 1))));
}

// Converts recursively, and has to be called with the interpreter held. It is also what the
// difference binding uses for the values of a side. Types outside the list, bytes among them, end
// in the type_error at the bottom.
json fromPython(py::handle value)
{
    if (value.is_none())
        return nullptr;
    // bool must be tested before int: PyLong_Check is true for True and False as well, and they
    // would turn into the numbers 1 and 0.
    if (PyBool_Check(value.ptr()))
        return value.cast<bool>();
    if (PyLong_Check(value.ptr())) {
        // Integers from 0 up are stored unsigned, so values from 2^63 to 2^64 - 1 fit; negative
        // ones are stored signed. 5 becomes an unsigned JSON number and -5 a signed one. An
        // integer too large for its type fails the cast.
        if (value.cast<py::int_>() >= py::int_(0))
            return value.cast<std::uint64_t>();
        return value.cast<std::int64_t>();
    }
    if (PyFloat_Check(value.ptr()))
        return value.cast<double>();
    if (py::isinstance<py::str>(value))
        return value.cast<std::string>();
    if (py::isinstance<py::dict>(value)) {
        json out = json::object();
        // JSON keys are strings, so each key goes through str(). Keys with the same text fall
        // together and the later one wins: {1: "a", "1": "b"} becomes {"1": "b"}.
        for (const auto& item : value.cast<py::dict>())
            out[py::str(item.first).cast<std::string>()] = fromPython(item.second);
        return out;
    }
    if (py::isinstance<py::list>(value) || py::isinstance<py::tuple>(value)) {
        json out = json::array();
        for (py::handle item : value)
            out.push_back(fromPython(item));
        return out;
    }
    throw py::type_error("a description line holds only None, bool, int, float, str, list, tuple and dict");
}

namespace {

// The names are cast to a Python sequence and then made a tuple, so that a caller cannot alter
// what the property returned.
py::tuple verdictNames(int status)
{
    return py::tuple(py::cast(describing::verdictNames(status)));
}

py::object productCodeText(const description& d)
{
    const std::string letters = describing::productCodeLetters(d);
    if (letters.empty())
        return py::none();
    return py::str(letters);
}

py::object errorText(const description& d)
{
    if (d.error.empty())
        return py::none();
    return py::str(d.error);
}

// Tests whether a size is present, not whether it is non-zero: an empty file gives 0, and None is
// kept for an unset size.
py::object sizeOf(const description& d)
{
    if (!d.size)
        return py::none();
    return py::int_(*d.size);
}

py::object textOrNone(const std::string& text)
{
    if (text.empty())
        return py::none();
    return py::str(text);
}

// Copies the record's memory as it stands, so its words are in the machine's own byte order.
// Pickling and hashing use the same bytes.
py::bytes recordBytes(const description& d)
{
    return py::bytes(reinterpret_cast<const char*>(&d.record), sizeof d.record);
}

// ---- JSON values and Python objects ---------------------------------------------

py::object toPython(const json& value)
{
    // The reverse of fromPython, except that a tuple comes back as a list. Objects keep their key
    // order, since ordered_json iterates in insertion order and a Python dict preserves it.
    switch (value.type()) {
    case json::value_t::object: {
        py::dict out;
        for (const auto& item : value.items())
            out[py::str(item.key())] = toPython(item.value());
        return std::move(out);
    }
    case json::value_t::array: {
        py::list out;
        for (const auto& item : value)
            out.append(toPython(item));
        return std::move(out);
    }
    case json::value_t::string: return py::str(value.get_ref<const std::string&>());
    case json::value_t::boolean: return py::bool_(value.get<bool>());
    // Unsigned and signed numbers are read by separate cases because an unsigned value above 2^63
    // - 1 would not survive being read as std::int64_t.
    case json::value_t::number_unsigned: return py::int_(value.get<std::uint64_t>());
    case json::value_t::number_integer: return py::int_(value.get<std::int64_t>());
    case json::value_t::number_float: return py::float_(value.get<double>());
    default: return py::none();
    }
}

// A description as a mapping under the line's keys (what to_dict gives,
// or a row of the census) back to the layer's object: the keys in the
// line's order, a key whose value is None left out as the line leaves it.
json lineFromMapping(const py::handle& mapping)
{
    if (!py::isinstance<py::dict>(mapping))
        throw py::type_error("a description line is a dict under the tool's JSON keys");
    const py::dict items = py::reinterpret_borrow<py::dict>(mapping);
    // The first pass only refuses unknown keys. The second goes by lineKeys and not by the dict,
    // which is what puts the result in the line's order whatever order the caller used.
    for (const auto& item : items) {
        const std::string key = py::str(item.first).cast<std::string>();
        if (std::find(describing::lineKeys.begin(), describing::lineKeys.end(), key) ==
            describing::lineKeys.end())
            throw py::value_error("not a key of a description line: " + key);
    }
    json out = json::object();
    for (const std::string& key : describing::lineKeys) {
        if (!items.contains(key))
            continue;
        const py::handle value = items[py::str(key)];
        // A None value is skipped, so a key with None and a key that is absent give the same line.
        if (!value.is_none())
            out[key] = fromPython(value);
    }
    return out;
}

// ---- describing -------------------------------------------------------------------

description describeOne(const std::string& path, bool sha256)
{
    // Touches no Python object, which lets `describe` call it with the interpreter released. Keep
    // it so.
    return describing::inspectFile(path, inspectOptionsFor(sha256));
}

// Describes every path on the describing layer's engine, on `jobs`
// threads, each result in its path's place. Python's signals are checked
// while the results come in, at least every 100 ms: on one (Ctrl-C), no
// more paths are taken, the threads are joined, and its exception
// (KeyboardInterrupt) is raised. Threads that cannot be started leave
// their share to the others.
void describeInParallel(std::vector<description>& out, unsigned jobs, bool sha256)
{
    // On entry each element of `out` holds just its path; on a normal return each has been
    // replaced by its full report. The caller must hold the interpreter lock, which is released
    // for the duration of the work.
    describing::describeSettings settings;
    settings.inspect = inspectOptionsFor(sha256);
    settings.jobs = jobs;
    settings.json = false;
    // describeEntries runs with the interpreter released, so the callback takes it back to run the
    // signal handlers. When a handler raises, the exception stays set in this thread's Python
    // state, and the catch below picks it up from there.
    settings.interrupted = [] {
        py::gil_scoped_acquire held;
        return PyErr_CheckSignals() != 0;
    };
    std::size_t taken = 0;
    // Hands out the paths by index and returns false once `taken` reaches the end. The entry is
    // reset first, so nothing from an earlier use of it is left beside the new path.
    const describing::entrySource paths = [&](describing::pathEntry* entry) {
        if (taken == out.size())
            return false;
        *entry = describing::pathEntry{};
        entry->path = out[taken++].path;
        return true;
    };
    // Counts the results separately from the paths taken. Storing by this index is right because
    // the engine delivers results in the order in which the source gave the paths; were they
    // delivered as they finish, reports would land in the wrong places.
    std::size_t visited = 0;
    // The release object lives inside the try block, so unwinding takes the interpreter lock back
    // before the catch body runs. error_already_set reads the pending Python exception and needs
    // that lock.
    try {
        py::gil_scoped_release released;
        describing::describeEntries(paths, settings,
                                    [&](const describing::describedFile& file) { out[visited++] = file.report; });
    } catch (const describing::describeInterrupted&) {
        throw py::error_already_set();
    }
}

// ---- the walk ------------------------------------------------------------------

// fwdesc.walk(): the tool's walk of `-r` as a Python iterator of
// (path bytes, error or None); with `directories`, of (path bytes, item,
// error or None), the directories entered and held among the files. The
// walk runs with the interpreter released; one caller at a time walks it.
class pathWalk {
public:
    // Only stores its arguments and sets the options; no path is started here. The first call of
    // next() does that.
    pathWalk(std::vector<std::string> paths, bool followSymlinks, bool directories,
             std::optional<std::vector<std::string>> above)
        : paths_(std::move(paths)), above_(std::move(above)), directories_(directories),
          walk_(walkOptionsFor(followSymlinks, directories))
    {
    }

    // The walk fills a plain C++ entry while the interpreter is released, and the Python objects
    // are made from it afterwards, when the lock is held again.
    py::tuple next()
    {
        describing::pathEntry entry;
        bool found = false;
        {
            // The interpreter is released before the mutex is taken, and by reverse destruction
            // the mutex is freed before the interpreter is taken back. A thread therefore never
            // waits for the interpreter while it holds the mutex. With the order swapped, this
            // method and a concurrent hold() or above() could block each other for good.
            py::gil_scoped_release released;
            std::lock_guard<std::mutex> lock(mutex_);
            found = nextEntry(&entry);
        }
        if (!found)
            throw py::stop_iteration();
        // The path stays bytes, so it can be passed back to walk or describe exactly as the walk
        // found it.
        py::object path = py::bytes(entry.path);
        py::object error = entry.error.empty() ? py::object(py::none()) : py::object(py::str(entry.error));
        if (!directories_)
            return py::make_tuple(path, error);
        return py::make_tuple(path, py::str(itemName(entry)), error);
    }

    void hold()
    {
        // Taken with the interpreter held, so it may wait for a next() running in another thread.
        // That wait ends, because next() frees the mutex before it asks for the interpreter.
        std::lock_guard<std::mutex> lock(mutex_);
        walk_.hold();
    }

    py::tuple above()
    {
        // The directories depend on where the walk stands, so for a directory yielded as 'held'
        // this has to be called before the next step of the iterator.
        std::lock_guard<std::mutex> lock(mutex_);
        return py::cast(walk_.directoriesAbove());
    }

private:
    // Static because it is called from the constructor's initialiser list, where the object is not
    // complete yet.
    static describing::walkOptions walkOptionsFor(bool followSymlinks, bool directories)
    {
        describing::walkOptions options;
        options.recursive = true;
        options.followSymlinks = followSymlinks;
        options.reportDirectories = directories;
        return options;
    }

    // "file" for what is described (or cannot be), "directory" for one
    // entered or one that could not be, "held" for one not entered.
    static const char* itemName(const describing::pathEntry& entry)
    {
        // Held is tested first: a held entry that is also listed as a directory would otherwise be
        // named 'directory'. The second test looks at `listed` too, which covers a directory whose
        // item is not walkItem::directory.
        if (entry.item == describing::walkItem::held)
            return "held";
        if (entry.item == describing::walkItem::directory || entry.listed == describing::listedType::directory)
            return "directory";
        return "file";
    }

    // Must be called with mutex_ held, since it moves both walk_ and next_. It needs no
    // interpreter lock and must not touch Python objects.
    bool nextEntry(describing::pathEntry* entry)
    {
        // Takes what the current walk still has, then starts the next path and tries again. On the
        // very first call walk_ has nothing started, so control falls through to the first path.
        // The loop, in place of a single retry, handles a started path that yields nothing.
        for (;;) {
            if (walk_.next(entry))
                return true;
            if (next_ == paths_.size())
                return false;
            // The test is whether `above` was given, not whether it has elements: an empty
            // sequence still starts the path as a held directory, while None starts it as an
            // ordinary one.
            if (above_)
                walk_.startHeld(paths_[next_++], *above_);
            else
                walk_.start(paths_[next_++]);
        }
    }

    // Guards walk_ and next_. The paths, identities and directories_ do not change after
    // construction, so next() may read directories_ without it. A mutex can be neither copied nor
    // moved, and so neither can this class; walkPaths returns it by unique_ptr.
    std::mutex mutex_;
    std::vector<std::string> paths_;
    std::optional<std::vector<std::string>> above_;
    bool directories_;
    // Index of the first path not started yet; when it equals paths_.size() and walk_ has run dry,
    // the iteration is over.
    std::size_t next_ = 0;
    describing::treeWalk walk_;
};

std::unique_ptr<pathWalk> walkPaths(const py::iterable& paths, bool followSymlinks, bool directories,
                                    const py::object& above)
{
    // str and bytes are iterables themselves, so without this test "ab" would be walked as the two
    // paths "a" and "b".
    if (py::isinstance<py::str>(paths) || py::isinstance<py::bytes>(paths))
        throw py::type_error("walk takes an iterable of paths, not one path");
    std::vector<std::string> bytes;
    // The whole iterable is read and converted before the walk exists. A bad path therefore raises
    // from walk() itself, not halfway through the iteration, and a later change to the caller's
    // list has no effect.
    for (py::handle path : paths)
        bytes.push_back(pathBytes(path));
    std::optional<std::vector<std::string>> identities;
    if (!above.is_none())
        identities = above.cast<std::vector<std::string>>();
    return std::make_unique<pathWalk>(std::move(bytes), followSymlinks, directories, std::move(identities));
}

py::list describeMany(const py::iterable& paths, const py::object& jobs, bool sha256)
{
    // A single path is a mistake here, not a list of one-letter paths.
    if (py::isinstance<py::str>(paths) || py::isinstance<py::bytes>(paths))
        throw py::type_error("describe_many takes an iterable of paths, not one path");
    // Only the path is filled in here, as describeInParallel expects. The conversion needs the
    // interpreter, so it is finished before any thread starts.
    std::vector<description> out;
    for (py::handle path : paths) {
        description d;
        d.path = pathBytes(path);
        out.push_back(std::move(d));
    }
    // Comes after the paths are collected because their number limits the threads. `jobs` is
    // checked even when there are no paths, so a wrong value raises all the same.
    const unsigned threads = threadCount(jobs, out.size());
    describeInParallel(out, threads, sha256);
    py::list list(out.size());
    // Each report is moved into its Python object, not copied, and `out` is not used again
    // afterwards.
    for (std::size_t i = 0; i < out.size(); ++i)
        list[i] = py::cast(std::move(out[i]));
    return list;
}

py::dict sectionDict(const sectionReport& s)
{
    py::dict d;
    d["offset"] = s.offset;
    d["type"] = s.type;
    d["type_name"] = describing::sectionTypeName(s.type);
    d["length"] = s.length;
    d["version"] = s.version;
    d["stored_checksum"] = s.storedChecksum;
    // None says that no checksum was computed, which must stay apart from a computed checksum of
    // 0.
    d["computed_checksum"] = s.checksumComputed ? py::object(py::int_(s.computedChecksum)) : py::object(py::none());
    d["verdict"] = describing::sectionVerdictText(s);
    return d;
}

py::dict sections(const py::object& path)
{
    // The path is converted while the interpreter is still held. The block below releases it just
    // for the reading, and the dict is built after the block has ended.
    const std::string bytes = pathBytes(path);
    fileReport checks;
    {
        py::gil_scoped_release released;
        checks = describing::inspectFile(bytes, describing::inspectOptions{true});
    }
    py::dict out;
    // The keys themselves carry information: 'sections' and 'stop' appear together when a walk
    // took place, even one that met no sections, in which case the list is empty.
    if (checks.walk) {
        py::list list;
        for (const sectionReport& s : checks.walk->sections)
            list.append(sectionDict(s));
        out["sections"] = list;
        py::dict stop;
        stop["offset"] = checks.walk->result.offset;
        stop["reason"] = describing::stopReasonText(checks.walk->result);
        out["stop"] = stop;
    }
    // Tests that a sum is present, so a word sum of 0 is still reported.
    if (checks.wordSum)
        out["word_sum"] = *checks.wordSum;
    if (!checks.wordSumRefused.empty())
        out["word_sum_refused"] = checks.wordSumRefused;
    return out;
}

// ---- pickling and comparing ---------------------------------------------------

py::tuple state(const description& d)
{
    // fromState reads these eight items by position, so the order, the count and the types have to
    // change in both functions together. The path is stored as bytes because it need not be valid
    // text.
    return py::make_tuple(py::bytes(d.path), d.status, static_cast<int>(d.kind), recordBytes(d), d.error,
                          sizeOf(d), d.sha256, d.sha256Error);
}

// Rebuilds a description from the tuple made by state(). The count, the kind's range and the
// record's length are checked here; an item of the wrong type fails in its cast.
description fromState(const py::tuple& t)
{
    if (t.size() != 8)
        throw std::runtime_error("not a pickled Description");
    description d;
    d.path = py::cast<std::string>(t[0]);
    d.status = py::cast<int>(t[1]);
    const int kind = py::cast<int>(t[2]);
    // An integer outside the range would become an imageKind that no switch expects, so -1 is
    // refused. fixedHeader serves as the upper bound: an enumerator placed after it would be
    // refused until this line is changed.
    if (kind < 0 || kind > static_cast<int>(imageKind::fixedHeader))
        throw std::runtime_error("not a pickled Description");
    d.kind = static_cast<imageKind>(kind);
    const std::string record = py::cast<std::string>(t[3]);
    // The length must match exactly before the memcpy below: a longer string would write past the
    // record, and a shorter one would leave part of it unset.
    if (record.size() != sizeof d.record)
        throw std::runtime_error("not a pickled Description");
    std::memcpy(&d.record, record.data(), record.size());
    d.error = py::cast<std::string>(t[4]);
    // state() writes None for an unset size, and leaving d.size alone restores that; a stored 0
    // comes back as 0.
    if (!t[5].is_none())
        d.size = py::cast<std::uint64_t>(t[5]);
    d.sha256 = py::cast<std::string>(t[6]);
    d.sha256Error = py::cast<std::string>(t[7]);
    return d;
}

// Compares the same eight facts that state() pickles, so a description equals its unpickled copy.
// The record is compared as raw bytes, which includes whatever follows the end of a text in its
// field. The walk and the word sum are not compared.
bool sameDescription(const description& a, const description& b)
{
    return a.path == b.path && a.status == b.status && a.kind == b.kind && a.error == b.error &&
           a.size == b.size && a.sha256 == b.sha256 && a.sha256Error == b.sha256Error &&
           std::memcmp(&a.record, &b.record, sizeof a.record) == 0;
}

// ---- the summary --------------------------------------------------------------

void addToSummary(describing::summary& counts, const py::handle& item)
{
    // A Description is counted directly from the report. Anything else has to be a dict under the
    // line's keys, and lineFromMapping raises TypeError or ValueError if it is not.
    if (py::isinstance<description>(item)) {
        counts.add(item.cast<const description&>());
        return;
    }
    try {
        counts.add(lineFromMapping(item));
    } catch (const std::invalid_argument& e) {
        throw py::value_error(e.what());
    }
}

void addAllToSummary(describing::summary& counts, const py::iterable& items)
{
    // Items are counted one at a time into the summary passed in. If one of them raises during
    // Summary.update, those before it stay counted.
    for (py::handle item : items)
        addToSummary(counts, item);
}

// Copies the counts into a new dict in the table's order, so a change the caller makes to it does
// not reach the summary.
py::dict tableDict(const describing::labelCounts& table)
{
    py::dict out;
    for (const auto& [label, count] : table)
        out[py::str(label)] = count;
    return out;
}

// Used by both from_dict and unpickling, so the two accept the same data and report a bad value as
// the same ValueError.
describing::summary summaryFromDict(const py::handle& data)
{
    try {
        return describing::summary::fromJson(fromPython(data));
    } catch (const std::invalid_argument& e) {
        throw py::value_error(e.what());
    }
}

// For the benchmark: the library's own call on one path, timed in a loop
// without the interpreter. Seconds per call.
double libraryCallSeconds(const py::object& path, int repeats)
{
    std::string bytes = pathBytes(path);
    // Besides being meaningless, 0 repeats would make the final division a division by zero.
    if (repeats < 1)
        throw py::value_error("repeats must be at least 1");
    // Released after the path is converted and outside the timed part, so waiting for the
    // interpreter lock is not counted in the result.
    py::gil_scoped_release released;
    fwHdr record;
    // A steady clock does not jump when the system time is set. The result is a mean: 1000 repeats
    // taking 0.5 s give 0.0005.
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < repeats; ++i)
        getFirmwareDescription(bytes.data(), &record);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    return elapsed.count() / repeats;
}

} // namespace

} // namespace fwdesc::python

// Runs when Python imports the extension. The classes are registered ahead of the functions that
// return them, so that the generated signatures can show the Python names; an exception thrown in
// here makes the import fail.
PYBIND11_MODULE(_fwdesc, m)
{
    using namespace fwdesc::python;
    using fwdesc::describing::summary;
    namespace layer = fwdesc::describing;
    m.doc() = "The fwdesc library's binding; use the fwdesc package.";
    // The version is the library header's, the one the package and its
    // wheel carry too.
    m.attr("__version__") = FWDESC_VERSION_STRING;

    // No constructor is bound and the properties have no setters, so Python gets Descriptions from
    // describe, describe_many, unreadable or unpickling and cannot assign to their fields. The
    // hash below depends on that.
    py::class_<description>(m, "Description",
        "What one file is, as the library judged it: the same fields and values as the\n"
        "fwdesc tool's JSON line for the file. Immutable; each field is built when read.")
        .def_property_readonly("path", [](const description& d) { return pathText(d.path); },
            "The path as given, as str (os.fsdecode of its bytes).")
        .def_property_readonly("status", [](const description& d) { return d.status; },
            "The library's status: -1 (failed), or an OR of 1, 2 and 8 (0 when ok).")
        .def_property_readonly("ok", [](const description& d) { return d.status == fwStatusOk; },
            "Recognised, for a supported product, intact.")
        .def_property_readonly("failed", [](const description& d) { return d.status == fwStatusFailed; },
            "The file could not be judged (see error).")
        .def_property_readonly("verdict", [](const description& d) { return verdictNames(d.status); },
            "('ok',); or some of 'bad format', 'wrong product', 'corrupt'; or ('cannot be read',).")
        .def_property_readonly("kind", [](const description& d) { return py::str(layer::kindName(d.kind)); },
            "'named', 'sectioned', 'fixed-header', or 'none' when the kind could not be told.")
        .def_property_readonly("size", &sizeOf,
            "The file's size in bytes from the open file's status; None when it was not opened.")
        .def_property_readonly("image_type", [](const description& d) { return d.record.imageType; },
            "The record's imageType word.")
        .def_property_readonly("product_code", [](const description& d) { return d.record.productCode; },
            "The record's productCode word.")
        .def_property_readonly("product_code_text", &productCodeText,
            "The product code's four letters when all are printable, else None.")
        .def_property_readonly("image_checksum", [](const description& d) { return d.record.imageChecksum; },
            "The record's imageChecksum word.")
        .def_property_readonly("version_short", [](const description& d) { return py::str(layer::shortVersionText(d)); },
            "The short version text; for sectioned images the version word as '0xHHHHHHHH'.")
        .def_property_readonly("version_long", [](const description& d) { return py::str(layer::longVersionText(d)); },
            "The long version text, escaped like every text.")
        .def_property_readonly("vendor", [](const description& d) { return py::str(layer::fieldText(d.record.vendor)); },
            "The vendor text: printable ASCII as is, a backslash doubled, other bytes as \\xHH.")
        .def_property_readonly("product", [](const description& d) { return py::str(layer::fieldText(d.record.product)); },
            "The product text, escaped like every text.")
        .def_property_readonly("description", [](const description& d) { return py::str(layer::fieldText(d.record.description)); },
            "What the image is, escaped like every text.")
        .def_property_readonly("error", &errorText,
            "Why the file could not be described ('missing', 'too short', ...), else None.")
        .def_property_readonly("sha256", [](const description& d) { return textOrNone(d.sha256); },
            "With sha256=True: the SHA-256 of the file's bytes, lower-case hex (as sha256sum\n"
            "gives it); None when not asked, or when the file was not hashed (sha256_error).")
        .def_property_readonly("sha256_error", [](const description& d) { return textOrNone(d.sha256Error); },
            "With sha256=True, for an opened file that was not hashed: why ('over 2147483647\n"
            "bytes, not hashed', 'read error'); None otherwise.")
        .def_property_readonly("record", &recordBytes, "The 516-byte record the library filled.")
        .def("to_dict", [](const description& d) { return toPython(layer::jsonObject(d, false)); },
            "The tool's JSON object for the file (fwdesc --json; with sha256=True, the line of\n"
            "fwdesc --json --sha256), as a dict under its keys.")
        .def("json_line", [](const description& d) { return layer::jsonLine(d, false); },
            "The tool's JSON line for the file, without the line end.")
        .def("csv_row", [](const description& d) { return layer::csvRow(d); },
            "The file's CSV row under CSV_COLUMNS, ending with CRLF.")
        .def_static("unreadable", [](const py::object& path, const std::string& error) {
                // The path goes through pathBytes, so str, bytes and os.PathLike are all accepted,
                // as in describe.
                return layer::unreadableFile(pathBytes(path), error);
            }, py::arg("path"), py::arg("error"),
            "The Description of a path that cannot be described at all (a directory loop,\n"
            "a listing that failed): status -1, kind 'none', `error` as the reason.")
        .def("__eq__", [](const description& a, const py::object& b) -> py::object {
                // Returning NotImplemented, not False, lets Python ask the other operand and then
                // fall back on identity, so comparing with an unrelated object gives False without
                // an error.
                if (!py::isinstance<description>(b))
                    return py::reinterpret_borrow<py::object>(Py_NotImplemented);
                return py::bool_(sameDescription(a, py::cast<const description&>(b)));
            }, py::is_operator())
        .def("__hash__", [](const description& d) {
                // Hashes a subset of what sameDescription compares, so equal descriptions have
                // equal hashes; two that differ only in size or SHA-256 share a hash and are told
                // apart by __eq__. It has to be defined here because a class with __eq__ alone is
                // not hashable.
                return py::hash(py::make_tuple(py::bytes(d.path), d.status, recordBytes(d)));
            })
        .def("__repr__", [](const description& d) {
                return py::str("Description(path={!r}, kind={!r}, verdict={!r})")
                    .format(pathText(d.path), layer::kindName(d.kind), verdictNames(d.status));
            })
        .def(py::pickle(&state, &fromState));

    // Unlike a Description, a Summary changes through add, update and merge. It has __eq__ but no
    // __hash__, so it cannot be a dict key or a set member.
    py::class_<summary>(m, "Summary",
        "Counts over many described files, as the report and the census show them:\n"
        "by verdict (disjoint: 'ok', each combination of faults as one label such as\n"
        "'wrong product, corrupt', 'cannot be read'), by flag (each fault; a file with\n"
        "two counts under both), by kind, by product code ('0x4C4E4156 (VANL)') and by\n"
        "short version. Files that cannot be read are not counted under a product code\n"
        "or a version. Each table is a dict in its order.")
        .def(py::init([](const py::object& items) {
                // The summary is local until it is returned, so an item that raises leaves no
                // half-filled object behind. None, the default, gives an empty summary.
                summary counts;
                if (!items.is_none())
                    addAllToSummary(counts, items);
                return counts;
            }), py::arg("items") = py::none(),
            "A summary of `items` (Descriptions, or dicts under the tool's JSON keys).")
        .def("add", &addToSummary, py::arg("item"),
            "Counts one file: a Description, or a dict under the tool's JSON keys.")
        .def("update", &addAllToSummary, py::arg("items"), "Counts each of `items`.")
        .def("merge", [](summary& counts, const summary& other) { counts.merge(other); }, py::arg("other"),
            "Adds the counts of another summary (of other files) to these.")
        .def_property_readonly("files", &summary::files, "How many files were counted.")
        .def_property_readonly("unreadable", &summary::unreadable, "How many could not be described.")
        .def_property_readonly("verdict", [](const summary& s) { return tableDict(s.byVerdict()); },
            "Files by verdict label, disjoint: 'ok' first, 'cannot be read' last.")
        .def_property_readonly("flag", [](const summary& s) { return tableDict(s.byFlag()); },
            "Files by status bit: 'bad format', 'wrong product', 'corrupt'.")
        .def_property_readonly("kind", [](const summary& s) { return tableDict(s.byKind()); },
            "Files by kind: 'named', 'sectioned', 'fixed-header', 'none'.")
        .def_property_readonly("product_code", [](const summary& s) { return tableDict(s.byProductCode()); },
            "Described files by product code label, most first.")
        .def_property_readonly("version", [](const summary& s) { return tableDict(s.byVersion()); },
            "Described files by short version, most first.")
        .def("to_dict", [](const summary& s) { return toPython(s.toJson()); },
            "{'files': N, 'verdict': [[label, count], ...], 'flag': ..., 'kind': ...,\n"
            "'productCode': ..., 'version': ...}: the report's summary data.")
        .def_static("from_dict", &summaryFromDict, py::arg("data"), "The inverse of to_dict.")
        .def("__eq__", [](const summary& a, const py::object& b) -> py::object {
                if (!py::isinstance<summary>(b))
                    return py::reinterpret_borrow<py::object>(Py_NotImplemented);
                return py::bool_(a == py::cast<const summary&>(b));
            }, py::is_operator())
        .def("__repr__", [](const summary& s) {
                return py::str("Summary(files={}, verdict={!r})").format(s.files(), tableDict(s.byVerdict()));
            })
        .def(py::pickle([](const summary& s) { return toPython(s.toJson()); },
                        [](const py::object& data) { return summaryFromDict(data); }));

    // The path is converted before the release, and the report is turned into a Python object
    // after this function has returned and the lock is held again. Other Python threads can run
    // during the reading.
    m.def("describe", [](const py::object& path, bool sha256) {
            std::string bytes = pathBytes(path);
            py::gil_scoped_release released;
            return describeOne(bytes, sha256);
        }, py::arg("path"), py::kw_only(), py::arg("sha256") = false,
        "Describes the file at `path` (str, bytes or os.PathLike). A file that cannot be\n"
        "opened or judged gives a Description with failed set and its error. With\n"
        "sha256=True the same reading gives the file's SHA-256 too (fwdesc --sha256).");
    m.def("describe_many", &describeMany, py::arg("paths"), py::arg("jobs") = py::none(), py::kw_only(),
        py::arg("sha256") = false,
        "Describes every path on `jobs` threads (1 to 1024; default: the number of cores)\n"
        "with the interpreter released; the results keep the order of `paths`. Ctrl-C\n"
        "stops it within 100 ms and raises KeyboardInterrupt. sha256 as for describe.");
    // No constructor is bound; walk() makes these objects. __iter__ returns a reference to the
    // same object, which pybind11 resolves to the existing Python object, so iter(w) is w and no
    // second walk begins.
    py::class_<pathWalk>(m, "Walk", "The iterator fwdesc.walk() gives.")
        .def("__iter__", [](pathWalk& w) -> pathWalk& { return w; })
        .def("__next__", &pathWalk::next)
        .def("hold", &pathWalk::hold,
            "From now on, a directory met inside another is yielded as 'held' and not\n"
            "entered; walk it later with fwdesc.walk([path], above=...).")
        .def("above", &pathWalk::above,
            "The identities of the directories the walk is in (for a directory just\n"
            "yielded as 'held': those it is in), to pass as `above` when walking it.");
    // The unique_ptr that walkPaths returns hands ownership to the Python object, so the walk
    // lives as long as its iterator does.
    m.def("walk", &walkPaths, py::arg("paths"), py::arg("follow_symlinks") = false, py::kw_only(),
        py::arg("directories") = false, py::arg("above") = py::none(),
        "Walks `paths` as `fwdesc -r` does, yielding (path, error) for every file in\n"
        "the tool's order: each path itself, or what its directories hold, sorted by\n"
        "name's bytes, depth first. `path` is bytes; `error` is None, or why the walk\n"
        "could not go on there ('permission denied', 'directory loop', 'changed during\n"
        "the walk', ...). Links inside directories are skipped unless follow_symlinks.\n"
        "With directories=True it yields (path, item, error), item 'file', 'directory'\n"
        "(entered, before what it holds; or, with an error, not entered) or 'held'\n"
        "(after Walk.hold()). With `above` (Walk.above() of a held directory), each\n"
        "path is a held directory, entered as the walk enters what it finds.");
    m.def("sections", &sections, py::arg("path"),
        "The checks behind the verdict, as `fwdesc --sections` shows them: for a sectioned\n"
        "image 'sections' (every section walked) and 'stop' (where and why the walk ended);\n"
        "for a fixed-header image 'word_sum'; an empty dict otherwise.");
    // Equivalent to Summary(items), except that the argument is required and None is not accepted.
    m.def("summarize", [](const py::iterable& items) {
            summary counts;
            addAllToSummary(counts, items);
            return counts;
        }, py::arg("items"),
        "The Summary of `items`: Descriptions, or dicts under the tool's JSON keys.");
    // lineFromMapping checks and orders the keys first, so an unknown key raises ValueError here
    // and in csv_row alike.
    m.def("json_line", [](const py::object& line) { return layer::jsonLine(lineFromMapping(line)); },
        py::arg("line"),
        "A dict under the tool's JSON keys (Description.to_dict, or a census row) as the\n"
        "tool's JSON line, keys in the tool's order and a None value left out.");
    m.def("csv_row", [](const py::object& line) { return layer::csvRow(lineFromMapping(line)); },
        py::arg("line"), "The same dict as a CSV row under CSV_COLUMNS, ending with CRLF.");
    m.def("csv_header", &layer::csvHeader, "The CSV header row: CSV_COLUMNS, ending with CRLF.");
    // The std::string is made from the bytes object with its length, so null bytes inside a name
    // are kept and do not cut it short.
    m.def("_escape_bytes", [](const py::bytes& bytes) { return layer::escapeBytes(std::string(bytes)); },
          py::arg("bytes"), "Bytes as every front end shows a name: printable ASCII as it is, a backslash\n"
          "doubled, every other byte as \\xHH.");
    m.attr("CSV_COLUMNS") = py::tuple(py::cast(layer::csvColumns));
    // These two calls add their functions and classes to the same module object;
    // defineFileDifference is in file_difference_binding.cpp.
    defineCensusScan(m);
    defineFileDifference(m);
    m.def("_descriptor_budget", &layer::descriptorBudget,
        "The descriptors of the process's table that the walks, describe_many and the census\n"
        "scans of this process hold at once, together, at most: from RLIMIT_NOFILE when first\n"
        "asked for (the tool's -r holds the same bound).");
    m.def("_library_call_seconds", &libraryCallSeconds, py::arg("path"), py::arg("repeats"),
        "Benchmark aid: seconds per getFirmwareDescription call on `path`, timed in C++.");
}
