// The HTML report: one self-contained page for many described files. The
// files' JSON objects (as `describe --json --sections` prints them) and
// their summary (the describing layer's) sit in the page inside a
// <script type="application/json"> element, as {"meta": ..., "files":
// [...], "summary": ...}; the page's own script draws the summary, the
// table and the section maps from them.
#ifndef FWDESC_TOOL_REPORT_PAGE_H
#define FWDESC_TOOL_REPORT_PAGE_H

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace fwdesc::tool {

struct reportInfo {
    std::string tool;      // e.g. "fwdesc 1.0.0"
    std::string generated; // when, as ISO 8601 UTC text
};

// JSON text that can stand inside a script element: plain ASCII, with <, >
// and & written as \u003c, \u003e, \u0026, so that no text in it can end
// the element or open a comment. Bytes that are not UTF-8 become U+FFFD.
std::string scriptSafeJson(const nlohmann::ordered_json& value);

// The same for JSON text already made (UTF-8): the three markup characters
// and U+2028, U+2029 become \u escapes; every other byte stays.
std::string scriptSafeJson(const std::string& jsonText);

// Writes the page in one pass to `sink`: the head, then each file's object
// (already made script-safe) as it comes, then the summary and the rest.
class reportPageWriter {
public:
    using sinkFunction = std::function<void(const char* data, std::size_t size)>;
    reportPageWriter(sinkFunction sink, const reportInfo& info);
    void addFile(const std::string& scriptSafeFileJson);
    void finish(const nlohmann::ordered_json& summary);

private:
    sinkFunction sink_;
    std::size_t files_ = 0;
};

// The whole page for a list of files and their summary, as one string.
std::string reportPage(const std::vector<nlohmann::ordered_json>& files, const reportInfo& info,
                       const nlohmann::ordered_json& summary = nlohmann::ordered_json::object());

} // namespace fwdesc::tool

#endif
