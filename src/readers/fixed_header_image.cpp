// Fixed-header images (the layout is in image_format.h). The header is
// copied unchanged into the record from byte 4 on; the word sum of the
// whole file (checksum/word_sum.h) must be zero.

#include "aligned_buffer.h"
#include "checksum/word_sum.h"
#include "readers/readers.h"

namespace fwdesc {

namespace {

constexpr std::size_t versionCutLimit = 7;

// What the word sum reads at once: 16 blocks, the walk's chunk size (for
// the same reasons, section_walk.h).
constexpr std::size_t wordSumChunkSize = 64 * 1024;

static_assert(sizeof(fwHdr) - offsetof(fwHdr, imageType) == fixedHeaderSize,
              "the record from byte 4 on is the fixed header");

// Compared as bytes, so the test holds on a host of either byte order, and
// read through a byte pointer: the host may place the packed record at any
// address, where a reference to one of its words would be misaligned.
bool bytesAre(const std::uint8_t* at, const std::uint8_t (&bytes)[4])
{
    return std::memcmp(at, bytes, sizeof bytes) == 0;
}

// The numeric part of the version text: '.', '/' and digits, at most 7.
void cutVersionText(char (&version)[8])
{
    std::size_t i = 0;
    while (i < versionCutLimit && version[i] >= '.' && version[i] <= '9')
        ++i;
    version[i] = '\0';
}

} // namespace

// The sum is defined block by block, 4096 bytes from the start of the
// stream, with an odd last byte of a block left out. Only the last block
// can be short, since a read returns less than asked only at the end; so
// reading chunks of whole blocks and summing each chunk as one run of
// words gives the same sum, with far fewer requests.
int sumFileWords(std::FILE* file, std::uint16_t* sum)
{
    static_assert(wordSumChunkSize % wordSumBlockSize == 0, "a chunk is whole blocks");
    const alignedBuffer chunk(wordSumChunkSize);
    if (chunk.data() == nullptr)
        return fwStatusFailed;
    std::uint16_t total = 0;
    std::size_t got;
    do {
        got = std::fread(chunk.data(), 1, wordSumChunkSize, file);
        total = sumBlockWords(chunk.data(), got, total);
    } while (got == wordSumChunkSize);
    // A read error ends the reads like the end of the file does; a sum of
    // what arrived so far says nothing about the image.
    if (std::ferror(file))
        return fwStatusFailed;
    *sum = total;
    return 0;
}

int describeFixedHeaderImage(std::FILE* file, fwHdr* record, integrityTap* tap)
{
    auto* header = reinterpret_cast<std::uint8_t*>(record) + offsetof(fwHdr, imageType);
    if (!rewindStream(file) || std::fread(header, 1, fixedHeaderSize, file) != fixedHeaderSize)
        return fwStatusFailed;

    int status = fwStatusOk;
    const std::uint8_t* productCode = header + (offsetof(fwHdr, productCode) - offsetof(fwHdr, imageType));
    if (!bytesAre(header, fixedMagic))
        status = fwStatusBadFormat;
    if (!bytesAre(productCode, productCodeVanl) && !bytesAre(productCode, productCodeVipe))
        status |= fwStatusBadProduct;
    if (record->versionShort[0] == '1' && record->versionShort[1] == '.')
        record->description[0] = '\0';
    cutVersionText(record->versionShort);

    if (!rewindStream(file))
        return fwStatusFailed;
    if (status != fwStatusOk)
        return status;
    std::uint16_t sum = 0;
    if (sumFileWords(file, &sum) != 0)
        return fwStatusFailed;
    if (tap != nullptr) {
        tap->summed = true;
        tap->wordSum = sum;
    }
    return sum == 0 ? fwStatusOk : fwStatusCorrupt;
}

} // namespace fwdesc
