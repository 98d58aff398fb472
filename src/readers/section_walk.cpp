// The section walk (the layout is in image_format.h). Over bytes in memory
// it checks every section in place; over a stream it reads fixed-size
// chunks and checks each section as its bytes arrive, so that a call holds
// one chunk whatever the file's size, and the checksum reads each body
// while the read has just left it in the cache. Offsets are compared
// against what is left of the data, never added to lengths, so no length
// field can wrap the arithmetic, on 32-bit targets either.

#include <algorithm>
#include <cstring>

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
    case walkFault::sizeMismatch: return "more data than the file's size";
    }
    return "unknown";
}

namespace {

// The four big-endian fields of the 16-byte header at `header`, for the
// section at `offset`; nothing judged yet.
sectionReport decodeSectionHeader(const std::uint8_t* header, std::uint64_t offset)
{
    sectionReport report{};
    report.offset = offset;
    report.storedChecksum = readBigEndian32(header);
    report.length = readBigEndian32(header + 4);
    report.type = readBigEndian32(header + 8);
    report.version = readBigEndian32(header + 12);
    return report;
}

} // namespace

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
    report = decodeSectionHeader(section, offset);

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

walkResult walkSectionData(const std::uint8_t* data, std::size_t size,
                           sectionObserver observer, void* context)
{
    std::size_t offset = 0;
    do {
        const sectionReport report = checkSection(data, size, offset);
        if (observer != nullptr)
            observer(report, context);
        if (report.fault != walkFault::none)
            return {report.fault, offset, size};
        // The body lies inside the data, so this stays at most `size`.
        offset += sectionHeaderSize + report.length;
    } while (offset < size);
    return {walkFault::none, offset, size};
}

namespace {

// The size of the open file from its status, without seeking. Only a
// regular file has a size that is its length: a device or a pipe reports
// 0 or nonsense, which must not let an image pass unchecked.
walkFault regularFileSize(const fileReader& file, std::uint64_t* size)
{
    fileStatus status;
    if (file.status(&status) != 0)
        return walkFault::sizeUnavailable;
    if (!status.regular)
        return walkFault::notRegularFile;
    *size = status.size;
    return walkFault::none;
}

} // namespace

namespace {

bool reachesPastEnd(walkFault fault)
{
    return fault == walkFault::headerPastEnd || fault == walkFault::bodyPastEnd;
}

// Whether the end of what was read is the end of a file of the stated
// size, and if not, why.
walkFault endOfContents(const streamContents& contents, std::uint64_t sizeLimit)
{
    if (contents.readError)
        return walkFault::shortRead;
    if (contents.bytesRead > sizeLimit)
        return walkFault::tooLarge;
    if (contents.bytesRead < contents.statedSize)
        return walkFault::shortRead;
    if (contents.bytesRead > contents.statedSize)
        return walkFault::sizeMismatch;
    return walkFault::none;
}

struct reportFilter {
    sectionObserver observer;
    void* context;
    bool trueEnd; // whether a section reaching past the data is bad
};

} // namespace

walkResult walkStreamContents(const std::uint8_t* data, const streamContents& contents,
                              std::uint64_t sizeLimit, sectionObserver observer,
                              void* context)
{
    if (contents.statedSize > sizeLimit)
        return {walkFault::tooLarge, 0, contents.statedSize};
    const walkFault endFault = endOfContents(contents, sizeLimit);
    const auto walked =
        static_cast<std::size_t>(std::min<std::uint64_t>(contents.bytesRead, sizeLimit));
    reportFilter filter{observer, context, endFault == walkFault::none};
    walkResult result = walkSectionData(
        data, walked,
        [](const sectionReport& report, void* f) {
            const auto* to = static_cast<const reportFilter*>(f);
            if (to->observer != nullptr && (to->trueEnd || !reachesPastEnd(report.fault)))
                to->observer(report, to->context);
        },
        &filter);
    if (endFault != walkFault::none &&
        (result.fault == walkFault::none || reachesPastEnd(result.fault)))
        result.fault = endFault;
    result.size = contents.statedSize;
    return result;
}

namespace {

// The streamed walk's state between chunks: the section being checked,
// the part of its header that has arrived, and its checksum register.
class sectionStreamer {
public:
    sectionStreamer(sectionObserver observer, void* context)
        : observer_(observer), context_(context)
    {
    }

    // Checks what `bytes[0..count)` completes. False when a section failed
    // (the walk is over: result()).
    bool feed(const std::uint8_t* bytes, std::size_t count);

    // The result once the data has ended without a failed section.
    walkResult finish(const streamContents& contents, std::uint64_t sizeLimit);

    const walkResult& result() const { return result_; }

private:
    // The header at `header` (in the bytes read, or gathered in header_).
    bool headerComplete(const std::uint8_t* header);
    bool bodyComplete();
    void report(const sectionReport& r) const
    {
        if (observer_ != nullptr)
            observer_(r, context_);
    }
    bool stop(const sectionReport& r)
    {
        report(r);
        result_ = {r.fault, r.offset, 0};
        return false;
    }

    sectionObserver observer_;
    void* context_;
    std::uint64_t offset_ = 0; // of the section being checked
    std::uint8_t header_[sectionHeaderSize];
    std::size_t headerBytes_ = 0;
    bool inBody_ = false;
    sectionReport current_{}; // the header's fields, once inBody_
    std::uint32_t bodyLeft_ = 0;
    std::uint32_t crc_ = sectionCrcStart;
    walkResult result_{};
};

bool sectionStreamer::feed(const std::uint8_t* bytes, std::size_t count)
{
    while (count > 0) {
        // The checksum covers the header from its fifth byte on, then the
        // body: where the whole header lies in these bytes, one run of the
        // checksum takes both. A header split between reads is gathered
        // first, and summed on its own.
        const std::uint8_t* summedFrom = bytes;
        if (!inBody_) {
            const bool whole = headerBytes_ == 0 && count >= sectionHeaderSize;
            if (whole) {
                if (!headerComplete(bytes))
                    return false;
                summedFrom = bytes + 4;
                bytes += sectionHeaderSize;
                count -= sectionHeaderSize;
            } else {
                const std::size_t take = std::min(sectionHeaderSize - headerBytes_, count);
                std::memcpy(header_ + headerBytes_, bytes, take);
                headerBytes_ += take;
                bytes += take;
                count -= take;
                if (headerBytes_ < sectionHeaderSize)
                    return true;
                if (!headerComplete(header_))
                    return false;
                crc_ = updateCrc(header_ + 4, sectionHeaderSize - 4, crc_);
                summedFrom = bytes;
            }
        }
        const std::size_t take = std::min<std::size_t>(bodyLeft_, count);
        crc_ = updateCrc(summedFrom, static_cast<std::size_t>(bytes - summedFrom) + take, crc_);
        bodyLeft_ -= static_cast<std::uint32_t>(take);
        bytes += take;
        count -= take;
        if (bodyLeft_ == 0 && !bodyComplete())
            return false;
    }
    return true;
}

// The type test comes first: a section of unknown type is not summed.
bool sectionStreamer::headerComplete(const std::uint8_t* header)
{
    current_ = decodeSectionHeader(header, offset_);
    if (findSectionType(current_.type) == nullptr) {
        current_.fault = walkFault::unknownType;
        return stop(current_);
    }
    crc_ = sectionCrcStart;
    bodyLeft_ = current_.length;
    inBody_ = true;
    return true;
}

bool sectionStreamer::bodyComplete()
{
    current_.computedChecksum = crc_;
    current_.checksumComputed = true;
    if (crc_ != current_.storedChecksum) {
        current_.fault = walkFault::checksumMismatch;
        return stop(current_);
    }
    report(current_);
    offset_ += sectionHeaderSize + std::uint64_t{current_.length};
    inBody_ = false;
    headerBytes_ = 0;
    return true;
}

walkResult sectionStreamer::finish(const streamContents& contents, std::uint64_t sizeLimit)
{
    const walkFault endFault = endOfContents(contents, sizeLimit);
    const bool betweenSections = !inBody_ && headerBytes_ == 0 && offset_ > 0;
    if (endFault != walkFault::none)
        return {endFault, offset_, contents.statedSize};
    if (betweenSections)
        return {walkFault::none, offset_, contents.statedSize};
    sectionReport last{};
    last.offset = offset_;
    if (inBody_) {
        last = current_; // header fields, not summed
        last.fault = walkFault::bodyPastEnd;
    } else {
        last.fault = walkFault::headerPastEnd;
    }
    report(last);
    return {last.fault, offset_, contents.statedSize};
}

} // namespace

walkResult walkSectionStream(fileReader& file, std::uint64_t statedSize,
                             sectionObserver observer, void* context,
                             const streamWalkSettings& settings)
{
    if (statedSize > settings.sizeLimit)
        return {walkFault::tooLarge, 0, statedSize};
    if (settings.chunkSize == 0)
        return {walkFault::outOfMemory, 0, statedSize};
    const alignedBuffer chunk(
        readBufferSize(settings.chunkSize, statedSize, std::min(settings.chunkSize, pageAlignment)));
    if (chunk.data() == nullptr)
        return {walkFault::outOfMemory, 0, statedSize};

    // Reading one byte past the limit tells a file over it from one at it.
    const std::uint64_t readLimit = settings.sizeLimit + 1;
    sectionStreamer streamer(observer, context);
    streamContents contents{statedSize, 0, false};
    std::uint64_t total = 0;
    bool ended = false;
    while (!ended && total < readLimit) {
        const auto want =
            static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), readLimit - total));
        std::size_t got = 0;
        const readEnd end = file.read(chunk.data(), want, &got);
        if (end != readEnd::complete) {
            ended = true;
            contents.readError = end == readEnd::error;
        }
        // Bytes past the limit are not walked: they only tell it is passed.
        const std::uint64_t walkable =
            total < settings.sizeLimit ? std::min<std::uint64_t>(got, settings.sizeLimit - total) : 0;
        total += got;
        if (!streamer.feed(chunk.data(), static_cast<std::size_t>(walkable))) {
            walkResult result = streamer.result();
            result.size = statedSize;
            return result;
        }
    }
    contents.bytesRead = static_cast<std::size_t>(total);
    return streamer.finish(contents, settings.sizeLimit);
}

walkResult walkSectionFile(fileReader& file, sectionObserver observer,
                           void* context)
{
    std::uint64_t size = 0;
    const walkFault sizeFault = regularFileSize(file, &size);
    if (sizeFault != walkFault::none)
        return {sizeFault, 0, 0};
    return walkSectionStream(file, size, observer, context);
}

} // namespace fwdesc
