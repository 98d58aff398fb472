/*
 * Turns one file's report into text for people: a block of labelled lines, or a single line. Both
 * forms put the path first, and a failed file gets its error where the verdict would stand. The
 * block is built by appending to one string, with the section trace and word sum last when asked
 * for. Nothing here prints or reads a file; the caller gets the finished string.
 */
#include "render.h"

#include <cstdio>
#include <cstring>

#include "describing/facts.h"

namespace fwdesc::tool {

namespace {

using namespace describing;

// The label is padded to 13 columns after two spaces, so values line up: `kind` is followed by
// nine spaces, `versionShort` by one. Only the label goes through the fixed buffer, so a long
// value is not cut.
void appendLine(std::string& out, const char* label, const std::string& value)
{
    char head[32];
    std::snprintf(head, sizeof head, "  %-13s", label);
    out += head;
    out += value;
    out += '\n';
}

void appendSectionsText(std::string& out, const fileReport& r)
{
    if (r.walk) {
        for (const sectionReport& s : r.walk->sections) {
            char line[256];
            std::snprintf(line, sizeof line,
                          "    @%-8llu type %s %-11s length %-10u version %s checksum %s",
                          static_cast<unsigned long long>(s.offset), hexWord(s.type).c_str(),
                          sectionTypeName(s.type), static_cast<unsigned>(s.length),
                          hexWord(s.version).c_str(), hexWord(s.storedChecksum).c_str());
            out += line;
            // A stored checksum without a computed one beside it means that none was computed for
            // this section.
            if (s.checksumComputed)
                out += " computed " + hexWord(s.computedChecksum);
            out += "  " + sectionVerdictText(s) + "\n";
        }
        // Written even when the walk found no section, so the reason it stopped is still shown.
        appendLine(out, "stop", "offset " + std::to_string(r.walk->result.offset) + ": " +
                                    stopReasonText(r.walk->result));
    }
    if (r.wordSum)
        appendLine(out, "wordSum", hexHalfWord(*r.wordSum));
    if (!r.wordSumRefused.empty())
        appendLine(out, "wordSum", "not taken: " + r.wordSumRefused);
}

} // namespace

namespace {

// A word the record copied from the file's fixed header holds the file's
// four bytes in file order, so its value depends on the reading machine's
// byte order: shown with those bytes, it reads against a hex dump.
std::string withFileBytes(const std::string& shown, const std::uint32_t& word)
{
    // Copying the memory, not shifting the value, keeps file order on any machine: file bytes 12
    // 34 56 78 read as 0x78563412 on a little-endian one, yet are shown as 12 34 56 78.
    unsigned char b[4];
    std::memcpy(b, &word, sizeof b);
    char bytes[32];
    std::snprintf(bytes, sizeof bytes, " (bytes %02X %02X %02X %02X)", b[0], b[1], b[2], b[3]);
    return shown + bytes;
}

} // namespace

std::string renderText(const fileReport& r, bool withSections)
{
    std::string out = pathText(r.path) + "\n";
    appendLine(out, "kind", kindName(r.kind));
    if (r.status == fwStatusFailed) {
        appendLine(out, "verdict", "cannot be read: " + r.error);
        // With a kind known despite the failure, the record's fields are still shown below the
        // error.
        if (r.kind == imageKind::none)
            return out;
    } else {
        appendLine(out, "verdict", verdictLabel(r.status));
    }
    const fwHdr& rec = r.record;
    std::string productCode = productCodeLabel(r);
    std::string imageType = hexWord(rec.imageType);
    std::string checksum = hexWord(rec.imageChecksum);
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
    appendLine(out, "versionLong", longVersionText(r));
    // Neither string is set when no digest was asked for, and the line is left out.
    if (!r.sha256.empty() || !r.sha256Error.empty())
        appendLine(out, "sha256", r.sha256.empty() ? r.sha256Error : r.sha256);
    if (withSections)
        appendSectionsText(out, r);
    return out;
}

std::string renderLine(const fileReport& r)
{
    std::string out = pathText(r.path) + ": ";
    if (r.kind != imageKind::none)
        out += std::string(kindName(r.kind)) + "; ";
    // The kind, when known, already stands before the error here.
    if (r.status == fwStatusFailed)
        return out + "cannot be read: " + r.error + "\n";
    out += verdictLabel(r.status) + "; product " + productCodeLabel(r);
    const std::string version = shortVersionText(r);
    return out + (version.empty() ? "" : "; version " + version) + "\n";
}

} // namespace fwdesc::tool
