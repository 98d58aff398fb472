// The census's work on one task, in C++: the walk of a few units, each
// file looked up in what the database knew of its directory, the new and
// changed files described on the describing layer's engine, and for each
// row its summary counts, its line, and the state the database keeps of
// it. The interpreter is held only to read the database's rows and to
// hand back what was found; a task over thousands of small files so costs
// about what the tool's -r costs for them. fwdesc/census_walk.py drives it
// and writes what it found.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "binding.h"
#include "describing/facts.h"
#include "describing/json_line.h"
#include "describing/ordered_describer.h"
#include "describing/summary.h"
#include "describing/tree_walk.h"

namespace fwdesc::python {

namespace {

using describing::fileReport;

// ---- The state the database keeps of an image --------------------------------

// Its columns, in the order of a state: the file's path (bytes and text)
// and directory, its status, and every field of its JSON line.
const std::vector<std::string> stateColumns = {
    "path", "path_text", "parent", "size", "mtime_ns", "ctime_ns", "device", "inode",
    "status", "verdict", "kind", "image_type", "product_code", "product_code_text",
    "image_checksum", "version_short", "version_long", "vendor", "product", "description",
    "error", "described_size", "sha256"};

struct stateValue {
    enum class type : unsigned char { null, bytes, text, integer } kind = type::null;
    std::string text;
    std::int64_t number = 0;
};

stateValue bytesValue(std::string value) { return {stateValue::type::bytes, std::move(value), 0}; }
stateValue textValue(std::string value) { return {stateValue::type::text, std::move(value), 0}; }
stateValue integerValue(std::int64_t value) { return {stateValue::type::integer, {}, value}; }
stateValue textOrNull(std::string value)
{
    return value.empty() ? stateValue{} : textValue(std::move(value));
}

// Device and inode numbers are unsigned 64-bit; the databases keep signed.
std::int64_t signedNumber(std::uint64_t value)
{
    return static_cast<std::int64_t>(value);
}

// The state of a described file with a status: the facts as its JSON
// line gives them.
std::vector<stateValue> stateOf(const fileReport& r, const std::string& parent)
{
    const fileStatus& st = *r.stat;
    const fwHdr& rec = r.record;
    std::vector<stateValue> out;
    out.reserve(stateColumns.size());
    out.push_back(bytesValue(r.path));
    out.push_back(textValue(describing::jsonPath(r.path).text));
    out.push_back(bytesValue(parent));
    out.push_back(integerValue(static_cast<std::int64_t>(st.size)));
    out.push_back(integerValue(st.modifiedNs));
    out.push_back(integerValue(st.changedNs));
    out.push_back(integerValue(signedNumber(st.device)));
    out.push_back(integerValue(signedNumber(st.inode)));
    out.push_back(integerValue(r.status));
    out.push_back(textValue(describing::verdictLabel(r.status)));
    out.push_back(textValue(describing::kindName(r.kind)));
    out.push_back(integerValue(rec.imageType));
    out.push_back(integerValue(rec.productCode));
    out.push_back(textOrNull(describing::productCodeLetters(r)));
    out.push_back(integerValue(rec.imageChecksum));
    out.push_back(textValue(describing::shortVersionText(r)));
    out.push_back(textValue(describing::longVersionText(r)));
    out.push_back(textValue(describing::fieldText(rec.vendor)));
    out.push_back(textValue(describing::fieldText(rec.product)));
    out.push_back(textValue(describing::fieldText(rec.description)));
    out.push_back(textOrNull(r.error));
    out.push_back(r.size ? integerValue(static_cast<std::int64_t>(*r.size)) : stateValue{});
    out.push_back(textOrNull(r.sha256));
    return out;
}

py::tuple stateTuple(const std::vector<stateValue>& values)
{
    py::tuple out(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        const stateValue& v = values[i];
        switch (v.kind) {
        case stateValue::type::null: out[i] = py::none(); break;
        case stateValue::type::bytes: out[i] = py::bytes(v.text); break;
        case stateValue::type::text: out[i] = py::str(v.text); break;
        case stateValue::type::integer: out[i] = py::int_(v.number); break;
        }
    }
    return out;
}

// ---- COPY's text format ---------------------------------------------------------
// A row a line, its fields split by tabs; \N is NULL; a backslash, tab,
// newline and carriage return inside a text are escaped; bytes are bytea's
// hex form (\x...), its backslash escaped in turn.

bool isEscapedInCopy(char c) { return c == '\\' || c == '\t' || c == '\n' || c == '\r'; }

void appendCopyText(std::string& out, const char* data, std::size_t size)
{
    const char* const end = data + size;
    for (const char* at = data;;) {
        // The characters that need no escape, at once.
        const char* special = std::find_if(at, end, isEscapedInCopy);
        out.append(at, special);
        if (special == end)
            return;
        switch (*special) {
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        default: out += "\\r"; break;
        }
        at = special + 1;
    }
}

void appendCopyBytes(std::string& out, const char* data, std::size_t size)
{
    static const char digits[] = "0123456789abcdef";
    out += "\\\\x";
    std::size_t at = out.size();
    out.resize(at + 2 * size);
    for (std::size_t i = 0; i < size; ++i) {
        const auto b = static_cast<unsigned char>(data[i]);
        out[at++] = digits[b >> 4];
        out[at++] = digits[b & 0xF];
    }
}

void appendCopyNumber(std::string& out, std::int64_t value)
{
    char text[24];
    const std::to_chars_result end = std::to_chars(text, text + sizeof text, value);
    out.append(text, end.ptr);
}

void appendCopyField(std::string& out, const stateValue& v)
{
    switch (v.kind) {
    case stateValue::type::null: out += "\\N"; break;
    case stateValue::type::bytes: appendCopyBytes(out, v.text.data(), v.text.size()); break;
    case stateValue::type::text: appendCopyText(out, v.text.data(), v.text.size()); break;
    case stateValue::type::integer: appendCopyNumber(out, v.number); break;
    }
}

// One Python value of a row: None, bytes (or a memoryview of them), int
// or str.
void appendCopyValue(std::string& out, py::handle value)
{
    if (value.is_none()) {
        out += "\\N";
    } else if (PyBytes_Check(value.ptr())) {
        appendCopyBytes(out, PyBytes_AS_STRING(value.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(value.ptr())));
    } else if (PyMemoryView_Check(value.ptr())) {
        const py::bytes bytes(py::reinterpret_borrow<py::object>(value));
        const std::string data = bytes;
        appendCopyBytes(out, data.data(), data.size());
    } else if (PyLong_Check(value.ptr()) && !PyBool_Check(value.ptr())) {
        const long long number = PyLong_AsLongLong(value.ptr());
        if (number == -1 && PyErr_Occurred())
            throw py::error_already_set();
        appendCopyNumber(out, number);
    } else if (PyUnicode_Check(value.ptr())) {
        Py_ssize_t size = 0;
        const char* data = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
        if (data == nullptr)
            throw py::error_already_set();
        appendCopyText(out, data, static_cast<std::size_t>(size));
    } else {
        throw py::type_error("a COPY row holds only None, bytes, int and str");
    }
}

// Rows of Python values as COPY's text, a line each.
py::bytes copyText(const py::iterable& rows)
{
    std::string out;
    for (py::handle row : rows) {
        bool first = true;
        for (py::handle value : row) {
            if (!first)
                out += '\t';
            first = false;
            appendCopyValue(out, value);
        }
        out += '\n';
    }
    return py::bytes(out);
}

// ---- New rows on their way to the server ---------------------------------------

// The COPY text of new rows, handed from the thread that describes them to
// the one that sends them (COPY ... FROM STDIN reads it as a file), so
// that the server stores rows while the task still walks. Chunks are
// never held back: the describing thread never waits for the sender.
class copyStream {
public:
    void push(std::string chunk)
    {
        if (chunk.empty())
            return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            chunks_.push_back(std::move(chunk));
        }
        ready_.notify_one();
    }
    void close()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closed_ = true;
        }
        ready_.notify_all();
    }
    // The text pushed since the last call, waiting for some; empty once
    // closed and all given.
    std::string read()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [&] { return closed_ || !chunks_.empty(); });
        std::string out;
        for (std::string& chunk : chunks_)
            out += chunk;
        chunks_.clear();
        return out;
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::string> chunks_;
    bool closed_ = false;
};

// ---- Rows the server sends (COPY ... TO STDOUT) --------------------------------

// One field of COPY's text as it is sent: \N is NULL, a backslash
// sequence stands for the character it names.
bool isNullField(const char* begin, const char* end)
{
    return end - begin == 2 && begin[0] == '\\' && begin[1] == 'N';
}

std::string unescapeCopyField(const char* begin, const char* end)
{
    std::string out;
    out.reserve(static_cast<std::size_t>(end - begin));
    for (const char* at = begin; at < end; ++at) {
        if (*at != '\\' || at + 1 == end) {
            out += *at;
            continue;
        }
        switch (*++at) {
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'v': out += '\v'; break;
        default: out += *at; // the character itself, a backslash among them
        }
    }
    return out;
}

// bytea's hex form (\x...) to its bytes.
std::string byteaBytes(const std::string& text)
{
    std::string bytes;
    if (text.size() < 2 || text[0] != '\\' || text[1] != 'x' ||
        !describing::decodeHexBytes(text.substr(2), &bytes))
        throw std::invalid_argument("not bytea's hex form in COPY's text");
    return bytes;
}

py::object copyValue(char type, const char* begin, const char* end)
{
    if (isNullField(begin, end))
        return py::none();
    const std::string text = unescapeCopyField(begin, end);
    switch (type) {
    case 'b': return py::bytes(byteaBytes(text));
    case 't': return py::str(text);
    case 'i': {
        long long value = 0;
        const std::from_chars_result read = std::from_chars(text.data(), text.data() + text.size(), value);
        if (read.ec != std::errc() || read.ptr != text.data() + text.size())
            throw py::value_error("not an integer in COPY's text: " + text);
        return py::int_(value);
    }
    default: throw py::value_error("a column type is 'b' (bytes), 't' (text) or 'i' (integer)");
    }
}

std::string baseName(const std::string& path);
std::string parentOf(const std::string& path);

// The fields of one row of COPY's text, as they stand in it.
using fieldSpans = std::vector<std::pair<const char*, const char*>>;
void copyFields(const char* begin, const char* end, fieldSpans& fields);

// What the database knows of one directory's images, by name: each
// image's status fields (size, mtime, ctime, device, inode), whether a run
// saw it removed and whether it has a digest, and its row: the columns
// after the path, the status fields first and the SHA-256 last, as a
// tuple. Rows read with COPY stay text until a tuple is asked for (the
// few files described again): an unchanged file costs no Python object.
class knownImages {
public:
    struct image {
        std::int64_t status[5] = {};
        bool removed = false;
        bool hashed = false;
        mutable bool found = false; // by this task's walk, in the directory's listing
        std::size_t offset = 0, length = 0; // COPY's fields of the row in text_, until made a tuple
        mutable py::object row;             // the tuple, once made
    };

    explicit knownImages(std::string types = {}) : types_(std::move(types)) {}

    const image* find(const std::string& name) const
    {
        const auto found = images_.find(name);
        return found == images_.end() ? nullptr : &found->second;
    }
    const std::unordered_map<std::string, image>& all() const { return images_; }
    std::size_t size() const { return images_.size(); }

    // A row as a query gives it (the further columns of one image).
    void add(const std::string& name, const py::tuple& row);
    // A row as COPY's text (tab-separated fields, types_ their types).
    void addText(std::string name, const char* begin, const char* end);

    // The row's tuple, made from its text on first use.
    const py::object& row(const image& known) const;
    // The row's fields as COPY's text, still escaped (NULL as \\N); false
    // for a row given as a tuple.
    bool copiedFields(const image& known, fieldSpans& fields) const;
    // One of the row's fields as text (the first is 0; NULL as an empty
    // optional).
    std::optional<std::string> field(const image& known, std::size_t column) const;

private:
    std::string types_;
    std::string text_; // the rows read as COPY's text, one after another
    std::unordered_map<std::string, image> images_;
};

void knownImages::add(const std::string& name, const py::tuple& row)
{
    if (row.size() < 7)
        throw py::value_error("a known row holds its status fields, the removed run and more");
    image known;
    for (std::size_t i = 0; i < 5; ++i) {
        const long long value = PyLong_AsLongLong(row[i].ptr());
        if (value == -1 && PyErr_Occurred())
            throw py::error_already_set();
        known.status[i] = value;
    }
    known.removed = !row[5].is_none();
    known.hashed = !row[row.size() - 1].is_none();
    known.row = row;
    images_[name] = std::move(known);
}


void copyFields(const char* begin, const char* end, fieldSpans& fields)
{
    fields.clear();
    for (const char* at = begin;;) {
        const char* stop = std::find(at, end, '\t');
        fields.emplace_back(at, stop);
        if (stop == end)
            return;
        at = stop + 1;
    }
}


void knownImages::addText(std::string name, const char* begin, const char* end)
{
    if (static_cast<std::size_t>(std::count(begin, end, '\t')) + 1 != types_.size() || types_.size() < 7)
        throw std::invalid_argument("a COPY row without the columns asked for");
    image known;
    const char* at = begin;
    for (std::size_t i = 0; i < 5; ++i) {
        const char* stop = std::find(at, end, '\t');
        const std::from_chars_result read = std::from_chars(at, stop, known.status[i]);
        if (read.ec != std::errc() || read.ptr != stop)
            throw std::invalid_argument("a status field of a COPY row that is no integer");
        at = stop + 1;
    }
    known.removed = !isNullField(at, std::find(at, end, '\t'));
    const char* last = end;
    while (last != begin && last[-1] != '\t')
        --last;
    known.hashed = !isNullField(last, end);
    known.offset = text_.size();
    known.length = static_cast<std::size_t>(end - begin);
    text_.append(begin, end);
    images_[std::move(name)] = std::move(known);
}

const py::object& knownImages::row(const image& known) const
{
    if (!known.row) {
        const char* begin = text_.data() + known.offset;
        fieldSpans fields;
        copyFields(begin, begin + known.length, fields);
        py::tuple row(fields.size());
        for (std::size_t i = 0; i < fields.size(); ++i)
            row[i] = copyValue(types_[i], fields[i].first, fields[i].second);
        known.row = std::move(row);
    }
    return known.row;
}

bool knownImages::copiedFields(const image& known, fieldSpans& fields) const
{
    fields.clear();
    if (known.row)
        return false;
    const char* const begin = text_.data() + known.offset;
    copyFields(begin, begin + known.length, fields);
    return true;
}

std::optional<std::string> knownImages::field(const image& known, std::size_t column) const
{
    if (known.row) {
        const py::handle item = py::reinterpret_borrow<py::tuple>(known.row)[column];
        if (item.is_none())
            return std::nullopt;
        return PyUnicode_Check(item.ptr()) ? item.cast<std::string>() : py::str(item).cast<std::string>();
    }
    const char* at = text_.data() + known.offset;
    const char* const end = at + known.length;
    for (std::size_t i = 0; i < column; ++i) {
        at = std::find(at, end, '\t');
        if (at == end)
            throw py::value_error("no such column in a known row");
        ++at;
    }
    const char* stop = std::find(at, end, '\t');
    if (isNullField(at, stop))
        return std::nullopt;
    if (std::find(at, stop, '\\') == stop)
        return std::string(at, stop);
    return unescapeCopyField(at, stop);
}

// bytea's hex form, as COPY's text writes it (\\x..., its backslash
// escaped), to its bytes.
std::string copiedBytea(const char* begin, const char* end)
{
    std::string bytes;
    if (end - begin < 3 || begin[0] != '\\' || begin[1] != '\\' || begin[2] != 'x' ||
        !describing::decodeHexBytes(std::string(begin + 3, end), &bytes))
        return byteaBytes(unescapeCopyField(begin, end));
    return bytes;
}

// Rows of (name, more columns...) as COPY TO sends them for one
// directory, the further columns of `types`: the images the database
// knows there. A name is its path's bytes after the directory's, the
// slashes between them left out.
knownImages knownImagesFromCopy(const py::bytes& copy, const std::string& types)
{
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(copy.ptr(), &data, &size) != 0)
        throw py::error_already_set();
    const char* const last = data + size;
    knownImages images(types);
    std::string failure;
    {
        // Read with the interpreter released: the walk goes on meanwhile.
        py::gil_scoped_release released;
        try {
            for (const char* at = data; at < last;) {
                const char* end = std::find(at, last, '\n');
                const char* afterName = std::find(at, end, '\t');
                if (afterName == end)
                    throw std::invalid_argument("a COPY row without the columns asked for");
                std::string name = copiedBytea(at, afterName);
                name.erase(0, name.find_first_not_of('/'));
                if (name.empty() || name.find('/') != std::string::npos)
                    throw std::invalid_argument("a COPY row whose path is not in the directory read");
                images.addText(std::move(name), afterName + 1, end);
                at = end + 1;
            }
        } catch (const std::exception& e) {
            failure = e.what();
        }
    }
    if (!failure.empty())
        throw py::value_error(failure);
    return images;
}

// ---- Paths ------------------------------------------------------------------------

// os.path.split's head: the directory part, without its trailing slashes
// unless it is only slashes.
std::string parentOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return {};
    std::string head = path.substr(0, slash + 1);
    if (head.find_first_not_of('/') != std::string::npos)
        while (!head.empty() && head.back() == '/')
            head.pop_back();
    return head;
}

std::string baseName(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string joinPath(const std::string& directory, const std::string& name)
{
    if (directory.empty() || directory.back() == '/')
        return directory + name;
    return directory + "/" + name;
}

// ---- The scan ---------------------------------------------------------------------

// Where the known row's columns are: its status fields first (size, mtime,
// ctime, device, inode), the run that saw it removed, then the state (or
// only what the summary counts), the SHA-256 last.
struct knownColumns {
    int status = 0, kind = 0, productCode = 0, productCodeText = 0, versionShort = 0, error = 0, sha256 = 0;
};

struct scanOptions {
    bool followSymlinks = false;
    bool full = false;   // describe every file, changed or not
    bool sha256 = false; // a row kept without a digest is described again
    std::string lines;   // "jsonl", "csv", or empty: no lines
    std::size_t files = 2000;
    double seconds = 0.15;
    py::object jobs;
    py::object known;       // directory path -> what the database knows of it, or None
    py::object renderKnown; // (path, known row) -> its line
    knownColumns columns;
    std::optional<std::int64_t> copyRun; // new rows as COPY text, for this run
};

class censusScan {
public:
    ~censusScan()
    {
        stop_ = true;
        joinDescriber();
        stream_->close();
    }
    censusScan(const censusScan&) = delete;
    censusScan& operator=(const censusScan&) = delete;

    // Where the new rows' COPY text goes as they are described (with
    // copy_run).
    std::shared_ptr<copyStream> stream() const { return stream_; }

    // Stops describing and ends the stream: the task failed or was
    // interrupted.
    void close()
    {
        stop_ = true;
        {
            py::gil_scoped_release released;
            joinDescriber();
        }
        stream_->close();
    }

    explicit censusScan(scanOptions options)
        : options_(std::move(options)),
          deadline_(std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                            std::chrono::duration<double>(options_.seconds))),
          jobs_(threadCount(options_.jobs, 1024))
    {
    }

    // Walks one unit: a directory an earlier walk held, with the identities
    // of the directories above it, or (without them) an argument as given.
    void walk(const py::object& path, const py::object& above);
    // Stats the files one unit holds (not what its directories hold), for
    // its walk to compare them with what is known without stating them
    // again: done while what is known is read, before the unit is walked.
    void statAhead(const py::object& path, const py::object& above);

    // Describes what waits, and hands back everything the task found.
    py::dict finish();

private:
    enum class rowSource : unsigned char { described, kept, failed };
    struct row {
        rowSource source = rowSource::failed;
        std::size_t index = 0;
    };
    // A file's known row is in a store that stores_ keeps.
    struct pendingFile {
        describing::pathEntry entry; // until described
        std::string parentPath;      // the directory's path
        const knownImages* store = nullptr;        // the directory's known images
        const knownImages::image* known = nullptr; // the database's row, if any
        bool fresh = false;          // no row known: a new file
        fileReport report;
    };
    struct keptFile {
        std::string path;
        const knownImages* store = nullptr;
        const knownImages::image* known = nullptr;
    };
    struct listedDirectory {
        std::string path;
        py::object known;  // what the database knows of it, or None
        bool isKnown = false; // known is not None
        const knownImages* store = nullptr; // known.images
        std::unordered_set<std::string> directories; // found, when known (files mark their image)
    };
    struct segment {
        bool hole = false;
        std::string path;               // a hole's
        std::vector<std::string> above; // a hole's
        std::size_t begin = 0, end = 0; // the rows, otherwise
    };

    // Takes one entry of the walk, with the interpreter released (taken
    // for the little that needs it: what is known of a directory entered).
    void take(describing::pathEntry&& entry, std::unordered_map<std::string, listedDirectory>& listed,
              std::vector<segment>& segments);
    void addRow(rowSource source, std::size_t index, std::vector<segment>& segments);
    // A file found: kept as the database knows it, or to be described.
    row addFile(describing::pathEntry&& entry, const std::string& parentPath, const knownImages* store,
                const std::string& name);
    // What the database knows of a directory's images (the interpreter
    // held): known.images, kept for the scan's life, or null.
    const knownImages* storeOf(const py::object& known);
    bool unchanged(const describing::pathEntry& entry, const knownImages::image& known);
    void noteRemoved(const std::string& path, const listedDirectory& found);
    bool budgetSpent() const
    {
        return rows_.size() >= options_.files || std::chrono::steady_clock::now() >= deadline_;
    }
    // Describes the files waiting, in the walk's order, on a thread of its
    // own while the walk goes on; the new files' COPY text goes to the
    // stream as they are described. Called without the interpreter.
    void describePending();
    // The files waiting are handed to the describing thread as soon as it
    // is idle and a few wait, so that it starts early; while it is busy,
    // they gather up to as many files as describing together pays for
    // starting it, in few enough directories that few descriptors stay
    // open.
    bool describeNow() const
    {
        const std::size_t waiting = pending_.size() - described_;
        return waiting >= describedTogether || pendingDirectories_ >= directoriesDescribedTogether ||
               (waiting >= describedFirst && !describing_.load(std::memory_order_acquire));
    }
    static constexpr std::size_t describedFirst = 64;
    static constexpr std::size_t describedTogether = 4096;
    static constexpr std::size_t directoriesDescribedTogether = 32;
    void describeRange(const std::vector<pendingFile*>& files);
    void joinDescriber()
    {
        if (describer_.joinable())
            describer_.join();
    }
    void render(const row& r, std::string& out);

    scanOptions options_;
    std::chrono::steady_clock::time_point deadline_;
    unsigned jobs_;
    std::vector<row> rows_;
    std::deque<pendingFile> pending_; // its elements stay in place as it grows
    std::size_t described_ = 0;           // pending_ before this are described
    std::size_t pendingDirectories_ = 0;  // directories the undescribed hold open
    const void* lastPendingDirectory_ = nullptr;
    // The walk's directory of the last entry found in one, and its listing
    // here (null when not listed here).
    const void* lastDirectory_ = nullptr;
    listedDirectory* lastListed_ = nullptr;
    std::vector<keptFile> kept_;
    std::vector<py::object> stores_; // the _KnownImages the files' rows are in
    std::unordered_map<std::string, fileStatus> statedAhead_; // by path, until compared
    std::vector<fileReport> failed_;
    std::vector<std::vector<segment>> units_;
    std::size_t directories_ = 0;
    py::list listedPaths_, removed_, goneDirectories_;
    std::shared_ptr<copyStream> stream_ = std::make_shared<copyStream>();
    std::string copied_; // every new row's COPY text, for a batch written again
    std::thread describer_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> describing_{false}; // the describing thread has files to describe
    std::exception_ptr describeFailure_;
};

void censusScan::addRow(rowSource source, std::size_t index, std::vector<segment>& segments)
{
    if (segments.empty() || segments.back().hole) {
        segment s;
        s.begin = s.end = rows_.size();
        segments.push_back(std::move(s));
    }
    rows_.push_back({source, index});
    segments.back().end = rows_.size();
}

bool censusScan::unchanged(const describing::pathEntry& entry, const knownImages::image& known)
{
    if (options_.full || known.removed)
        return false;
    if (options_.sha256 && !known.hashed)
        return false; // kept without the digest this run gives
    fileStatus st;
    const auto ahead = statedAhead_.find(entry.path);
    if (ahead != statedAhead_.end()) {
        st = ahead->second;
        statedAhead_.erase(ahead);
    } else if (describing::statEntry(entry, &st) != 0) {
        return false;
    }
    if (!st.regular)
        return false;
    const std::int64_t now[] = {static_cast<std::int64_t>(st.size), st.modifiedNs, st.changedNs,
                                signedNumber(st.device), signedNumber(st.inode)};
    return std::equal(std::begin(now), std::end(now), std::begin(known.status));
}

censusScan::row censusScan::addFile(describing::pathEntry&& entry, const std::string& parentPath,
                                    const knownImages* store, const std::string& name)
{
    const knownImages::image* known = store == nullptr ? nullptr : store->find(name);
    if (known != nullptr)
        known->found = true;
    if (known != nullptr && unchanged(entry, *known)) {
        kept_.push_back({std::move(entry.path), store, known});
        return {rowSource::kept, kept_.size() - 1};
    }
    if (entry.directory.get() != lastPendingDirectory_) {
        lastPendingDirectory_ = entry.directory.get();
        ++pendingDirectories_;
    }
    pendingFile file;
    file.entry = std::move(entry);
    file.parentPath = parentPath;
    file.fresh = known == nullptr;
    file.store = store;
    file.known = known;
    pending_.push_back(std::move(file));
    return {rowSource::described, pending_.size() - 1};
}

const knownImages* censusScan::storeOf(const py::object& known)
{
    if (known.is_none())
        return nullptr;
    py::object images = known.attr("images");
    const knownImages* store = &images.cast<const knownImages&>();
    stores_.push_back(std::move(images));
    return store;
}

void censusScan::take(describing::pathEntry&& entry, std::unordered_map<std::string, listedDirectory>& listed,
                      std::vector<segment>& segments)
{
    const bool isDirectory =
        entry.item == describing::walkItem::directory || entry.listed == describing::listedType::directory;
    listedDirectory* inParent = nullptr;
    std::string name;
    // Every entry below a directory listed here, directories and holes
    // too, is one of the names its listing found.
    if (!listed.empty()) {
        // Most entries are in the directory the one before was in.
        if (entry.directory != nullptr && entry.directory.get() == lastDirectory_) {
            inParent = lastListed_;
        } else {
            const auto found = listed.find(parentOf(entry.path));
            inParent = found != listed.end() ? &found->second : nullptr;
            if (entry.directory != nullptr) {
                lastDirectory_ = entry.directory.get();
                lastListed_ = inParent;
            }
        }
        if (inParent != nullptr) {
            name = entry.directory != nullptr ? entry.name : baseName(entry.path);
            if (inParent->isKnown && (entry.item != describing::walkItem::file || isDirectory))
                inParent->directories.insert(name);
        }
    }
    if (!entry.error.empty()) {
        failed_.push_back(describing::unreadableFile(entry.path, entry.error));
        addRow(rowSource::failed, failed_.size() - 1, segments);
        return;
    }
    if (entry.item == describing::walkItem::held) {
        segment hole;
        hole.hole = true;
        hole.path = entry.path;
        segments.push_back(std::move(hole));
        return; // its identities above are set by the caller
    }
    if (isDirectory) {
        ++directories_;
        listedDirectory found;
        found.path = entry.path;
        {
            // Every Python object made here is let go of, or moved into the
            // listing (let go of with the interpreter held), before it ends.
            py::gil_scoped_acquire acquired;
            const py::bytes path(entry.path);
            py::object known = options_.known.is_none() ? py::none() : options_.known(path);
            found.store = storeOf(known);
            listedPaths_.append(py::make_tuple(path, py::bytes(parentOf(entry.path))));
            found.isKnown = !known.is_none();
            found.known = std::move(known);
        }
        listed[entry.path] = std::move(found);
        // A directory entered may take the place in memory of one left: the
        // entry after this one is looked up again.
        lastDirectory_ = nullptr;
        lastListed_ = nullptr;
        return;
    }
    row found;
    if (inParent != nullptr) {
        found = addFile(std::move(entry), inParent->path, inParent->store, name);
    } else {
        // A file named itself: what is known of it is under its directory.
        const std::string directory = parentOf(entry.path);
        const knownImages* store = nullptr;
        fileStatus st;
        if (!options_.known.is_none() && describing::statEntry(entry, &st) == 0 && st.regular) {
            py::gil_scoped_acquire acquired;
            store = storeOf(options_.known(py::bytes(directory)));
        }
        const std::string base = baseName(entry.path);
        found = addFile(std::move(entry), directory, store, base);
    }
    addRow(found.source, found.index, segments);
}

void censusScan::walk(const py::object& path, const py::object& above)
{
    describing::walkOptions options;
    options.recursive = true;
    options.followSymlinks = options_.followSymlinks;
    options.reportDirectories = true;
    describing::treeWalk tree(options);
    const std::string start = pathBytes(path);
    if (above.is_none())
        tree.start(start);
    else
        tree.startHeld(start, above.cast<std::vector<std::string>>());
    units_.emplace_back();
    std::vector<segment>& segments = units_.back();
    std::unordered_map<std::string, listedDirectory> listed;
    lastDirectory_ = nullptr;
    lastListed_ = nullptr;
    {
        // The walk, the files' statuses and the comparisons run with the
        // interpreter released, so that what is known of the directories
        // ahead is read meanwhile; the few entries that need it take it.
        py::gil_scoped_release released;
        bool held = false;
        std::size_t taken = 0;
        describing::pathEntry entry;
        while (tree.next(&entry)) {
            const bool isHeld = entry.item == describing::walkItem::held;
            const bool hole = isHeld && entry.error.empty();
            std::vector<std::string> aboveHole;
            if (hole)
                aboveHole = tree.directoriesAbove();
            take(std::move(entry), listed, segments);
            entry = describing::pathEntry{};
            if (hole)
                segments.back().above = std::move(aboveHole);
            if (!held && budgetSpent()) {
                tree.hold();
                held = true;
            }
            if (describeNow())
                describePending();
            if (++taken % 256 == 0) {
                py::gil_scoped_acquire acquired;
                if (PyErr_CheckSignals() != 0)
                    throw py::error_already_set();
            }
        }
    }
    lastDirectory_ = nullptr;
    lastListed_ = nullptr;
    statedAhead_.clear();
    for (const auto& [directory, found] : listed)
        if (found.isKnown)
            noteRemoved(directory, found);
}

void censusScan::statAhead(const py::object& path, const py::object& above)
{
    describing::walkOptions options;
    options.recursive = true;
    options.followSymlinks = options_.followSymlinks;
    describing::treeWalk tree(options);
    const std::string start = pathBytes(path);
    std::vector<std::string> chain = above.cast<std::vector<std::string>>();
    py::gil_scoped_release released;
    tree.startHeld(start, std::move(chain));
    tree.hold(); // its directories are walked, and stat'ed, in their turn
    describing::pathEntry entry;
    while (tree.next(&entry)) {
        fileStatus st;
        if (entry.item == describing::walkItem::file && entry.error.empty() && describing::statEntry(entry, &st) == 0)
            statedAhead_.emplace(std::move(entry.path), st);
        entry = describing::pathEntry{};
    }
}

void censusScan::noteRemoved(const std::string& path, const listedDirectory& found)
{
    const py::object lastSeen = found.known.attr("last_seen_run");
    for (const auto& [name, image] : found.store->all())
        if (!image.removed && !image.found)
            removed_.append(py::make_tuple(py::bytes(joinPath(path, name)), lastSeen));
    for (const auto& item : found.known.attr("directories").cast<py::dict>()) {
        const std::string name = item.first.cast<std::string>();
        if (item.second.is_none() && found.directories.count(name) == 0)
            goneDirectories_.append(py::make_tuple(py::bytes(joinPath(path, name)), lastSeen));
    }
}

// A file that could not be opened but is a regular file (one the user may
// not read) is kept with its status, as its directory lists it.
fileReport inspectForCensus(const describing::pathEntry& entry, const describing::inspectOptions& options)
{
    fileReport report = describing::describeEntry(entry, options);
    fileStatus st;
    if (!report.stat && entry.error.empty() && report.error != describing::changedDuringWalk &&
        describing::statEntry(entry, &st) == 0 && st.regular)
        report.stat = st;
    return report;
}

void censusScan::describeRange(const std::vector<pendingFile*>& files)
{
    const describing::inspectOptions inspect = inspectOptionsFor(options_.sha256);
    constexpr std::size_t chunkSize = 65536;
    std::string chunk;
    chunk.reserve(chunkSize + 4096);
    const auto described = [&](pendingFile& file) {
        file.entry = describing::pathEntry{}; // lets go of its directory
        if (!options_.copyRun || !file.fresh || !file.report.stat)
            return;
        for (const stateValue& v : stateOf(file.report, file.parentPath)) {
            appendCopyField(chunk, v);
            chunk += '\t';
        }
        for (int i = 0; i < 3; ++i) {
            appendCopyNumber(chunk, *options_.copyRun);
            chunk += i < 2 ? '\t' : '\n';
        }
        if (chunk.size() >= chunkSize) {
            copied_ += chunk;
            stream_->push(std::move(chunk));
            chunk = std::string();
            chunk.reserve(chunkSize + 4096);
        }
    };
    try {
        if (jobs_ <= 1) {
            for (std::size_t i = 0; i < files.size() && !stop_; ++i) {
                pendingFile& file = *files[i];
                try {
                    file.report = inspectForCensus(file.entry, inspect);
                } catch (const std::bad_alloc&) {
                    file.report = describing::unreadableFile(file.entry.path, "out of memory");
                }
                file.report.path = file.entry.path;
                described(file);
            }
        } else {
            describing::describeSettings settings;
            settings.inspect = inspect;
            settings.jobs = std::min<unsigned>(jobs_, static_cast<unsigned>(files.size()));
            settings.json = false;
            settings.interrupted = [&] { return stop_.load(); };
            settings.seams.inspect = inspectForCensus;
            std::size_t next = 0;
            std::size_t visited = 0;
            const describing::entrySource source = [&](describing::pathEntry* entry) {
                if (next == files.size())
                    return false;
                *entry = std::move(files[next++]->entry);
                return true;
            };
            describing::describeEntries(source, settings, [&](const describing::describedFile& file) {
                pendingFile& pending = *files[visited++];
                pending.report = file.report;
                described(pending);
            });
        }
    } catch (...) {
        describeFailure_ = std::current_exception();
    }
    copied_ += chunk;
    stream_->push(std::move(chunk));
    describing_.store(false, std::memory_order_release);
}

void censusScan::describePending()
{
    const std::size_t end = pending_.size();
    if (described_ == end)
        return;
    joinDescriber();
    if (describeFailure_)
        std::rethrow_exception(describeFailure_);
    // The deque's elements stay where they are as the walk adds more; its
    // index does not, so the thread is given where they are.
    std::vector<pendingFile*> files;
    files.reserve(end - described_);
    for (std::size_t i = described_; i < end; ++i)
        files.push_back(&pending_[i]);
    describing_.store(true, std::memory_order_release);
    try {
        describer_ = std::thread([this, files] { describeRange(files); });
    } catch (const std::system_error&) {
        // No thread to be had: described here, before the walk goes on.
        describeRange(files);
    }
    described_ = end;
    pendingDirectories_ = 0;
    lastPendingDirectory_ = nullptr;
}

void censusScan::render(const row& r, std::string& out)
{
    const bool json = options_.lines == "jsonl";
    switch (r.source) {
    case rowSource::described:
    case rowSource::failed: {
        const fileReport& report = r.source == rowSource::described ? pending_[r.index].report : failed_[r.index];
        if (json) {
            describing::appendJsonLine(out, report, false);
            out += '\n';
        } else {
            out += describing::csvRow(report);
        }
        break;
    }
    case rowSource::kept: {
        const keptFile& k = kept_[r.index];
        out += options_.renderKnown(py::bytes(k.path), k.store->row(*k.known)).cast<std::string>();
        break;
    }
    }
}

py::dict censusScan::finish()
{
    {
        py::gil_scoped_release released;
        describePending();
        joinDescriber();
    }
    stream_->close();
    if (describeFailure_)
        std::rethrow_exception(describeFailure_);
    if (stop_)
        throw py::value_error("the census scan was closed");
    describing::summary counts;
    int exitBits = 0;
    py::list unreadableShown;
    const knownColumns& at = options_.columns;
    // Files found as they were kept are counted from their rows, those
    // whose counted fields read the same together.
    struct keptFacts {
        int status = 0;
        std::string kind, letters, version;
        std::uint32_t productCode = 0;
        std::uint64_t files = 0;
    };
    std::unordered_map<std::string, keptFacts> keptCounts;
    fieldSpans fields;
    std::string key;
    for (const row& r : rows_) {
        int status;
        if (r.source == rowSource::kept) {
            const keptFile& k = kept_[r.index];
            const knownImages& images = *k.store;
            const auto text = [&](int column) {
                if (column < 0)
                    throw py::value_error("no such column in a known row");
                return images.field(*k.known, static_cast<std::size_t>(column)).value_or(std::string());
            };
            const auto number = [&](int column) {
                const std::string value = text(column);
                long long n = 0;
                const std::from_chars_result read = std::from_chars(value.data(), value.data() + value.size(), n);
                if (read.ec != std::errc() || read.ptr != value.data() + value.size())
                    throw py::value_error("a known row's column " + std::to_string(column) + " is no integer");
                return n;
            };
            const auto factsOf = [&] {
                keptFacts facts;
                facts.status = static_cast<int>(number(at.status));
                facts.kind = text(at.kind);
                facts.productCode = static_cast<std::uint32_t>(number(at.productCode));
                facts.letters = text(at.productCodeText);
                facts.version = text(at.versionShort);
                return facts;
            };
            keptFacts read; // a row given as a tuple: counted alone
            const keptFacts* facts = &read;
            if (images.copiedFields(*k.known, fields)) {
                key.clear();
                for (const int column : {at.status, at.kind, at.productCode, at.productCodeText, at.versionShort}) {
                    if (column < 0 || static_cast<std::size_t>(column) >= fields.size())
                        throw py::value_error("no such column in a known row");
                    key.append(fields[static_cast<std::size_t>(column)].first,
                               fields[static_cast<std::size_t>(column)].second);
                    key += '\t'; // a tab in a field is escaped
                }
                auto found = keptCounts.find(key);
                if (found == keptCounts.end())
                    found = keptCounts.emplace(key, factsOf()).first;
                ++found->second.files;
                facts = &found->second;
            } else {
                read = factsOf();
                counts.addFacts(read.status, read.kind, read.productCode, read.letters, read.version);
            }
            status = facts->status;
            if (status == fwStatusFailed && unreadableShown.size() < 20)
                unreadableShown.append(py::make_tuple(py::bytes(k.path), py::str(text(at.error))));
        } else {
            const fileReport& report = r.source == rowSource::described ? pending_[r.index].report : failed_[r.index];
            status = report.status;
            counts.add(report);
            if (status == fwStatusFailed && unreadableShown.size() < 20)
                unreadableShown.append(py::make_tuple(py::bytes(report.path), py::str(report.error)));
        }
        exitBits |= status == fwStatusFailed ? 16 : status;
    }
    for (const auto& [fieldsRead, facts] : keptCounts)
        counts.addFacts(facts.status, facts.kind, facts.productCode, facts.letters, facts.version, facts.files);
    py::list items;
    for (const std::vector<segment>& segments : units_) {
        py::list unit;
        for (const segment& s : segments) {
            if (s.hole) {
                unit.append(py::make_tuple(py::bytes(s.path), py::tuple(py::cast(s.above))));
                continue;
            }
            std::string text;
            if (!options_.lines.empty())
                for (std::size_t i = s.begin; i < s.end; ++i)
                    render(rows_[i], text);
            unit.append(py::str(text));
        }
        items.append(std::move(unit));
    }
    // What the database is to keep: the state of each file described with
    // a status, new (no row known) or to compare with the row known. With
    // copy_run, the new ones went to the stream as they were described.
    py::list fresh, compared;
    for (pendingFile& file : pending_) {
        if (!file.report.stat || (file.fresh && options_.copyRun))
            continue; // not a regular file: a row, but nothing to keep
        const std::vector<stateValue> state = stateOf(file.report, file.parentPath);
        if (!file.fresh) {
            compared.append(py::make_tuple(stateTuple(state), file.store->row(*file.known)));
            continue;
        }
        fresh.append(stateTuple(state));
    }
    py::dict out;
    out["items"] = items;
    out["files"] = rows_.size();
    out["directories"] = directories_;
    out["described"] = pending_.size();
    out["unreadable"] = counts.unreadable();
    out["summary"] = py::cast(std::move(counts));
    out["unreadable_shown"] = unreadableShown;
    out["exit_bits"] = exitBits;
    out["new"] = fresh;
    out["new_copy"] = py::bytes(copied_);
    out["compared"] = compared;
    out["directories_listed"] = listedPaths_;
    out["removed"] = removed_;
    out["gone_directories"] = goneDirectories_;
    return out;
}

scanOptions scanOptionsFrom(bool followSymlinks, bool full, bool sha256, const py::object& lines, std::size_t files,
                            double seconds, const py::object& jobs, const py::object& known,
                            const py::object& renderKnown, const py::dict& columns, const py::object& copyRun)
{
    scanOptions o;
    o.followSymlinks = followSymlinks;
    o.full = full;
    o.sha256 = sha256;
    if (!lines.is_none()) {
        o.lines = lines.cast<std::string>();
        if (o.lines != "jsonl" && o.lines != "csv")
            throw py::value_error("lines must be 'jsonl', 'csv' or None");
    }
    o.files = std::max<std::size_t>(files, 1);
    o.seconds = seconds;
    o.jobs = jobs;
    o.known = known;
    o.renderKnown = renderKnown;
    const auto column = [&](const char* name) { return columns.contains(name) ? columns[name].cast<int>() : -1; };
    o.columns = {column("status"), column("kind"), column("product_code"), column("product_code_text"),
                 column("version_short"), column("error"), column("sha256")};
    if (!copyRun.is_none())
        o.copyRun = copyRun.cast<std::int64_t>();
    return o;
}

} // namespace

void defineCensusScan(py::module_& m)
{
    m.attr("CENSUS_STATE_COLUMNS") = py::tuple(py::cast(stateColumns));
    py::class_<knownImages>(m, "_KnownImages",
        "What the database knows of one directory's images, by name (the census scan's).")
        .def(py::init<>())
        .def("add", &knownImages::add, py::arg("name"), py::arg("row"),
             "One image's row: its status fields, removed run, ... and SHA-256 last.")
        .def("__len__", &knownImages::size);
    m.def("_known_images_from_copy", &knownImagesFromCopy, py::arg("text"), py::arg("types"),
          "COPY TO's rows of one directory's images, (name, ...), as a _KnownImages, the\n"
          "further columns typed by `types`: 'b' bytes, 't' text, 'i' integer.");
    m.def("_copy_text", &copyText, py::arg("rows"),
          "Rows of None, bytes, int and str as the text COPY FROM STDIN reads, a line each.");
    py::class_<censusScan>(m, "_CensusScan",
        "One census task's walk (fwdesc.census_walk): walk() each unit, then finish().")
        .def(py::init([](bool followSymlinks, bool full, bool sha256, const py::object& lines, std::size_t files,
                         double seconds, const py::object& jobs, const py::object& known,
                         const py::object& renderKnown, const py::dict& columns, const py::object& copyRun) {
                 return std::make_unique<censusScan>(scanOptionsFrom(followSymlinks, full, sha256, lines, files,
                                                                     seconds, jobs, known, renderKnown, columns,
                                                                     copyRun));
             }),
             py::kw_only(), py::arg("follow_symlinks"), py::arg("full"), py::arg("sha256"), py::arg("lines"),
             py::arg("files"), py::arg("seconds"), py::arg("jobs"), py::arg("known"), py::arg("render_known"),
             py::arg("columns"), py::arg("copy_run"))
        .def("walk", &censusScan::walk, py::arg("path"), py::arg("above"))
        .def("stat_ahead", &censusScan::statAhead, py::arg("path"), py::arg("above"))
        .def("finish", &censusScan::finish)
        .def("close", &censusScan::close)
        .def("copy_stream", &censusScan::stream,
             "The new rows' COPY text as they are described (with copy_run), for COPY to read.");
    py::class_<copyStream, std::shared_ptr<copyStream>>(m, "_CopyStream")
        .def("read", [](copyStream& stream, const py::object&) {
                std::string text;
                {
                    py::gil_scoped_release released;
                    text = stream.read();
                }
                return py::bytes(text);
            }, py::arg("size") = py::none(),
            "The text described since the last read, waiting for some; b'' at the end.");
}

} // namespace fwdesc::python
