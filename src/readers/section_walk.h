// The section walk: checks that a whole file is a chain of good sections
// (image_format.h has the layout), and reports what it saw on the way.
#ifndef FWDESC_READERS_SECTION_WALK_H
#define FWDESC_READERS_SECTION_WALK_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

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
    shortRead,        // fewer bytes arrived than the file's size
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

// Returns 0 and stores the body length when the section at the start of
// `section[0..available)` is good, -1 otherwise.
int verifySection(const std::uint8_t* section, std::size_t available,
                  std::uint32_t* lengthOut);

// Called for every section the walk visits, good or bad.
using sectionObserver = void (*)(const sectionReport& report, void* context);

struct walkResult {
    walkFault fault;
    std::uint64_t offset; // where the walk stopped
    std::uint64_t size;   // the file's size, when it was had
};

// Walks `data[0..size)` as a chain of sections.
walkResult walkSectionData(const std::uint8_t* data, std::size_t size,
                           sectionObserver observer, void* context);

// Reads `size` bytes from the stream's current position into one buffer,
// with one request, and walks them. Sizes over the limit are refused
// before anything is read.
walkResult walkSectionStream(std::FILE* file, std::uint64_t size,
                             sectionObserver observer, void* context);

// Takes the size from the open file's status (it must be a regular file),
// then walks as above. The observer may be null.
walkResult walkSectionFile(std::FILE* file, sectionObserver observer,
                           void* context);

// 0 when the whole file is a chain of good sections, -1 otherwise.
int walkSections(std::FILE* file);

} // namespace fwdesc

#endif
