// The three image readers, one per kind. Internal to the library: nothing
// here is exported from the shared library; the static library gives the
// tool and the tests the same code the DLL runs.
#ifndef FWDESC_READERS_READERS_H
#define FWDESC_READERS_READERS_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "describe.h"
#include "file_reader.h"
#include "fwdesc.h"
#include "readers/image_format.h"
#include "readers/section_walk.h"

namespace fwdesc {

// Constant texts written into the record, each with its NUL.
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

// What the readers saw of an image's integrity, for a caller that reports
// it as well as the verdict (the tool's --sections): each section the walk
// visited and where it stopped, and the word sum, from the same reading
// that judged the image. The exported function passes none.
//
// The byte observer sees every byte the readers read, once, in file
// order from the first, in the same reads that judge the file (for a
// digest of the file without reading it twice). Which bytes that is
// depends on the kind: a named image is judged by its first 64 bytes; a
// sectioned image is read whole when the walk runs to its end, a fixed-
// header image when its magic and product code are right and it is
// within the size limit. `observedToEnd` tells, after the call, whether
// the observer has seen every byte of the file; if not, the caller reads
// the rest for it with observeRestOfFile (describe.h).
struct integrityTap {
    sectionObserver observer = nullptr; // called for each section visited
    void* context = nullptr;
    bool walked = false;                // the walk ran: `walk` holds its end
    walkResult walk{};
    bool summed = false;                // the word sum ran to the end: `wordSum` holds it
    std::uint16_t wordSum = 0;
    // The word sum was refused or stopped: the file is over
    // maxFixedHeaderFileSize ("file over the size limit",
    // walkFaultName(walkFault::tooLarge)).
    bool sumOverLimit = false;

    byteObserver bytes = nullptr; // called with the bytes read, as they are read
    void* bytesContext = nullptr;
    std::uint64_t observedBytes = 0; // after the call: how many the observer saw
    bool observedToEnd = false;      // ... and whether they are the whole file
};

// What a reader gave: the status and, for fwStatusFailed, why.
struct readerResult {
    int status;
    describeFailure failure;
};

// Named images: fills the record from the lead text (its byte 5 already
// NUL). Returns 0, or -1 when the name lacks the version pattern.
int describeNamedImage(const char (&leadText)[leadTextSize], fwHdr* record);

// Sectioned images: the first 16 bytes as a section header, then the walk.
// Fails on a short header, a read error or a file that cannot be rewound;
// else status bits: fwStatusBadFormat means the file is not a sectioned
// image.
readerResult describeSectionedImage(fileReader& file, fwHdr* record, integrityTap* tap = nullptr);

// Fixed-header images: the 512-byte header copied into record bytes 4..515,
// then the magic, product code and word sum. Fails on a short header, a
// read error, a file that cannot be rewound or no buffer for the sum; else
// status bits.
readerResult describeFixedHeaderImage(fileReader& file, fwHdr* record, integrityTap* tap = nullptr);

// How the word sum of a file ended.
enum class wordSumEnd {
    complete,      // every byte of the file was summed
    overSizeLimit, // the file's stated size, or what it holds, is over the limit
    readError,
    outOfMemory,   // no buffer for the sum
};

struct wordSumResult {
    wordSumEnd end;
    std::uint16_t sum; // for complete
};

// The word sum's settings: the size of its one read buffer (whole blocks)
// and the size limit. Only tests choose others.
struct wordSumSettings {
    std::size_t chunkSize;
    std::uint64_t sizeLimit;
};

// What the word sum reads at once: 128 blocks, 512 KiB. The sum runs far
// faster than the copy out of the page cache, so what counts is how many
// reads a large image takes: against 1 MiB reads, a 256 MiB image summed
// in 64 KiB reads measured 0.77 of the read's speed, in 256 KiB 0.92, in
// 512 KiB 0.95, in 768 KiB 0.90 (the chunk no longer in the core's
// second-level cache). A buffer that large is mapped afresh on every call
// (section_walk.h): on a large image that costs a small part of the call;
// a file the status states smaller gets a buffer no larger than it needs
// (its size and one byte more, in whole blocks), so a small image costs a
// heap block, as before.
constexpr std::size_t wordSumChunkSize = 512 * 1024;
constexpr wordSumSettings defaultWordSum{wordSumChunkSize, maxFixedHeaderFileSize};

// Sums the big-endian 16-bit words of the file from its current position
// (the caller rewinds) to its end, block by block. A file whose status
// states a size over the limit is refused before anything is read, and no
// more than the limit + 1 bytes are ever read: one past the limit ends
// the sum as overSizeLimit, however much the file claims or keeps
// growing.
wordSumResult sumFileWords(fileReader& file, const wordSumSettings& settings = defaultWordSum);

} // namespace fwdesc

#endif
