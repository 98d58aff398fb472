// The module's only use of the library's internal interface: the
// classification on an open stream, the section walk with its report, the
// word sum and the names of the walk's faults.

#include "library_calls.h"

#include "describe.h"
#include "image_file.h"
#include "readers/readers.h"
#include "readers/section_walk.h"

namespace fwdesc::python {

namespace {

fileKind kindOf(imageKind kind)
{
    switch (kind) {
    case imageKind::none: return fileKind::none;
    case imageKind::named: return fileKind::named;
    case imageKind::sectioned: return fileKind::sectioned;
    case imageKind::fixedHeader: return fileKind::fixedHeader;
    }
    return fileKind::none;
}

imageKind describeOpen(const imageFile& file, fileDescription& out, integrityTap* tap = nullptr)
{
    const describeOutcome outcome = describeOpenImage(file, &out.record, tap);
    out.status = outcome.status;
    out.kind = kindOf(outcome.kind);
    if (outcome.failure != describeFailure::none)
        out.error = describeFailureText(outcome);
    return outcome.kind;
}

std::string faultText(walkFault fault, const char* whenNone)
{
    return fault == walkFault::none ? whenNone : walkFaultName(fault);
}

void recordSection(const sectionReport& report, void* context)
{
    const sectionType* entry = findSectionType(report.type);
    static_cast<std::vector<sectionEntry>*>(context)->push_back(sectionEntry{
        report.offset, report.type, entry != nullptr ? entry->name : "unknown", report.length,
        report.version, report.storedChecksum,
        report.checksumComputed ? std::optional<std::uint32_t>(report.computedChecksum) : std::nullopt,
        faultText(report.fault, "ok")});
}

} // namespace

const char* fileKindName(fileKind kind)
{
    switch (kind) {
    case fileKind::none: return imageKindName(imageKind::none);
    case fileKind::named: return imageKindName(imageKind::named);
    case fileKind::sectioned: return imageKindName(imageKind::sectioned);
    case fileKind::fixedHeader: return imageKindName(imageKind::fixedHeader);
    }
    return "none";
}

fileDescription describePath(const std::string& path)
{
    fileDescription out;
    const imageFile file(path.c_str());
    describeOpen(file, out);
    return out;
}

fileChecks checkPath(const std::string& path)
{
    fileChecks out;
    const imageFile file(path.c_str());
    integrityTap tap;
    tap.observer = recordSection;
    tap.context = &out.sections;
    const imageKind kind = describeOpen(file, out.description, &tap);
    // The walk's end and the word sum, from the reading that judged the
    // file or, where the reader did not run them (a file too short for
    // its first section header, a fixed header that failed its magic or
    // product code), from a check of its own.
    if (!runSkippedIntegrityCheck(file, kind, &tap))
        return out;
    if (out.description.kind == fileKind::sectioned) {
        out.walked = true;
        out.stopOffset = tap.walk.offset;
        out.stopReason = faultText(tap.walk.fault, "end of file");
    } else if (out.description.kind == fileKind::fixedHeader && tap.summed) {
        out.wordSum = tap.wordSum;
    }
    return out;
}

} // namespace fwdesc::python
