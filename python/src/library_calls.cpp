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

void describeOpen(const imageFile& file, fileDescription& out, integrityTap* tap = nullptr)
{
    const describeOutcome outcome = describeOpenImage(file, &out.record, tap);
    out.status = outcome.status;
    out.kind = kindOf(outcome.kind);
    if (outcome.failure != describeFailure::none)
        out.error = describeFailureText(outcome);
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

bool rewound(std::FILE* file)
{
    if (std::fseek(file, 0, SEEK_SET) != 0)
        return false;
    std::clearerr(file);
    return true;
}

// The walk's end, from the reading that judged the file or, when the
// reader did not walk (a file too short for its first header), from a
// walk of its own.
void walkStream(const imageFile& file, const integrityTap& tap, fileChecks& out)
{
    walkResult result = tap.walk;
    if (!tap.walked) {
        out.sections.clear();
        std::FILE* stream = file.get();
        if (stream == nullptr || !rewound(stream))
            return;
        result = walkSectionFile(stream, recordSection, &out.sections);
    }
    out.walked = true;
    out.stopOffset = result.offset;
    out.stopReason = faultText(result.fault, "end of file");
}

// The word sum, from the reader or, when it stopped at the magic or the
// product code, summed here.
void sumStream(const imageFile& file, const integrityTap& tap, fileChecks& out)
{
    if (tap.summed) {
        out.wordSum = tap.wordSum;
        return;
    }
    std::FILE* stream = file.get();
    std::uint16_t sum = 0;
    if (stream != nullptr && rewound(stream) && sumFileWords(stream, &sum) == 0)
        out.wordSum = sum;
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
    describeOpen(file, out.description, &tap);
    if (out.description.kind == fileKind::sectioned)
        walkStream(file, tap, out);
    else if (out.description.kind == fileKind::fixedHeader)
        sumStream(file, tap, out);
    return out;
}

} // namespace fwdesc::python
