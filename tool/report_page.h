// The HTML report: one self-contained page for many described files. The
// page's data (report_data.h) sits in the page inside a
// <script type="application/json"> element; the page's own script draws
// the summary, the table and the section maps from it.
#ifndef FWDESC_TOOL_REPORT_PAGE_H
#define FWDESC_TOOL_REPORT_PAGE_H

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "report_data.h"

namespace fwdesc::tool {

// JSON text that can stand inside a script element: plain ASCII, with <, >
// and & written as \u003c, \u003e, \u0026, so that no text in it can end
// the element or open a comment. Bytes that are not UTF-8 become U+FFFD.
std::string scriptSafeJson(const nlohmann::ordered_json& value);

// The same for JSON text already made (UTF-8): the three markup characters
// and U+2028, U+2029 become \u escapes; every other byte stays.
std::string scriptSafeJson(const std::string& jsonText);

// Writes the page in one pass to `sink`: the head, then each file's row
// as it comes, then the data's dictionaries and summary, then the rest.
class reportPageWriter {
public:
    using sinkFunction = std::function<void(const char* data, std::size_t size)>;
    reportPageWriter(sinkFunction sink, const reportMeta& meta);
    void addRow(const std::string& packedRow); // packedReportRow's
    void finish(const describing::summary& counts);

private:
    sinkFunction sink_;
    std::unique_ptr<reportDataWriter> data_;
};

// The whole page for a list of describe lines, as one string.
std::string reportPage(const std::vector<nlohmann::ordered_json>& lines, const reportMeta& meta);

} // namespace fwdesc::tool

#endif
