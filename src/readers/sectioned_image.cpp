// Sectioned images. The first section's header says what the image is:
// the high half of its type is the product number, the low half the image
// type (0x0700 firmware, 0xF4F4 boot image). Any other image type means
// the file is not a sectioned image and goes to the fixed-header reader.

#include <cstring>

#include "readers/readers.h"
#include "readers/section_walk.h"

namespace fwdesc {

namespace {

bool isSupportedProduct(std::uint32_t productNumber)
{
    return productNumber == 1 || productNumber == 2;
}

} // namespace

readerResult describeSectionedImage(fileReader& file, fwHdr* record, integrityTap* tap)
{
    std::uint8_t header[sectionHeaderSize];
    if (!file.rewind())
        return {fwStatusFailed, describeFailure::cannotPosition};
    std::size_t got = 0;
    switch (file.read(header, sizeof header, &got)) {
    case readEnd::complete: break;
    case readEnd::endOfFile: return {fwStatusFailed, describeFailure::tooShortForSection};
    case readEnd::error: return {fwStatusFailed, describeFailure::readError};
    }

    record->imageChecksum = readBigEndian32(header);
    record->productCode = readBigEndian16(header + 8);
    record->imageType = readBigEndian16(header + 10);
    const std::uint32_t version = readBigEndian32(header + 12);
    std::memcpy(record->versionShort, &version, sizeof version);
    std::memset(record->versionShort + sizeof version, 0,
                sizeof record->versionShort - sizeof version);

    int status = fwStatusOk;
    if (!isSupportedProduct(record->productCode))
        status |= fwStatusBadProduct;
    if (record->imageType == firmwareImageType)
        writeText(record->description, firmwareText);
    else if (record->imageType == bootImageType)
        writeText(record->description, bootImageText);
    else
        // Not a sectioned image: the fixed-header reader replaces this
        // status and everything written past the tag, so the walk's
        // verdict could not matter. Skip it.
        return {status | fwStatusBadFormat, describeFailure::none};

    if (!file.rewind())
        return {fwStatusFailed, describeFailure::cannotPosition};
    const walkResult walk = tap != nullptr ? walkSectionFile(file, tap->observer, tap->context)
                                           : walkSectionFile(file, nullptr, nullptr);
    if (tap != nullptr) {
        tap->walked = true;
        tap->walk = walk;
    }
    if (walk.fault != walkFault::none)
        status |= fwStatusCorrupt;

    if (status == fwStatusOk) {
        writeText(record->vendor, vendorText);
        writeText(record->product, sectionedProductText);
    }
    return {status, describeFailure::none};
}

} // namespace fwdesc
