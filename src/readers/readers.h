// The image readers, the section walk and its checksum. Internal to the
// library: nothing here is exported from the shared library; the static
// library gives the tool and the tests the same code the DLL runs.
#ifndef FWDESC_READERS_H
#define FWDESC_READERS_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "fwdesc.h"

namespace fwdesc {

// Constant texts written into the record, each with its NUL.
constexpr char familyPrefix[] = "kevro";
constexpr char vendorText[] = "Quillmark Networks Company, L.P.";
constexpr char namedProductText[] = "Quillmark KEVRO r-Frame";
constexpr char sectionedProductText[] = "Vantrell KZ r-Frame QL24 Switch";
constexpr char standardFirmwareText[] = "Standard firmware";
constexpr char cryptoFirmwareText[] = "Crypto firmware";
constexpr char firmwareText[] = "Firmware";
constexpr char bootImageText[] = "Boot image";

static_assert(sizeof(sectionedProductText) == sizeof(fwHdr::product),
              "the sectioned product text fills its field, NUL included");

// Writes a constant text with its NUL into a record field it fits.
template <std::size_t FieldSize, std::size_t TextSize>
void writeText(char (&field)[FieldSize], const char (&text)[TextSize])
{
    static_assert(TextSize <= FieldSize, "the text fits its field");
    std::memcpy(field, text, TextSize);
}

// The first 64 bytes of the file, the lead text of a named image.
constexpr std::size_t leadTextSize = 64;

// Named images: fills the record from the lead text (its byte 5 already
// NUL). Returns 0, or -1 when the name lacks the version pattern.
int describeNamedImage(const char (&leadText)[leadTextSize], fwHdr* record);

// Sectioned images: the first 16 bytes as a section header, then the walk.
// Returns -1 on a short header, else status bits; fwStatusBadFormat means
// the file is not a sectioned image.
int describeSectionedImage(std::FILE* file, fwHdr* record);

// Fixed-header images: the 512-byte header copied into record bytes 4..515,
// then the magic, product code and word sum. Returns -1 or status bits.
int describeFixedHeaderImage(std::FILE* file, fwHdr* record);

// ---- Section walk ----------------------------------------------------------

constexpr std::size_t sectionHeaderSize = 16;
// Larger files are refused before anything is read.
constexpr std::uint64_t maxSectionedFileSize = 0x7F0000;

struct sectionType {
    char name[16];
    std::uint32_t type;
};
constexpr std::size_t sectionTypeCount = 4;
extern const sectionType sectionTypeTable[sectionTypeCount];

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

// ---- Checksum --------------------------------------------------------------

// The reflected CRC-32 register (polynomial 0xEDB88320) after feeding
// `length` bytes into a register that holds `crc`. No pre- or
// post-inversion: the caller starts at 0xFFFFFFFF and keeps the register.
std::uint32_t updateCrc(const std::uint8_t* data, std::size_t length,
                        std::uint32_t crc);

// The bit-at-a-time definition, kept as the reference for the fast forms.
std::uint32_t updateCrcBitwise(const std::uint8_t* data, std::size_t length,
                               std::uint32_t crc);

// ---- Word sum --------------------------------------------------------------

constexpr std::size_t wordSumBlockSize = 4096;

// Sums the big-endian 16-bit words of the stream from its current position
// to its end, block by block. Returns 0 and stores the sum, or -1 when the
// stream reports a read error.
int sumFileWords(std::FILE* file, std::uint16_t* sum);

// The sum of the whole big-endian words of one block; an odd last byte is
// not added.
std::uint16_t sumBlockWords(const std::uint8_t* block, std::size_t length,
                            std::uint16_t sum);

} // namespace fwdesc

#endif // FWDESC_READERS_H
