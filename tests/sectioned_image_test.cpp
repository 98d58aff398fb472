// Sectioned images through the exported function: the first section's
// header in the record, the product and image type judged, every section
// walked.
#include <gtest/gtest.h>

#include "test_support.h"

#ifdef FWDESC_HAVE_ZLIB
#include <zlib.h>
#endif

namespace fwdesc::test {
namespace {

using test::operator<<; // table cases print as their labels

using imagebuild::section;

constexpr std::uint32_t rtos = 0x00010700;
constexpr std::uint32_t boot = 0x0001F4F4;
constexpr std::uint32_t fileSystem = 0x0001F5F5;
constexpr std::uint32_t systemOs = 0x0001F6F6;

std::uint32_t storedChecksum(const bytes& image)
{
    return (std::uint32_t{image[0]} << 24) | (std::uint32_t{image[1]} << 16) |
           (std::uint32_t{image[2]} << 8) | image[3];
}

// The record a sectioned image of this first section should give.
fwHdr expectedSectionedRecord(const bytes& image, std::uint32_t type, std::uint32_t version,
                              bool good)
{
    fwHdr record = preparedRecord();
    record.imageChecksum = storedChecksum(image);
    record.productCode = type >> 16;
    record.imageType = type & 0xFFFF;
    std::memcpy(record.versionShort, &version, sizeof version);
    std::strcpy(record.description, (type & 0xFFFF) == 0x0700 ? "Firmware" : "Boot image");
    if (good) {
        std::strcpy(record.vendor, "Quillmark Networks Company, L.P.");
        std::memcpy(record.product, "Vantrell KZ r-Frame QL24 Switch", 32);
    }
    return record;
}

// Each section's stored checksum against zlib: the complement of the
// standard CRC-32 of the section's bytes from offset 4 to its end. The
// builder computes it with the library's own code, which a fault shared
// by both would get past every whole-call test.
void expectChecksumsMatchZlib(const bytes& image, const std::vector<section>& sections)
{
#ifdef FWDESC_HAVE_ZLIB
    std::size_t offset = 0;
    for (const section& s : sections) {
        const std::size_t covered = 12 + s.body.size();
        ASSERT_LE(offset + 4 + covered, image.size());
        const auto crc = static_cast<std::uint32_t>(
            crc32(0L, image.data() + offset + 4, static_cast<uInt>(covered)));
        const bytes stored(image.begin() + static_cast<std::ptrdiff_t>(offset),
                           image.begin() + static_cast<std::ptrdiff_t>(offset + 4));
        if (s.corruptChecksum)
            EXPECT_NE(storedChecksum(stored), ~crc) << "section at " << offset;
        else
            EXPECT_EQ(storedChecksum(stored), ~crc) << "section at " << offset;
        offset += 16 + s.body.size();
    }
#else
    (void)image;
    (void)sections;
#endif
}

struct sectionedCase {
    const char* label;
    std::vector<section> sections;
    int status;
};

class SectionedImage : public ::testing::TestWithParam<sectionedCase> {};

TEST_P(SectionedImage, DescribesTheFirstSectionAndJudgesTheChain)
{
    const sectionedCase& c = GetParam();
    const bytes image = imagebuild::sectionedImage(c.sections);
    expectChecksumsMatchZlib(image, c.sections);
    fwHdr record = patternRecord();
    const std::string path = scratch().write("sectioned.bin", image);
    EXPECT_EQ(describe(path, &record), c.status);
    const fwHdr expected = expectedSectionedRecord(image, c.sections[0].type,
                                                   c.sections[0].version, c.status == 0);
    EXPECT_TRUE(sameBytes(record, expected)) << describeDifference(expected, record);
    EXPECT_TRUE(noOpenHandleOn(path));
}

INSTANTIATE_TEST_SUITE_P(
    Images, SectionedImage,
    ::testing::Values(
        sectionedCase{"firmware", {{rtos, 0x01020304, imagebuild::patternBytes(100)}}, 0},
        sectionedCase{"boot_image",
                      {{boot, 7, imagebuild::patternBytes(64, 2)},
                       {fileSystem, 8, imagebuild::patternBytes(333, 3)},
                       {systemOs, 9, imagebuild::patternBytes(1000, 4)}},
                      0},
        sectionedCase{"empty_bodies", {{rtos, 1, bytes(48)}, {boot, 2, {}}, {systemOs, 3, {}}}, 0},
        // Product 2 passes the header check, but no table type carries it.
        sectionedCase{"product_2", {{0x00020700, 1, bytes(60)}}, fwStatusCorrupt},
        sectionedCase{"product_3", {{0x00030700, 1, bytes(60)}}, fwStatusBadProduct | fwStatusCorrupt},
        sectionedCase{"product_0_boot", {{0x0000F4F4, 1, bytes(60)}}, fwStatusBadProduct | fwStatusCorrupt},
        // Product numbers with the top bit of their half set: widened
        // without sign (the record is compared whole).
        sectionedCase{"product_0x8000", {{0x80000700, 1, bytes(60)}}, fwStatusBadProduct | fwStatusCorrupt},
        sectionedCase{"product_0xFFFF_boot", {{0xFFFFF4F4, 1, bytes(60)}}, fwStatusBadProduct | fwStatusCorrupt},
        sectionedCase{"corrupt_second_section",
                      {{rtos, 1, bytes(60)}, {fileSystem, 1, bytes(10), true}}, fwStatusCorrupt},
        sectionedCase{"unknown_second_type", {{rtos, 1, bytes(60)}, {0x00010701, 1, bytes(10)}},
                      fwStatusCorrupt}),
    caseLabel{});

TEST(SectionedImageFile, HighProductNumbersAreZeroExtended)
{
    for (const std::uint32_t product : {0x8000u, 0x8001u, 0xFFFFu}) {
        fwHdr record{};
        EXPECT_EQ(describeBytes(imagebuild::sectionedImage({{product << 16 | 0x0700u, 1, bytes(60)}}), &record),
                  fwStatusBadProduct | fwStatusCorrupt);
        EXPECT_EQ(record.productCode, product) << std::hex << record.productCode;
        EXPECT_EQ(record.imageType, 0x0700u);
    }
}

TEST(SectionedImageFile, FlippedBodyBitIsCorrupt)
{
    const std::vector<section> sections = {{rtos, 5, imagebuild::patternBytes(200)}};
    bytes image = imagebuild::sectionedImage(sections);
    expectChecksumsMatchZlib(image, sections);
    image[150] ^= 0x10;
    fwHdr record{};
    EXPECT_EQ(describeBytes(image, &record), fwStatusCorrupt);
    EXPECT_EQ(fieldText(record.description), "Firmware");
    EXPECT_EQ(record.vendor[0], '\0');
}

TEST(SectionedImageFile, StrayBytesAfterTheLastSectionAreCorrupt)
{
    bytes image = imagebuild::sectionedImage({{rtos, 5, bytes(100)}});
    image.insert(image.end(), {1, 2, 3});
    fwHdr record{};
    EXPECT_EQ(describeBytes(image, &record), fwStatusCorrupt);
}

// Length fields that would wrap a 32-bit offset must fail cleanly.
class HugeLength : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(HugeLength, FailsWithoutReadingPastTheData)
{
    bytes image = imagebuild::sectionedImage({{rtos, 1, bytes(100)}});
    const std::uint32_t length = GetParam();
    for (std::size_t i = 0; i < 4; ++i)
        image[4 + i] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
    fwHdr record{};
    EXPECT_EQ(describeBytes(image, &record), fwStatusCorrupt);
}

INSTANTIATE_TEST_SUITE_P(Lengths, HugeLength,
                         ::testing::Values(0xFFFFFFFFu, 0xFFFFFFF0u, 0xFFFFFFF4u, 0x80000000u,
                                           101u));

TEST(SectionedImageFile, SizeLimitIsInclusive)
{
    constexpr std::size_t limit = 0x7F0000;
    const std::vector<section> sections = {{rtos, 1, bytes(limit - 16, 0x5A)}};
    const bytes atLimit = imagebuild::sectionedImage(sections);
    ASSERT_EQ(atLimit.size(), limit);
    expectChecksumsMatchZlib(atLimit, sections);
    fwHdr record{};
    EXPECT_EQ(describeBytes(atLimit, &record, "limit.bin"), fwStatusOk);

    // One byte more: refused whole, though its first section is good.
    bytes overLimit = atLimit;
    overLimit.push_back(0);
    EXPECT_EQ(describeBytes(overLimit, &record, "limit.bin"), fwStatusCorrupt);
}

TEST(SectionedImageFile, SizeOver4GiBIsRefusedNotWrapped)
{
    // A good 116-byte image grown, sparse, to 4 GiB + 116: a size cut to 32
    // bits would read as 116 and pass.
    const bytes image = imagebuild::sectionedImage({{rtos, 1, bytes(100)}});
    const std::string path = scratch().write("huge.bin", image);
    std::error_code ec;
    fs::resize_file(path, (std::uintmax_t{1} << 32) + image.size(), ec);
    if (ec)
        GTEST_SKIP() << "no sparse file here: " << ec.message();
    fwHdr record{};
    EXPECT_EQ(describe(path, &record), fwStatusCorrupt);
    fs::remove(path);
}

TEST(SectionedImageFile, FileSystemFirstGoesToTheFixedHeaderReader)
{
    // Image type 0xF5F5 is not one of a sectioned image: the file is judged
    // as a fixed-header image (wrong magic and product code).
    const bytes image = imagebuild::sectionedImage({{fileSystem, 1, imagebuild::patternBytes(600)}});
    fwHdr record{};
    EXPECT_EQ(describeBytes(image, &record), fwStatusBadFormat | fwStatusBadProduct);
    EXPECT_EQ(0, std::memcmp(&record.imageType, image.data(), 4));
    EXPECT_EQ(0, std::memcmp(record.vendor, image.data() + 32, 64));
}

} // namespace
} // namespace fwdesc::test
