// The module's only use of the library's internal interface: the
// classification on an open stream, the section walk with its report, the
// word sum and the names of the walk's faults.

#include "library_calls.h"

#include "describe.h"
#include "readers/readers.h"
#include "regular_file.h"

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

// Why the classification failed, from the reader that gave up.
std::string failureReason(imageKind kind, std::FILE* file)
{
    if (std::ferror(file))
        return "read error";
    switch (kind) {
    case imageKind::none: return "too short";
    case imageKind::named: return "name has no version";
    case imageKind::sectioned: return "too short for a section header";
    case imageKind::fixedHeader: return "too short for a fixed header";
    }
    return "cannot be read";
}

// Closes the stream and releases its buffer on every way out.
class openStream {
public:
    openStream(const std::string& path, std::string* error)
        : file_(openRegularFile(path, error))
    {
        if (file_ != nullptr)
            buffer_ = attachStreamBuffer(file_);
    }
    ~openStream()
    {
        if (file_ != nullptr)
            std::fclose(file_);
        releaseStreamBuffer(buffer_);
    }
    openStream(const openStream&) = delete;
    openStream& operator=(const openStream&) = delete;

    std::FILE* get() const { return file_; }

private:
    std::FILE* file_;
    void* buffer_ = nullptr;
};

void describeStream(std::FILE* file, fileDescription& out)
{
    imageKind kind = imageKind::none;
    out.status = describeImageStream(file, &out.record, &kind);
    out.kind = kindOf(kind);
    if (out.status == fwStatusFailed)
        out.error = failureReason(kind, file);
}

std::string faultText(walkFault fault, const char* whenNone)
{
    return fault == walkFault::none ? whenNone : walkFaultName(fault);
}

void walkStream(std::FILE* file, fileChecks& out)
{
    std::rewind(file);
    const walkResult result = walkSectionFile(
        file,
        [](const sectionReport& report, void* context) {
            const sectionType* entry = findSectionType(report.type);
            static_cast<std::vector<sectionEntry>*>(context)->push_back(sectionEntry{
                report.offset, report.type, entry != nullptr ? entry->name : "unknown",
                report.length, report.version, report.storedChecksum,
                report.checksumComputed ? std::optional<std::uint32_t>(report.computedChecksum)
                                        : std::nullopt,
                faultText(report.fault, "ok")});
        },
        &out.sections);
    out.walked = true;
    out.stopOffset = result.offset;
    out.stopReason = faultText(result.fault, "end of file");
}

void sumStream(std::FILE* file, fileChecks& out)
{
    std::rewind(file);
    std::uint16_t sum = 0;
    if (sumFileWords(file, &sum) == 0)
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
    openStream file(path, &out.error);
    if (file.get() != nullptr)
        describeStream(file.get(), out);
    return out;
}

fileChecks checkPath(const std::string& path)
{
    fileChecks out;
    openStream file(path, &out.description.error);
    if (file.get() == nullptr)
        return out;
    describeStream(file.get(), out.description);
    if (out.description.kind == fileKind::sectioned)
        walkStream(file.get(), out);
    else if (out.description.kind == fileKind::fixedHeader)
        sumStream(file.get(), out);
    return out;
}

} // namespace fwdesc::python
