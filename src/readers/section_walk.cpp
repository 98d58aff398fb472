// The section walk (the layout is in image_format.h). The walk reads the whole file with one request into one
// buffer and checks every section in place. Offsets are compared against
// what is left of the data, never added to lengths, so no length field can
// wrap the arithmetic, on 32-bit targets either.

#include "aligned_buffer.h"
#include "checksum/crc.h"
#include "file_status.h"
#include "readers/section_walk.h"

namespace fwdesc {

const sectionType* findSectionType(std::uint32_t type)
{
    for (const sectionType& entry : sectionTypeTable)
        if (entry.type == type)
            return &entry;
    return nullptr;
}

const char* walkFaultName(walkFault fault)
{
    switch (fault) {
    case walkFault::none: return "none";
    case walkFault::headerPastEnd: return "header past end";
    case walkFault::unknownType: return "unknown type";
    case walkFault::bodyPastEnd: return "body past end";
    case walkFault::checksumMismatch: return "checksum mismatch";
    case walkFault::notRegularFile: return "not a regular file";
    case walkFault::sizeUnavailable: return "size unavailable";
    case walkFault::tooLarge: return "file over the size limit";
    case walkFault::outOfMemory: return "out of memory";
    case walkFault::shortRead: return "short read";
    }
    return "unknown";
}

sectionReport checkSection(const std::uint8_t* data, std::size_t size,
                           std::size_t offset)
{
    sectionReport report{};
    report.offset = offset;
    const std::size_t available = offset < size ? size - offset : 0;
    if (available < sectionHeaderSize) {
        report.fault = walkFault::headerPastEnd;
        return report;
    }
    const std::uint8_t* section = data + offset;
    report.storedChecksum = readBigEndian32(section);
    report.length = readBigEndian32(section + 4);
    report.type = readBigEndian32(section + 8);
    report.version = readBigEndian32(section + 12);

    if (findSectionType(report.type) == nullptr) {
        report.fault = walkFault::unknownType;
        return report;
    }
    if (report.length > available - sectionHeaderSize) {
        report.fault = walkFault::bodyPastEnd;
        return report;
    }
    report.computedChecksum =
        updateCrc(section + 4, std::size_t{report.length} + 12, sectionCrcStart);
    report.checksumComputed = true;
    if (report.computedChecksum != report.storedChecksum)
        report.fault = walkFault::checksumMismatch;
    return report;
}

int verifySection(const std::uint8_t* section, std::size_t available,
                  std::uint32_t* lengthOut)
{
    const sectionReport report = checkSection(section, available, 0);
    if (report.fault != walkFault::none)
        return -1;
    *lengthOut = report.length;
    return 0;
}

walkResult walkSectionData(const std::uint8_t* data, std::size_t size,
                           sectionObserver observer, void* context)
{
    std::size_t offset = 0;
    while (offset < size) {
        const sectionReport report = checkSection(data, size, offset);
        if (observer != nullptr)
            observer(report, context);
        if (report.fault != walkFault::none)
            return {report.fault, offset, size};
        // The body lies inside the data, so this stays at most `size`.
        offset += sectionHeaderSize + report.length;
    }
    return {walkFault::none, offset, size};
}

namespace {

// The size of the open file from its status, without seeking. Only a
// regular file has a size that is its length: a device or a pipe reports
// 0 or nonsense, which must not let an image pass unchecked.
walkFault regularFileSize(std::FILE* file, std::uint64_t* size)
{
    fileStatus status;
    if (statOpenFile(file, &status) != 0)
        return walkFault::sizeUnavailable;
    if (!status.regular)
        return walkFault::notRegularFile;
    *size = status.size;
    return walkFault::none;
}

} // namespace

walkResult walkSectionStream(std::FILE* file, std::uint64_t size,
                             sectionObserver observer, void* context)
{
    if (size > maxSectionedFileSize)
        return {walkFault::tooLarge, 0, size};
    if (size == 0)
        return {walkFault::none, 0, 0};

    const auto length = static_cast<std::size_t>(size);
    const alignedBuffer buffer(length);
    if (buffer.data() == nullptr)
        return {walkFault::outOfMemory, 0, size};
    if (std::fread(buffer.data(), 1, length, file) != length)
        return {walkFault::shortRead, 0, size};
    return walkSectionData(buffer.data(), length, observer, context);
}

walkResult walkSectionFile(std::FILE* file, sectionObserver observer,
                           void* context)
{
    std::uint64_t size = 0;
    const walkFault sizeFault = regularFileSize(file, &size);
    if (sizeFault != walkFault::none)
        return {sizeFault, 0, 0};
    return walkSectionStream(file, size, observer, context);
}

int walkSections(std::FILE* file)
{
    return walkSectionFile(file, nullptr, nullptr).fault == walkFault::none ? 0 : -1;
}

} // namespace fwdesc
