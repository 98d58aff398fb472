// The report page's data: every file's describe line (what `describe
// --json --sections` prints, its size among the keys), the labels the page
// shows and the census's CSV cells, put compactly enough for a million
// files:
//   - each file is a row [folder, name, record] (and its path bytes in hex
//     as a fourth item when its name is not UTF-8): the folder an index
//     into the folders, so paths share them;
//   - a record is the list of a file's values, each an index into its
//     field's distinct values, and records are shared too: files with the
//     same facts (copies, say) have one record;
//   - the describing layer's summary, the headline's three groups made from
//     it, and the versions of each product code, counted over the records.
// Written in one pass: the rows as they come, the dictionaries at the end.
#ifndef FWDESC_TOOL_REPORT_DATA_H
#define FWDESC_TOOL_REPORT_DATA_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "describing/summary.h"

namespace fwdesc::tool {

// What the header of the page says about the run.
struct reportMeta {
    std::string tool;               // e.g. "fwdesc"
    std::string version;            // e.g. "1.0.0"
    std::string generated;          // when, as ISO 8601 UTC text
    std::string commandLine;        // as typed, quoted for a shell
    std::vector<std::string> roots; // the paths given, or the list or file read
    std::string recordedIn;         // --from FILE; empty when the files were described
};

// One file's part of the data, made from its describe line on the
// describing threads: its folder, its name and its path's bytes, then its
// cells (the line's other keys and the labels) as one object, each part
// script-safe JSON text, so
// that files with the same cells (copies) share a record after one
// look-up, and only a record not seen before is taken apart into its
// fields.
std::string packedReportRow(const nlohmann::ordered_json& line);

// Writes the data object to `sink` as rows come.
class reportDataWriter {
public:
    using sinkFunction = std::function<void(const char* data, std::size_t size)>;
    reportDataWriter(sinkFunction sink, const reportMeta& meta);
    void addRow(const std::string& packedRow);
    // The rest, with the summary of the rows given.
    void finish(const describing::summary& counts);

private:
    struct dictionary {
        std::unordered_map<std::string, std::uint32_t> index;
        std::vector<const std::string*> values; // in first-seen order
        std::uint32_t add(const std::string& value);
    };
    std::size_t fieldOf(const std::string& name);
    std::uint32_t recordOf(const std::string& packedCells);
    void writeDictionary(const dictionary& d);

    sinkFunction sink_;
    std::size_t rows_ = 0;
    dictionary folders_;
    std::string lastFolder_; // as JSON text
    std::uint32_t lastFolderIndex_ = 0;
    dictionary records_;
    std::unordered_map<std::string, std::uint32_t> recordOfCells_;
    std::vector<std::string> fields_;
    std::unordered_map<std::string, std::size_t> fieldIndex_;
    std::vector<dictionary> values_;     // per field
    std::vector<std::string> lineKeys_;  // the describe line's keys, in its order
    std::vector<std::size_t> recordRows_; // rows per record, for the summary
};

} // namespace fwdesc::tool

#endif
