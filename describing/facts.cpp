/*
 * Turns the numbers in a file's report into the words shown for them. Each function depends on its
 * arguments alone, and the label functions are built from the simpler ones, so a changed name or
 * format reaches every label that uses it. The image kind matters for the product code and the
 * short version, because the record stores these differently from kind to kind.
 */
#include "describing/facts.h"

#include <cstdio>
#include <cstring>

#include "readers/section_walk.h"

namespace fwdesc::describing {

const char* statusBitName(int bit)
{
    switch (bit) {
    case fwStatusBadFormat: return "bad format";
    case fwStatusBadProduct: return "wrong product";
    case fwStatusCorrupt: return "corrupt";
    default: return "unknown";
    }
}

std::vector<std::string> verdictNames(int status)
{
    // This test must come before the bit loop: -1 has every bit set and would otherwise be listed
    // as all three faults.
    if (status == fwStatusFailed)
        return {"cannot be read"};
    if (status == fwStatusOk)
        return {"ok"};
    std::vector<std::string> names;
    // A bit outside statusBits adds no name, so a status made only of such bits gives an empty
    // list.
    for (int bit : statusBits)
        if (status & bit)
            names.emplace_back(statusBitName(bit));
    return names;
}

std::string verdictLabel(int status)
{
    std::string label;
    for (const std::string& name : verdictNames(status))
        label += (label.empty() ? "" : ", ") + name;
    return label;
}

const char* kindName(imageKind kind)
{
    return imageKindName(kind);
}

std::string hexWord(std::uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(value));
    return text;
}

std::string hexHalfWord(std::uint16_t value)
{
    char text[8];
    std::snprintf(text, sizeof text, "0x%04X", static_cast<unsigned>(value));
    return text;
}

std::string productCodeLetters(const fileReport& report)
{
    char letters[4];
    const std::uint32_t code = report.record.productCode;
    if (report.kind == imageKind::fixedHeader) {
        // The code's bytes are taken as they lie in memory, which is their order in the file. On a
        // little-endian machine 0x4C4E4156 gives "VANL"; the shifts of the other branch would give
        // "LNAV".
        std::memcpy(letters, &report.record.productCode, sizeof letters);
    } else {
        for (int i = 0; i < 4; ++i)
            letters[i] = static_cast<char>((code >> (24 - 8 * i)) & 0xFF);
    }
    // One unprintable byte drops all four letters. Bytes from 0x80 up fail either way: as a signed
    // char they are below 0x20, as an unsigned one above 0x7E.
    for (char c : letters)
        if (c < 0x20 || c > 0x7E)
            return {};
    return std::string(letters, sizeof letters);
}

std::string productCodeLabel(std::uint32_t code, const std::string& letters)
{
    return hexWord(code) + (letters.empty() ? "" : " (" + letters + ")");
}

std::string productCodeLabel(const fileReport& report)
{
    return productCodeLabel(report.record.productCode, productCodeLetters(report));
}

std::string shortVersionText(const fileReport& report)
{
    if (report.kind == imageKind::sectioned) {
        std::uint32_t word;
        // For this kind the field holds a binary word, not text; memcpy reads it without needing
        // the field to be aligned.
        std::memcpy(&word, report.record.versionShort, sizeof word);
        return hexWord(word);
    }
    return fieldText(report.record.versionShort);
}

std::string longVersionText(const fileReport& report)
{
    return fieldText(report.record.versionLong);
}

const char* sectionTypeName(std::uint32_t type)
{
    const sectionType* entry = findSectionType(type);
    return entry != nullptr ? entry->name : "unknown";
}

std::string sectionVerdictText(const sectionReport& section)
{
    return section.fault == walkFault::none ? "ok" : walkFaultName(section.fault);
}

std::string stopReasonText(const walkResult& result)
{
    // For a whole walk, no fault means that it reached the end, so the text differs from a
    // section's "ok".
    return result.fault == walkFault::none ? "end of file" : walkFaultName(result.fault);
}

} // namespace fwdesc::describing
