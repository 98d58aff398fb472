#include "describing/json_line.h"

#include "describing/facts.h"

namespace fwdesc::describing {

namespace {

// The length of the valid UTF-8 sequence at `at`, or 0 when it is not one
// (a stray continuation byte, a cut sequence, an overlong form, a
// surrogate or a value past U+10FFFF).
std::size_t utf8SequenceLength(const std::string& text, std::size_t at)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80)
        return 1;
    std::size_t length;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0; // overlong below
        if (lead == 0xED)
            high = 0x9F; // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        if (lead == 0xF4)
            high = 0x8F; // past U+10FFFF
    } else {
        return 0;
    }
    if (at + length > text.size())
        return 0;
    if (byte(at + 1) < low || byte(at + 1) > high)
        return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (byte(at + i) < 0x80 || byte(at + i) > 0xBF)
            return 0;
    return length;
}

nlohmann::ordered_json sectionsJson(const walkTrace& walk)
{
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const sectionReport& s : walk.sections) {
        nlohmann::ordered_json entry = {
            {"offset", s.offset},       {"type", s.type},
            {"typeName", sectionTypeName(s.type)},
            {"length", s.length},       {"version", s.version},
            {"storedChecksum", s.storedChecksum},
            {"verdict", sectionVerdictText(s)}};
        entry["computedChecksum"] =
            s.checksumComputed ? nlohmann::ordered_json(s.computedChecksum) : nlohmann::ordered_json(nullptr);
        list.push_back(entry);
    }
    return list;
}

// A field as RFC 4180 has it: quoted, its quotes doubled, when it holds a
// comma, a quote, CR or LF.
void appendCsvField(std::string& out, const std::string& field)
{
    if (field.find_first_of(",\"\r\n") == std::string::npos) {
        out += field;
        return;
    }
    out += '"';
    for (char c : field) {
        if (c == '"')
            out += '"';
        out += c;
    }
    out += '"';
}

} // namespace

jsonPathText jsonPath(const std::string& path)
{
    jsonPathText out;
    bool valid = true;
    for (std::size_t at = 0; at < path.size();) {
        const std::size_t length = utf8SequenceLength(path, at);
        if (length == 0) {
            out.text += "\xEF\xBF\xBD"; // U+FFFD
            valid = false;
            ++at;
        } else {
            out.text.append(path, at, length);
            at += length;
        }
    }
    if (!valid) {
        static const char digits[] = "0123456789abcdef";
        for (char c : path) {
            const auto b = static_cast<unsigned char>(c);
            out.bytesHex += digits[b >> 4];
            out.bytesHex += digits[b & 0xF];
        }
    }
    return out;
}

bool decodeHexBytes(const std::string& hex, std::string* bytes)
{
    const auto value = [](char c) {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    if (hex.size() % 2 != 0)
        return false;
    bytes->clear();
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int high = value(hex[i]);
        const int low = value(hex[i + 1]);
        if (high < 0 || low < 0)
            return false;
        *bytes += static_cast<char>(high * 16 + low);
    }
    return true;
}

const std::vector<std::string> lineKeys = {
    "path", "pathBytes", "status", "verdict", "kind", "size", "imageType", "productCode",
    "productCodeText", "imageChecksum", "versionShort", "versionLong", "vendor", "product",
    "description", "sha256", "sha256Error", "error", "sections", "stop", "wordSum", "wordSumRefused"};

const std::vector<std::string> csvColumns = [] {
    std::vector<std::string> columns;
    for (const std::string& key : lineKeys)
        if (key != "sha256" && key != "sha256Error" && key != "sections" && key != "stop" && key != "wordSum" &&
            key != "wordSumRefused")
            columns.push_back(key);
    return columns;
}();

nlohmann::ordered_json jsonObject(const fileReport& r, bool withSections)
{
    const fwHdr& rec = r.record;
    const jsonPathText path = jsonPath(r.path);
    nlohmann::ordered_json out = {{"path", path.text}};
    if (!path.bytesHex.empty())
        out["pathBytes"] = path.bytesHex;
    out["status"] = r.status;
    out["verdict"] = verdictNames(r.status);
    out["kind"] = kindName(r.kind);
    if (r.size)
        out["size"] = *r.size;
    out["imageType"] = rec.imageType;
    out["productCode"] = rec.productCode;
    const std::string letters = productCodeLetters(r);
    if (!letters.empty())
        out["productCodeText"] = letters;
    out.update(nlohmann::ordered_json{
        {"imageChecksum", rec.imageChecksum},
        {"versionShort", shortVersionText(r)},
        {"versionLong", longVersionText(r)},
        {"vendor", fieldText(rec.vendor)},
        {"product", fieldText(rec.product)},
        {"description", fieldText(rec.description)},
    });
    if (!r.sha256.empty())
        out["sha256"] = r.sha256;
    if (!r.sha256Error.empty())
        out["sha256Error"] = r.sha256Error;
    if (!r.error.empty())
        out["error"] = r.error;
    if (withSections && r.walk) {
        out["sections"] = sectionsJson(*r.walk);
        out["stop"] = {{"offset", r.walk->result.offset}, {"reason", stopReasonText(r.walk->result)}};
    }
    if (withSections && r.wordSum)
        out["wordSum"] = *r.wordSum;
    if (withSections && !r.wordSumRefused.empty())
        out["wordSumRefused"] = r.wordSumRefused;
    return out;
}

std::string jsonLine(const nlohmann::ordered_json& object)
{
    // Bytes that are not UTF-8 cannot reach a line: paths go through
    // jsonPath and record texts are escaped to ASCII. Replacing keeps a
    // line whole should an object from elsewhere hold them.
    return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string jsonLine(const fileReport& report, bool withSections)
{
    return jsonLine(jsonObject(report, withSections));
}

std::string csvField(const nlohmann::ordered_json& object, const std::string& key)
{
    if (!object.contains(key))
        return {};
    const nlohmann::ordered_json& value = object[key];
    if (key == "verdict" && object.contains("status") && object["status"].is_number_integer())
        return verdictLabel(object["status"].get<int>());
    if (value.is_string())
        return value.get<std::string>();
    if (value.is_null())
        return {};
    return value.dump();
}

std::string csvHeader()
{
    std::string out;
    for (const std::string& column : csvColumns)
        out += (out.empty() ? "" : ",") + column;
    return out + "\r\n";
}

std::string csvRow(const nlohmann::ordered_json& object)
{
    std::string out;
    for (std::size_t i = 0; i < csvColumns.size(); ++i) {
        if (i != 0)
            out += ',';
        appendCsvField(out, csvField(object, csvColumns[i]));
    }
    return out + "\r\n";
}

std::string csvRow(const fileReport& report)
{
    return csvRow(jsonObject(report, false));
}

} // namespace fwdesc::describing
