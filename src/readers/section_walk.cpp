// The section walk. A sectioned image is a chain of sections laid back to
// back from the first byte of the file:
//
//   offset 0  checksum  CRC register over bytes 4 .. 16 + length - 1
//          4  length    number of body bytes
//          8  type      high half the product number, low half the kind
//         12  version
//         16  body
//
// all big-endian. The walk reads the whole file with one request into one
// buffer and checks every section in place. Offsets are compared against
// what is left of the data, never added to lengths, so no length field can
// wrap the arithmetic, on 32-bit targets either.

#include <new>
#include <sys/stat.h>
#include <sys/types.h>

#include "readers.h"

namespace fwdesc {

const sectionType sectionTypeTable[sectionTypeCount] = {
    {"Boot", 0x0001F4F4u},
    {"File System", 0x0001F5F5u},
    {"SystemOS", 0x0001F6F6u},
    {"RTOS", 0x00010700u},
};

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
        updateCrc(section + 4, std::size_t{report.length} + 12, 0xFFFFFFFFu);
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
#ifdef _WIN32
    struct __stat64 status;
    if (_fstat64(_fileno(file), &status) != 0)
        return walkFault::sizeUnavailable;
    if ((status.st_mode & _S_IFMT) != _S_IFREG)
        return walkFault::notRegularFile;
#else
    struct stat status;
    if (fstat(fileno(file), &status) != 0)
        return walkFault::sizeUnavailable;
    if (!S_ISREG(status.st_mode))
        return walkFault::notRegularFile;
#endif
    if (status.st_size < 0)
        return walkFault::sizeUnavailable;
    *size = static_cast<std::uint64_t>(status.st_size);
    return walkFault::none;
}

// Page-aligned: a read into a buffer that starts a few bytes past a page
// boundary is markedly slower.
constexpr std::size_t walkBufferAlignment = 4096;

struct walkBuffer {
    explicit walkBuffer(std::size_t size)
        : bytes(static_cast<std::uint8_t*>(::operator new(
              size, std::align_val_t{walkBufferAlignment}, std::nothrow)))
    {
    }
    ~walkBuffer()
    {
        ::operator delete(bytes, std::align_val_t{walkBufferAlignment});
    }
    walkBuffer(const walkBuffer&) = delete;
    walkBuffer& operator=(const walkBuffer&) = delete;

    std::uint8_t* bytes;
};

} // namespace

walkResult walkSectionStream(std::FILE* file, std::uint64_t size,
                             sectionObserver observer, void* context)
{
    if (size > maxSectionedFileSize)
        return {walkFault::tooLarge, 0, size};
    if (size == 0)
        return {walkFault::none, 0, 0};

    const auto length = static_cast<std::size_t>(size);
    walkBuffer buffer(length);
    if (buffer.bytes == nullptr)
        return {walkFault::outOfMemory, 0, size};
    if (std::fread(buffer.bytes, 1, length, file) != length)
        return {walkFault::shortRead, 0, size};
    return walkSectionData(buffer.bytes, length, observer, context);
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
