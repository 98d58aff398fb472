#include "render.h"

#include <cstdio>

#include "describing/facts.h"

namespace fwdesc::tool {

namespace {

using namespace describing;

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
            if (s.checksumComputed)
                out += " computed " + hexWord(s.computedChecksum);
            out += "  " + sectionVerdictText(s) + "\n";
        }
        appendLine(out, "stop", "offset " + std::to_string(r.walk->result.offset) + ": " +
                                    stopReasonText(r.walk->result));
    }
    if (r.wordSum)
        appendLine(out, "wordSum", hexHalfWord(*r.wordSum));
}

} // namespace

std::string renderText(const fileReport& r, bool withSections)
{
    std::string out = escapeBytes(r.path) + "\n";
    appendLine(out, "kind", kindName(r.kind));
    if (r.status == fwStatusFailed) {
        appendLine(out, "verdict", "cannot be read: " + r.error);
        if (r.kind == imageKind::none)
            return out;
    } else {
        appendLine(out, "verdict", verdictLabel(r.status));
    }
    const fwHdr& rec = r.record;
    appendLine(out, "productCode", productCodeLabel(r));
    appendLine(out, "imageType", hexWord(rec.imageType));
    appendLine(out, "checksum", hexWord(rec.imageChecksum));
    appendLine(out, "description", fieldText(rec.description));
    appendLine(out, "vendor", fieldText(rec.vendor));
    appendLine(out, "product", fieldText(rec.product));
    appendLine(out, "versionShort", shortVersionText(r));
    appendLine(out, "versionLong", longVersionText(r));
    if (withSections)
        appendSectionsText(out, r);
    return out;
}

} // namespace fwdesc::tool
