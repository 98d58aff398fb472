// Fixed-header images (the layout is in image_format.h). The header is
// copied unchanged into the record from byte 4 on; the word sum of the
// whole file (checksum/word_sum.h) must be zero.

#include <algorithm>

#include "aligned_buffer.h"
#include "checksum/word_sum.h"
#include "readers/readers.h"

namespace fwdesc {

namespace {

constexpr std::size_t versionCutLimit = 7;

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
// file, with an odd last byte of a block left out. Only the last block
// can be short, since a read of the reader returns less than asked only
// at the end; so reading chunks of whole blocks and summing each chunk as
// one run of words gives the same sum, with far fewer requests.
wordSumResult sumFileWords(fileReader& file, const wordSumSettings& settings)
{
    fileStatus status;
    const bool sized = file.status(&status) == 0 && status.regular;
    if (sized && status.size > settings.sizeLimit)
        return {wordSumEnd::overSizeLimit, 0};
    if (settings.chunkSize == 0 || settings.chunkSize % wordSumBlockSize != 0)
        return {wordSumEnd::outOfMemory, 0};
    const alignedBuffer chunk(
        sized ? readBufferSize(settings.chunkSize, status.size, wordSumBlockSize) : settings.chunkSize);
    if (chunk.data() == nullptr)
        return {wordSumEnd::outOfMemory, 0};
    // Reading one byte past the limit tells a file over it from one at it.
    const std::uint64_t readLimit = settings.sizeLimit + 1;
    std::uint64_t total = 0;
    std::uint16_t sum = 0;
    while (total < readLimit) {
        const auto want =
            static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), readLimit - total));
        std::size_t got = 0;
        const readEnd end = file.read(chunk.data(), want, &got);
        // A sum of what arrived before a read error says nothing about the
        // image.
        if (end == readEnd::error)
            return {wordSumEnd::readError, 0};
        total += got;
        if (total > settings.sizeLimit)
            return {wordSumEnd::overSizeLimit, 0};
        sum = sumBlockWords(chunk.data(), got, sum);
        if (end == readEnd::endOfFile)
            break;
    }
    return {wordSumEnd::complete, sum};
}

readerResult describeFixedHeaderImage(fileReader& file, fwHdr* record, integrityTap* tap)
{
    auto* header = reinterpret_cast<std::uint8_t*>(record) + offsetof(fwHdr, imageType);
    if (!file.rewind())
        return {fwStatusFailed, describeFailure::cannotPosition};
    std::size_t got = 0;
    switch (file.read(header, fixedHeaderSize, &got)) {
    case readEnd::complete: break;
    case readEnd::endOfFile: return {fwStatusFailed, describeFailure::tooShortForFixedHeader};
    case readEnd::error: return {fwStatusFailed, describeFailure::readError};
    }

    int status = fwStatusOk;
    const std::uint8_t* productCode = header + (offsetof(fwHdr, productCode) - offsetof(fwHdr, imageType));
    if (!bytesAre(header, fixedMagic))
        status = fwStatusBadFormat;
    if (!bytesAre(productCode, productCodeVanl) && !bytesAre(productCode, productCodeVipe))
        status |= fwStatusBadProduct;
    if (record->versionShort[0] == '1' && record->versionShort[1] == '.')
        record->description[0] = '\0';
    cutVersionText(record->versionShort);

    if (!file.rewind())
        return {fwStatusFailed, describeFailure::cannotPosition};
    if (status != fwStatusOk)
        return {status, describeFailure::none};
    const wordSumResult sum = sumFileWords(file);
    switch (sum.end) {
    case wordSumEnd::complete: break;
    case wordSumEnd::overSizeLimit:
        if (tap != nullptr)
            tap->sumOverLimit = true;
        return {fwStatusCorrupt, describeFailure::none};
    case wordSumEnd::readError: return {fwStatusFailed, describeFailure::readError};
    case wordSumEnd::outOfMemory: return {fwStatusFailed, describeFailure::outOfMemory};
    }
    if (tap != nullptr) {
        tap->summed = true;
        tap->wordSum = sum.sum;
    }
    return {sum.sum == 0 ? fwStatusOk : fwStatusCorrupt, describeFailure::none};
}

} // namespace fwdesc
