/*
 * Builds the page's data as one JSON object, sent through a sink while rows come, so the rows
 * themselves are not kept in memory. A describe line is first packed into four parts; the writer
 * then swaps its folder and its cells for indices and sends the short row on. The tables of
 * distinct values behind those indices stay in memory until finish writes them and counts versions
 * from them. The constructor, the addRow calls and a single finish must run in that order, since
 * each continues the text left open before it.
 */
#include "report_data.h"

#include <algorithm>
#include <cstdio>

#include "describing/json_line.h"
#include "report_labels.h"
#include "report_page.h"

namespace fwdesc::tool {

namespace {

// The separator of a packed row's parts, each JSON text, which never holds
// it raw.
constexpr char partEnd = '\x1e';

// Bytes that are not valid UTF-8 are replaced by U+FFFD instead of making the dump throw.
std::string jsonText(const nlohmann::ordered_json& value)
{
    return scriptSafeJson(value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

std::string jsonQuoted(const std::string& text)
{
    return jsonText(nlohmann::ordered_json(text));
}

// A value's JSON text as the library writes it. A row has some thirty:
// its scalars and texts are written here, without a dump (and its
// allocations) each; arrays, objects and fractions by the library.
void appendJsonValue(std::string& out, const nlohmann::ordered_json& value)
{
    using type = nlohmann::ordered_json::value_t;
    // Unsigned and signed integers are read apart because a value above the signed 64-bit maximum
    // would not survive get<std::int64_t>.
    switch (value.type()) {
    case type::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); return;
    case type::number_integer: out += std::to_string(value.get<std::int64_t>()); return;
    case type::boolean: out += value.get<bool>() ? "true" : "false"; return;
    case type::null: out += "null"; return;
    case type::string: describing::appendJsonString(out, value.get_ref<const std::string&>()); return;
    default: out += describing::jsonLine(value); return;
    }
}

using countList = std::vector<std::pair<std::string, std::size_t>>;

// Most files first, then by label.
countList ordered(const std::map<std::string, std::size_t>& counts)
{
    // The map yields its labels sorted, and the stable sort keeps that order among equal counts: a
    // 2, b 5, c 2 becomes b, a, c.
    countList out(counts.begin(), counts.end());
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    return out;
}

} // namespace

std::string packedReportRow(const nlohmann::ordered_json& line)
{
    std::string path;
    std::string pathBytes;
    // The cells as one JSON object, written key by key: no copy of the line.
    std::string cells = "{";
    // A size of 1 means that only the opening brace is there, so the first key takes no comma.
    const auto addKey = [&](const std::string& key) {
        if (cells.size() > 1)
            cells += ',';
        describing::appendJsonString(cells, key);
        cells += ':';
    };
    // The path is kept out of the cells so that copies in different places have equal cells and
    // can share a record.
    for (const auto& item : line.items()) {
        if (item.key() == "path" && item.value().is_string())
            path = item.value().get<std::string>();
        else if (item.key() == "pathBytes" && item.value().is_string())
            pathBytes = item.value().get<std::string>();
        else {
            addKey(item.key());
            appendJsonValue(cells, item.value());
        }
    }
    for (const auto& [name, value] : reportLabels(line)) {
        addKey(name);
        describing::appendJsonString(cells, value);
    }
    cells += '}';
    // The folder with its last slash, so that the two parts make the path.
    const std::size_t slash = path.rfind('/');
    // fw/a/b.bin gives fw/a/ and b.bin. A path without a slash gives an empty folder and the whole
    // path as its name.
    const std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    // An empty third part still gets its separator, because addRow finds the parts by counting
    // separators.
    return jsonQuoted(path.substr(0, nameStart)) + partEnd + jsonQuoted(path.substr(nameStart)) + partEnd +
           (pathBytes.empty() ? std::string() : jsonQuoted(pathBytes)) + partEnd + scriptSafeJson(cells);
}

// Returns the value's index, the next free one when it is new. values points at the keys inside
// the map, whose nodes keep their addresses when entries are added, so each text is stored once.
std::uint32_t reportDataWriter::dictionary::add(const std::string& value)
{
    const auto [it, added] = index.try_emplace(value, static_cast<std::uint32_t>(values.size()));
    if (added)
        values.push_back(&it->first);
    return it->second;
}

reportDataWriter::reportDataWriter(sinkFunction sink, const reportMeta& meta) : sink_(std::move(sink))
{
    nlohmann::ordered_json m = {
        {"tool", meta.tool},           {"version", meta.version}, {"generated", meta.generated},
        {"commandLine", meta.commandLine}, {"roots", meta.roots},   {"recordedIn", meta.recordedIn},
    };
    // The rows array is left open here: addRow appends to it and finish closes it.
    const std::string start = "{\"meta\":" + scriptSafeJson(m) + ",\n\"rows\":[\n";
    sink_(start.data(), start.size());
    lineKeys_ = {"path", "pathBytes"};
}

// fields_ and values_ grow together, so one index leads to both a field's name and its dictionary.
std::size_t reportDataWriter::fieldOf(const std::string& name)
{
    const auto [it, added] = fieldIndex_.try_emplace(name, fields_.size());
    if (added) {
        fields_.push_back(name);
        values_.emplace_back();
    }
    return it->second;
}

// Equal cells return at once from recordOfCells_. Cells that differ as text but give the same
// index list, such as the same keys in another order, still meet in records_ and share one record.
std::uint32_t reportDataWriter::recordOf(const std::string& cells)
{
    const auto known = recordOfCells_.find(cells);
    if (known != recordOfCells_.end())
        return known->second;
    // The line's keys in its order: a key first seen now goes after the
    // one before it in this line.
    std::string before = "pathBytes";
    // Each index held exactly, -1 for a field the line lacks (long is 32 bits on Windows).
    std::vector<long long> record;
    const nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(cells);
    for (const auto& [name, value] : parsed.items()) {
        const bool seen = fieldIndex_.count(name) != 0;
        const std::size_t field = fieldOf(name);
        if (!seen && !isReportLabel(name)) {
            // With a and c known, a line holding a, b, c inserts b after a. If the key before it
            // is not in the list, the new key goes to the end.
            const auto at = std::find(lineKeys_.begin(), lineKeys_.end(), before);
            lineKeys_.insert(at == lineKeys_.end() ? at : at + 1, name);
        }
        if (!isReportLabel(name))
            before = name;
        // The list reaches only to the last field this line has. Index 4 for field 0 and 1 for
        // field 2 give [4,-1,1]; a reader must treat fields past the end as missing, like -1.
        if (record.size() <= field)
            record.resize(field + 1, -1);
        record[field] = values_[field].add(jsonText(value));
    }
    std::string recordText = "[";
    for (std::size_t i = 0; i < record.size(); ++i)
        recordText += (i ? "," : "") + std::to_string(record[i]);
    recordText += "]";
    const std::uint32_t index = records_.add(recordText);
    // A new record's index equals the old count, so recordRows_ grows exactly then and stays in
    // step with records_.
    if (index == recordRows_.size())
        recordRows_.push_back(0);
    recordOfCells_.emplace(cells, index);
    return index;
}

void reportDataWriter::addRow(const std::string& packed)
{
    const std::size_t folderEnd = packed.find(partEnd);
    const std::size_t nameEnd = packed.find(partEnd, folderEnd + 1);
    const std::size_t bytesEnd = packed.find(partEnd, nameEnd + 1);
    const std::uint32_t recordIndex = recordOf(packed.substr(bytesEnd + 1));
    ++recordRows_[recordIndex];

    // Rows come folder by folder: the last one is looked up only once.
    const std::string folder = packed.substr(0, folderEnd);
    if (rows_ == 0 || folder != lastFolder_) {
        lastFolder_ = folder;
        lastFolderIndex_ = folders_.add(folder);
    }
    std::string out = rows_++ ? ",\n[" : "[";
    out += std::to_string(lastFolderIndex_);
    out += ',';
    // The name is already script-safe JSON text, so it is copied without being decoded.
    out.append(packed, folderEnd + 1, nameEnd - folderEnd - 1);
    out += ',';
    out += std::to_string(recordIndex);
    if (bytesEnd > nameEnd + 1) {
        out += ',';
        out.append(packed, nameEnd + 1, bytesEnd - nameEnd - 1);
    }
    out += ']';
    sink_(out.data(), out.size());
}

void reportDataWriter::writeDictionary(const dictionary& d)
{
    std::string out = "[";
    for (std::size_t i = 0; i < d.values.size(); ++i) {
        if (i)
            out += ",";
        out += *d.values[i];
        // Sent on in pieces of about 64 KiB, so that a large dictionary is not built up a second
        // time in memory.
        if (out.size() > 65536) {
            sink_(out.data(), out.size());
            out.clear();
        }
    }
    out += "]";
    sink_(out.data(), out.size());
}

void reportDataWriter::finish(const describing::summary& counts)
{
    std::string out = "],\n\"folders\":";
    sink_(out.data(), out.size());
    writeDictionary(folders_);
    // 12 is the length of this literal without its terminator and must change with it.
    sink_(",\n\"records\":", 12);
    writeDictionary(records_);
    out = ",\n\"fields\":" + jsonText(fields_) + ",\n\"lineKeys\":" + jsonText(lineKeys_) + ",\n\"values\":[";
    sink_(out.data(), out.size());
    for (std::size_t f = 0; f < values_.size(); ++f) {
        if (f)
            sink_(",", 1);
        writeDictionary(values_[f]);
    }

    // The versions of each product code, from the rows each record stands for.
    std::map<std::string, std::map<std::string, std::size_t>> versionsOfProduct;
    std::map<std::string, std::size_t> productFiles;
    // A field that never occurred gets fields_.size(), which lies past the end of every record, so
    // the checks below take it as missing.
    const auto fieldIndex = [&](const char* name) {
        const auto it = fieldIndex_.find(name);
        return it == fieldIndex_.end() ? fields_.size() : it->second;
    };
    const std::size_t productField = fieldIndex(reportLabelProduct);
    const std::size_t versionField = fieldIndex(reportLabelVersion);
    for (std::size_t r = 0; r < records_.values.size(); ++r) {
        const nlohmann::json record = nlohmann::json::parse(*records_.values[r]);
        const auto label = [&](std::size_t field) -> std::string {
            if (field >= record.size() || record[field].get<long>() < 0)
                return "";
            return nlohmann::json::parse(*values_[field].values[record[field].get<std::size_t>()]).get<std::string>();
        };
        // Records without a product label are left out. The others count once for each row they
        // stand for: a record shared by three copies adds 3.
        if (productField < record.size() && record[productField].get<long>() >= 0) {
            versionsOfProduct[label(productField)][label(versionField)] += recordRows_[r];
            productFiles[label(productField)] += recordRows_[r];
        }
    }
    nlohmann::ordered_json versions = nlohmann::ordered_json::array();
    for (const auto& [product, files] : ordered(productFiles))
        for (const auto& [version, n] : ordered(versionsOfProduct[product]))
            versions.push_back({product, version, n});

    // The headline: three groups that make the total.
    std::uint64_t ok = 0;
    for (const auto& [label, n] : counts.byVerdict())
        if (label == reportGroupOk)
            ok = n;
    nlohmann::ordered_json headline = nlohmann::ordered_json::array();
    headline.push_back({reportGroupOk, ok});
    // Taken as the remainder, so the groups add up: 10 files with 6 ok and 1 unreadable leave 3.
    // The subtraction is unsigned, so ok and unreadable together must not exceed the total.
    headline.push_back({reportGroupNotOk, counts.files() - ok - counts.unreadable()});
    headline.push_back({reportGroupUnreadable, counts.unreadable()});
    out = "],\n\"csvColumns\":" + jsonText(describing::csvColumns) + ",\n\"summary\":" + jsonText(counts.toJson()) +
          ",\n\"headline\":" + jsonText(headline) + ",\n\"versionsByProduct\":" + jsonText(versions) + "}";
    sink_(out.data(), out.size());
}

} // namespace fwdesc::tool
