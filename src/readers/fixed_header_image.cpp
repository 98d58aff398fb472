// Fixed-header images. The file begins with a 512-byte header laid out as
// the record from byte 4 on, and is copied there unchanged:
//
//   offset   0  magic: 0B 'R' 'U' 'N'
//            4  product code: "VANL" or "VIPE"
//            8  not interpreted (20 bytes)
//           24  version text (8)      32 vendor (64)     96 product (32)
//          128  description (128)   256 further text (256)
//
// Integrity: the 16-bit sum of all big-endian words of the whole file is
// zero (word_sum.cpp).

#include "readers.h"

namespace fwdesc {

namespace {

constexpr std::size_t fixedHeaderSize = 512;
constexpr std::size_t versionCutLimit = 7;

constexpr std::uint8_t fixedMagic[4] = {0x0B, 'R', 'U', 'N'};
constexpr std::uint8_t productCodeVanl[4] = {'V', 'A', 'N', 'L'};
constexpr std::uint8_t productCodeVipe[4] = {'V', 'I', 'P', 'E'};

static_assert(sizeof(fwHdr) - offsetof(fwHdr, imageType) == fixedHeaderSize,
              "the record from byte 4 on is the fixed header");

// Compared as bytes, so the test holds on a host of either byte order.
bool wordIs(const std::uint32_t& word, const std::uint8_t (&bytes)[4])
{
    return std::memcmp(&word, bytes, sizeof bytes) == 0;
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

int describeFixedHeaderImage(std::FILE* file, fwHdr* record)
{
    auto* header = reinterpret_cast<std::uint8_t*>(record) + offsetof(fwHdr, imageType);
    std::rewind(file);
    if (std::fread(header, 1, fixedHeaderSize, file) != fixedHeaderSize)
        return fwStatusFailed;

    int status = fwStatusOk;
    if (!wordIs(record->imageType, fixedMagic))
        status = fwStatusBadFormat;
    if (!wordIs(record->productCode, productCodeVanl) &&
        !wordIs(record->productCode, productCodeVipe))
        status |= fwStatusBadProduct;
    if (record->versionShort[0] == '1' && record->versionShort[1] == '.')
        record->description[0] = '\0';
    cutVersionText(record->versionShort);

    std::rewind(file);
    if (status != fwStatusOk)
        return status;
    std::uint16_t sum = 0;
    if (sumFileWords(file, &sum) != 0)
        return fwStatusFailed;
    return sum == 0 ? fwStatusOk : fwStatusCorrupt;
}

} // namespace fwdesc
