#include "report_labels.h"

#include <cstdio>

#include "fwdesc.h"

namespace fwdesc::tool {

const char* const reportGroupOk = "ok";
const char* const reportGroupNotOk = "not ok";
const char* const reportGroupUnreadable = "cannot be read";

const char* const reportLabelGroup = "@group";
const char* const reportLabelVerdict = "@verdict";
const char* const reportLabelProduct = "@product";
const char* const reportLabelVersion = "@version";
const char* const reportLabelWhy = "@why";
const char* const reportLabelSize = "@size";

namespace {

using json = nlohmann::ordered_json;

std::string hexWord(std::uint64_t value, int digits)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%0*llX", digits, static_cast<unsigned long long>(value));
    return text;
}

std::string textOf(const json& line, const char* key)
{
    return line.contains(key) && line[key].is_string() ? line[key].get<std::string>() : std::string();
}

std::string joined(const json& list, const char* separator)
{
    std::string out;
    if (list.is_array())
        for (const auto& item : list)
            out += (out.empty() ? "" : separator) + (item.is_string() ? item.get<std::string>() : item.dump());
    return out;
}

// The failing part of the check, or what the check covered when it passed.
std::string whyText(const json& line)
{
    const std::string error = textOf(line, "error");
    if (!error.empty())
        return error;
    if (line.contains("sections") && line["sections"].is_array()) {
        const json& sections = line["sections"];
        for (std::size_t i = 0; i < sections.size(); ++i) {
            const json& s = sections[i];
            if (textOf(s, "verdict") != "ok")
                return "section " + std::to_string(i + 1) + " (" + textOf(s, "typeName") + ") at offset " +
                       s.value("offset", json(0)).dump() + ": " + textOf(s, "verdict");
        }
        if (line.contains("stop") && line["stop"].is_object()) {
            const json& stop = line["stop"];
            const std::string reason = textOf(stop, "reason");
            if (reason == "end of file")
                return std::to_string(sections.size()) + " sections, walked to the end";
            return "walk stopped at offset " + stop.value("offset", json(0)).dump() + ": " + reason;
        }
    }
    if (line.contains("wordSum") && line["wordSum"].is_number_unsigned()) {
        const auto sum = line["wordSum"].get<std::uint64_t>();
        return "word sum " + hexWord(sum, 4) + " over the whole file" + (sum != 0 ? ", not zero" : "");
    }
    return "";
}

std::string plainText(const json& value)
{
    if (value.is_null())
        return "";
    return value.is_string() ? value.get<std::string>() : value.dump();
}

} // namespace

bool isReportLabel(const std::string& name)
{
    return !name.empty() && name[0] == '@';
}

json reportCsvColumns()
{
    return json::array({{"path", "path"},
                        {"status", "status"},
                        {"verdict", "verdict"},
                        {"kind", "kind"},
                        {"image_type", "imageType"},
                        {"product_code", "productCode"},
                        {"product_code_text", "productCodeText"},
                        {"image_checksum", "imageChecksum"},
                        {"version_short", "versionShort"},
                        {"version_long", "versionLong"},
                        {"vendor", "vendor"},
                        {"product", "product"},
                        {"description", "description"},
                        {"error", "error"}});
}

std::vector<std::pair<std::string, std::string>> reportLabels(const json& line)
{
    const bool described = line.contains("status") && line["status"] != fwStatusFailed;
    const bool ok = described && line["status"] == 0;
    std::vector<std::pair<std::string, std::string>> labels = {
        {reportLabelGroup, !described ? reportGroupUnreadable : ok ? reportGroupOk : reportGroupNotOk},
        {reportLabelVerdict, joined(line.value("verdict", json::array()), ", ")},
    };
    if (described && line.contains("productCode") && line["productCode"].is_number_unsigned()) {
        const std::string letters = textOf(line, "productCodeText");
        labels.emplace_back(reportLabelProduct, hexWord(line["productCode"].get<std::uint64_t>(), 8) +
                                                    (letters.empty() ? "" : " (" + letters + ")"));
        labels.emplace_back(reportLabelVersion, textOf(line, "versionShort"));
    }
    labels.emplace_back(reportLabelWhy, whyText(line));
    for (const auto& column : reportCsvColumns()) {
        const std::string key = column[1].get<std::string>();
        const json value = line.value(key, json());
        const std::string cell = key == "verdict" ? joined(value, "; ") : plainText(value);
        if (cell != plainText(value))
            labels.emplace_back("@csv:" + key, cell);
    }
    return labels;
}

} // namespace fwdesc::tool
