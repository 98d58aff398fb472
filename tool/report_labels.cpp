/*
 * Derives, from one describe line held as a JSON object, the extra name and value pairs the report
 * shows beside the line's own keys. The status gives the verdict, and the verdict gives the group;
 * product, version, reason and differing CSV cells follow in that order. The helpers test a key's
 * presence and type before reading it, so an optional key that is absent or of another type
 * shortens the result instead of failing. Nothing is kept between calls.
 */
#include "report_labels.h"

#include "describing/facts.h"
#include "describing/json_line.h"
#include "fwdesc.h"

namespace fwdesc::tool {

// reportLabels compares the first and third of these with the text of verdictLabel, so they must
// stay spelled as it spells them; otherwise such files would be grouped as not ok.
const char* const reportGroupOk = "ok";
const char* const reportGroupNotOk = "not ok";
const char* const reportGroupUnreadable = "cannot be read";

const char* const reportLabelGroup = "@group";
const char* const reportLabelVerdict = "@verdict";
const char* const reportLabelProduct = "@product";
const char* const reportLabelVersion = "@version";
const char* const reportLabelWhy = "@why";

namespace {

using json = nlohmann::ordered_json;

// The contains test must come first: operator[] on a const JSON object requires that the key
// exists.
std::string textOf(const json& object, const char* key)
{
    return object.contains(key) && object[key].is_string() ? object[key].get<std::string>() : std::string();
}

std::string numberText(const json& object, const char* key)
{
    return object.contains(key) && object[key].is_number() ? object[key].dump() : std::string("?");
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
            // The first section that is not ok decides. One without a verdict text counts as not
            // ok, since textOf then gives an empty string. Index 0 is shown as section 1.
            if (s.is_object() && textOf(s, "verdict") != "ok")
                return "section " + std::to_string(i + 1) + " (" + textOf(s, "typeName") + ") at offset " +
                       numberText(s, "offset") + ": " + textOf(s, "verdict");
        }
        if (line.contains("stop") && line["stop"].is_object()) {
            const json& stop = line["stop"];
            // An empty section list is reported as a stopped walk even when the reason is the end
            // of the file.
            if (sections.empty() || textOf(stop, "reason") != "end of file")
                return "walk stopped at offset " + numberText(stop, "offset") + ": " + textOf(stop, "reason");
            return std::to_string(sections.size()) + " sections, walked to the end of the file";
        }
    }
    // Reached without an error text when the sections or the stop object are absent.
    if (line.contains("wordSum") && line["wordSum"].is_number_unsigned()) {
        const auto sum = static_cast<std::uint16_t>(line["wordSum"].get<std::uint64_t>());
        return "word sum " + describing::hexHalfWord(sum) + " over the whole file" + (sum != 0 ? ", not zero" : "");
    }
    return "";
}

} // namespace

bool isReportLabel(const std::string& name)
{
    return !name.empty() && name[0] == '@';
}

std::vector<std::pair<std::string, std::string>> reportLabels(const json& line)
{
    const int status = line["status"].get<int>();
    const std::string verdict = describing::verdictLabel(status);
    // Every verdict but the two named falls into the middle group, so each line lands in exactly
    // one.
    const std::string group = verdict == reportGroupOk || verdict == reportGroupUnreadable ? verdict : reportGroupNotOk;
    std::vector<std::pair<std::string, std::string>> labels = {
        {reportLabelGroup, group},
        {reportLabelVerdict, verdict},
    };
    // As the summary counts them: not for files that cannot be read.
    if (status != fwStatusFailed && line.contains("productCode") && line["productCode"].is_number_unsigned()) {
        labels.emplace_back(reportLabelProduct,
                            describing::productCodeLabel(line["productCode"].get<std::uint32_t>(),
                                                         textOf(line, "productCodeText")));
        // Added whenever the product is, even when empty.
        labels.emplace_back(reportLabelVersion, textOf(line, "versionShort"));
    }
    labels.emplace_back(reportLabelWhy, whyText(line));
    // A CSV field that is not its value's plain text (a text as it is,
    // anything else as JSON) is given; the page takes the others from the
    // values. The path's fields are made from the row, which holds the
    // path, not the record.
    for (const std::string& key : describing::csvColumns) {
        const auto value = line.find(key);
        if (value == line.end() || key == "path" || key == "pathBytes")
            continue;
        const std::string field = describing::csvField(line, key);
        // A number 12 whose field is also 12 adds no label.
        if (value->is_string() ? field != value->get_ref<const std::string&>() : field != value->dump())
            labels.emplace_back("@csv:" + key, field);
    }
    return labels;
}

} // namespace fwdesc::tool
