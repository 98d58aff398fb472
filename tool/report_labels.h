// What the report shows of a describe line beyond its keys: the group the
// headline counts it in, its verdict as one label, its product code and
// version as the summary counts them, why it is not ok (or what its check
// covered), and its cells in the census's CSV columns where they differ
// from the line's values.
#ifndef FWDESC_TOOL_REPORT_LABELS_H
#define FWDESC_TOOL_REPORT_LABELS_H

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace fwdesc::tool {

// The headline's three groups, disjoint: described and ok, described and
// not ok, not described.
extern const char* const reportGroupOk;
extern const char* const reportGroupNotOk;
extern const char* const reportGroupUnreadable;

// The labels' field names; a label's name starts with '@', a line's key
// never does. A CSV cell that differs from the line's value is the field
// "@csv:" and the column's key.
extern const char* const reportLabelGroup;
extern const char* const reportLabelVerdict;
extern const char* const reportLabelProduct;
extern const char* const reportLabelVersion;
extern const char* const reportLabelWhy;
bool isReportLabel(const std::string& name);

// The labels of a describe line (one that holds an integer "status").
std::vector<std::pair<std::string, std::string>> reportLabels(const nlohmann::ordered_json& line);

} // namespace fwdesc::tool

#endif
