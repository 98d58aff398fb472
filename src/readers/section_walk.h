// The section walk: checks that a whole file is a chain of good sections
// (image_format.h has the layout), and reports what it saw on the way.
#ifndef FWDESC_READERS_SECTION_WALK_H
#define FWDESC_READERS_SECTION_WALK_H

#include <cstddef>
#include <cstdint>

#include "file_reader.h"
#include "readers/image_format.h"

namespace fwdesc {

// The table entry for `type`, or null when the type is unknown.
const sectionType* findSectionType(std::uint32_t type);

inline std::uint32_t readBigEndian32(const std::uint8_t* word)
{
    return (std::uint32_t{word[0]} << 24) | (std::uint32_t{word[1]} << 16) |
           (std::uint32_t{word[2]} << 8) | std::uint32_t{word[3]};
}

inline std::uint16_t readBigEndian16(const std::uint8_t* word)
{
    return static_cast<std::uint16_t>((word[0] << 8) | word[1]);
}

// Why a section, or the walk, stopped. `none` for a good section or walk.
enum class walkFault {
    none,
    headerPastEnd,    // fewer than 16 bytes left for the header
    unknownType,      // type not in sectionTypeTable
    bodyPastEnd,      // length reaches past the data
    checksumMismatch, // stored checksum differs from the computed one
    notRegularFile,   // the open file has no meaningful size
    sizeUnavailable,  // its status could not be had
    tooLarge,         // over maxSectionedFileSize
    outOfMemory,      // the walk buffer could not be had
    shortRead,        // fewer bytes arrived than the file's size, or a read failed
    sizeMismatch,     // more bytes arrived than the file's size
};

const char* walkFaultName(walkFault fault);

// One section as the walk saw it. `computedChecksum` is only meaningful
// when `checksumComputed`: the type test comes first, and a section whose
// body lies past the data is never summed.
struct sectionReport {
    std::uint64_t offset;
    std::uint32_t storedChecksum;
    std::uint32_t length;
    std::uint32_t type;
    std::uint32_t version;
    std::uint32_t computedChecksum;
    bool checksumComputed;
    walkFault fault;
};

// Checks the section at `offset` of `data[0..size)`, reading nothing
// outside it.
sectionReport checkSection(const std::uint8_t* data, std::size_t size,
                           std::size_t offset);

// Called for every section the walk visits, good or bad.
using sectionObserver = void (*)(const sectionReport& report, void* context);

struct walkResult {
    walkFault fault;
    std::uint64_t offset; // where the walk stopped
    std::uint64_t size;   // the size the file's status (or the caller) stated
};

// Walks `data[0..size)` as a chain of sections. At least one section is
// checked: empty data is not a good chain.
walkResult walkSectionData(const std::uint8_t* data, std::size_t size,
                           sectionObserver observer, void* context);

// What reading a stream from its position to its end brought.
struct streamContents {
    std::uint64_t statedSize; // what the file's status says it holds
    std::size_t bytesRead;    // until the end, a read error or the limit + 1
    bool readError;
};

// The walk over a stream's contents, judged as a whole: the bytes the file
// actually holds, up to `sizeLimit`, are walked as a chain; where the chain
// reaches the end of those bytes, that end must be the file's end, and the
// stated size must agree with it. Otherwise the walk stops there, at the
// first section not checked, with the reason: a read error or fewer bytes
// than stated (shortRead), more than the limit (tooLarge), more than
// stated (sizeMismatch). A stated size over the limit is refused before
// anything is read. The section that reached past such an end is not
// reported: it was not checked. This is the reference for the streamed
// walk, which gives the same result and reports without holding the file.
walkResult walkStreamContents(const std::uint8_t* data, const streamContents& contents,
                              std::uint64_t sizeLimit, sectionObserver observer,
                              void* context);

// The streamed walk's settings: the size of its one read buffer and the
// size limit. Only tests and fuzzing choose others.
struct streamWalkSettings {
    std::size_t chunkSize;
    std::uint64_t sizeLimit;
};

// 120 KiB: the largest buffer, aligned to a page, that glibc's allocator
// still takes from the heap, reused from call to call, with its defaults
// and with the lowest mmap threshold it allows (128 KiB, as
// MALLOC_MMAP_THRESHOLD_=131072 sets it). A larger one is mapped and
// unmapped on every call, and its pages' first writes then cost more than
// the fewer reads save: 256 KiB measured 1.5 times slower on an 8 MB image
// there, and only 3% faster where it was reused. Against 64 KiB, half as
// many reads: 5 to 10% faster on an 8 MB image, whose body the checksum
// reads while the read has just left it in the core's cache. A file
// stated smaller gets a buffer of its size and a byte more
// (readBufferSize, aligned_buffer.h).
constexpr std::size_t sectionWalkChunkSize = 120 * 1024;
constexpr streamWalkSettings defaultStreamWalk{sectionWalkChunkSize, maxSectionedFileSize};

// Reads the file from its current position to its end (at most the limit
// + 1 bytes) in chunks, checking every section as its bytes arrive and
// feeding its body to the checksum chunk by chunk; it stops reading at the
// first bad section. Holds one chunk and one section header. The result
// and the reports are those of walkStreamContents over what the file
// holds, `statedSize` being the size the caller was told.
walkResult walkSectionStream(fileReader& file, std::uint64_t statedSize,
                             sectionObserver observer, void* context,
                             const streamWalkSettings& settings = defaultStreamWalk);

// Takes the stated size from the open file's status (it must be a regular
// file), then walks as above. The observer may be null.
walkResult walkSectionFile(fileReader& file, sectionObserver observer,
                           void* context);

} // namespace fwdesc

#endif
