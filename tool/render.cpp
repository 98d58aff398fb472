#include "render.h"

#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

namespace fwdesc::tool {

namespace {

std::string hex32(std::uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(value));
    return text;
}

const char* sectionTypeName(std::uint32_t type)
{
    const sectionType* entry = findSectionType(type);
    return entry != nullptr ? entry->name : "unknown";
}

std::uint32_t versionWord(const fwHdr& record)
{
    std::uint32_t word;
    std::memcpy(&word, record.versionShort, sizeof word);
    return word;
}

std::string sectionVerdict(const sectionReport& s)
{
    return s.fault == walkFault::none ? "ok" : walkFaultName(s.fault);
}

std::string stopReason(const walkResult& result)
{
    return result.fault == walkFault::none ? "end of file" : walkFaultName(result.fault);
}

void appendLine(std::string& out, const char* label, const std::string& value)
{
    char head[32];
    std::snprintf(head, sizeof head, "  %-13s", label);
    out += head;
    out += value;
    out += '\n';
}

std::string joined(const std::vector<std::string>& names)
{
    std::string out;
    for (const auto& name : names)
        out += (out.empty() ? "" : ", ") + name;
    return out;
}

void appendSectionsText(std::string& out, const fileReport& r)
{
    if (r.walk) {
        for (const sectionReport& s : r.walk->sections) {
            char line[256];
            std::snprintf(line, sizeof line,
                          "    @%-8llu type %s %-11s length %-10u version %s checksum %s",
                          static_cast<unsigned long long>(s.offset), hex32(s.type).c_str(),
                          sectionTypeName(s.type), static_cast<unsigned>(s.length),
                          hex32(s.version).c_str(), hex32(s.storedChecksum).c_str());
            out += line;
            if (s.checksumComputed)
                out += " computed " + hex32(s.computedChecksum);
            out += "  " + sectionVerdict(s) + "\n";
        }
        appendLine(out, "stop", "offset " + std::to_string(r.walk->result.offset) + ": " +
                                    stopReason(r.walk->result));
    }
    if (r.wordSum) {
        char sum[16];
        std::snprintf(sum, sizeof sum, "0x%04X", static_cast<unsigned>(*r.wordSum));
        appendLine(out, "wordSum", sum);
    }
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
            {"verdict", sectionVerdict(s)}};
        entry["computedChecksum"] =
            s.checksumComputed ? nlohmann::ordered_json(s.computedChecksum) : nlohmann::ordered_json(nullptr);
        list.push_back(entry);
    }
    return list;
}

} // namespace

std::vector<std::string> verdictNames(int status)
{
    if (status == fwStatusFailed)
        return {"cannot be read"};
    if (status == fwStatusOk)
        return {"ok"};
    std::vector<std::string> names;
    if (status & fwStatusBadFormat)
        names.emplace_back("bad format");
    if (status & fwStatusBadProduct)
        names.emplace_back("wrong product");
    if (status & fwStatusCorrupt)
        names.emplace_back("corrupt");
    return names;
}

std::string productCodeLetters(const fileReport& report)
{
    // A fixed-header image's code is four bytes of the file, in file order;
    // the others are numbers, read most significant byte first.
    char letters[4];
    const std::uint32_t code = report.record.productCode;
    if (report.kind == imageKind::fixedHeader) {
        std::memcpy(letters, &report.record.productCode, 4);
    } else {
        for (int i = 0; i < 4; ++i)
            letters[i] = static_cast<char>((code >> (24 - 8 * i)) & 0xFF);
    }
    for (char c : letters)
        if (c < 0x20 || c > 0x7E)
            return {};
    return std::string(letters, 4);
}

std::string shortVersionText(const fileReport& report)
{
    if (report.kind == imageKind::sectioned)
        return hex32(versionWord(report.record));
    return fieldText(report.record.versionShort);
}

namespace {

// A word the record copied from the file's fixed header holds the file's
// four bytes in file order, so its value depends on the reading machine's
// byte order: shown with those bytes, it reads against a hex dump.
std::string withFileBytes(std::string shown, const std::uint32_t& word)
{
    unsigned char b[4];
    std::memcpy(b, &word, sizeof b);
    char bytes[32];
    std::snprintf(bytes, sizeof bytes, " (bytes %02X %02X %02X %02X)", b[0], b[1], b[2], b[3]);
    return shown + bytes;
}

} // namespace

std::string renderText(const fileReport& r, bool withSections)
{
    std::string out = escapeBytes(r.path.data(), r.path.size()) + "\n";
    appendLine(out, "kind", imageKindName(r.kind));
    if (r.status == fwStatusFailed) {
        appendLine(out, "verdict", "cannot be read: " + r.error);
        if (r.kind == imageKind::none)
            return out;
    } else {
        appendLine(out, "verdict", joined(verdictNames(r.status)));
    }
    const fwHdr& rec = r.record;
    const std::string letters = productCodeLetters(r);
    std::string productCode = hex32(rec.productCode) + (letters.empty() ? "" : " (" + letters + ")");
    std::string imageType = hex32(rec.imageType);
    std::string checksum = hex32(rec.imageChecksum);
    if (r.kind == imageKind::fixedHeader) {
        productCode = withFileBytes(productCode, rec.productCode);
        imageType = withFileBytes(imageType, rec.imageType);
        checksum = withFileBytes(checksum, rec.imageChecksum);
    }
    appendLine(out, "productCode", productCode);
    appendLine(out, "imageType", imageType);
    appendLine(out, "checksum", checksum);
    appendLine(out, "description", fieldText(rec.description));
    appendLine(out, "vendor", fieldText(rec.vendor));
    appendLine(out, "product", fieldText(rec.product));
    appendLine(out, "versionShort", shortVersionText(r));
    appendLine(out, "versionLong", fieldText(rec.versionLong));
    if (!r.sha256.empty() || !r.sha256Error.empty())
        appendLine(out, "sha256", r.sha256.empty() ? r.sha256Error : r.sha256);
    if (withSections)
        appendSectionsText(out, r);
    return out;
}

std::string renderLine(const fileReport& r)
{
    std::string out = escapeBytes(r.path.data(), r.path.size()) + ": ";
    if (r.kind != imageKind::none)
        out += std::string(imageKindName(r.kind)) + "; ";
    if (r.status == fwStatusFailed)
        return out + "cannot be read: " + r.error + "\n";
    const std::string letters = productCodeLetters(r);
    out += joined(verdictNames(r.status)) + "; product " + hex32(r.record.productCode);
    if (!letters.empty())
        out += " (" + letters + ")";
    const std::string version = shortVersionText(r);
    return out + (version.empty() ? "" : "; version " + version) + "\n";
}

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

nlohmann::ordered_json renderJsonObject(const fileReport& r, bool withSections)
{
    const fwHdr& rec = r.record;
    const jsonPathText path = jsonPath(r.path);
    nlohmann::ordered_json out = {{"path", path.text}};
    if (!path.bytesHex.empty())
        out["pathBytes"] = path.bytesHex;
    out.update(nlohmann::ordered_json{
        {"status", r.status},
        {"verdict", verdictNames(r.status)},
        {"kind", imageKindName(r.kind)},
        {"imageType", rec.imageType},
        {"productCode", rec.productCode},
    });
    const std::string letters = productCodeLetters(r);
    if (!letters.empty())
        out["productCodeText"] = letters;
    out.update(nlohmann::ordered_json{
        {"imageChecksum", rec.imageChecksum},
        {"versionShort", shortVersionText(r)},
        {"versionLong", fieldText(rec.versionLong)},
        {"vendor", fieldText(rec.vendor)},
        {"product", fieldText(rec.product)},
        {"description", fieldText(rec.description)},
    });
    if (r.fileSize)
        out["size"] = *r.fileSize;
    if (!r.sha256.empty())
        out["sha256"] = r.sha256;
    if (!r.sha256Error.empty())
        out["sha256Error"] = r.sha256Error;
    if (!r.error.empty())
        out["error"] = r.error;
    if (withSections && r.walk) {
        out["sections"] = sectionsJson(*r.walk);
        out["stop"] = {{"offset", r.walk->result.offset}, {"reason", stopReason(r.walk->result)}};
    }
    if (withSections && r.wordSum)
        out["wordSum"] = *r.wordSum;
    return out;
}

std::string renderJson(const fileReport& r, bool withSections)
{
    return renderJsonObject(r, withSections).dump();
}

} // namespace fwdesc::tool
