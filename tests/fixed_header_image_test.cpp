// Fixed-header images through the exported function: the header copied
// into the record, magic and product code judged, the version cut, and
// the word sum over the whole file.
#include <gtest/gtest.h>

#include "fixed_header_fixture.h"
#include "test_support.h"

namespace fwdesc::test {
namespace {

using test::operator<<; // table cases print as their labels

using imagebuild::fixedHeader;

// Every case starts from the shared sample header.
fixedHeader goodHeader(const std::string& productCode = "VANL")
{
    return fixture::sampleFixedHeader(productCode);
}

// The record a fixed-header image gives: its header from byte 4 on, the
// description emptied after a "1." version, the version text cut.
fwHdr expectedFixedRecord(const bytes& image, const std::string& cutVersion)
{
    fwHdr record = preparedRecord();
    std::memcpy(reinterpret_cast<std::uint8_t*>(&record) + 4, image.data(), 512);
    if (image[24] == '1' && image[25] == '.')
        record.description[0] = '\0';
    std::memset(record.versionShort, 0, sizeof record.versionShort);
    std::memcpy(record.versionShort, cutVersion.data(), cutVersion.size());
    // Bytes of the version text behind the cut's NUL stay as the file has them.
    for (std::size_t i = cutVersion.size() + 1; i < 8; ++i)
        record.versionShort[i] = static_cast<char>(image[24 + i]);
    return record;
}

struct fixedCase {
    const char* label;
    fixedHeader header;
    std::size_t bodySize;
    int status;
    std::string cutVersion;
};

fixedHeader with(fixedHeader h, void (*change)(fixedHeader&))
{
    change(h);
    return h;
}

class FixedHeaderImage : public ::testing::TestWithParam<fixedCase> {};

TEST_P(FixedHeaderImage, CopiesTheHeaderAndJudgesIt)
{
    const fixedCase& c = GetParam();
    const bytes image = imagebuild::fixedHeaderImage(c.header, imagebuild::patternBytes(c.bodySize));
    fwHdr record = patternRecord();
    const std::string path = scratch().write("fixed.bin", image);
    EXPECT_EQ(describe(path, &record), c.status);
    const fwHdr expected = expectedFixedRecord(image, c.cutVersion);
    EXPECT_TRUE(sameBytes(record, expected)) << describeDifference(expected, record);
    EXPECT_TRUE(noOpenHandleOn(path));
}

INSTANTIATE_TEST_SUITE_P(
    Images, FixedHeaderImage,
    ::testing::Values(
        fixedCase{"vanl", goodHeader("VANL"), 5000, 0, "2.1.30"},
        fixedCase{"vipe", goodHeader("VIPE"), 8192, 0, "2.1.30"},
        fixedCase{"header_only", goodHeader(), 0, 0, "2.1.30"},
        fixedCase{"eight_digits", with(goodHeader(), [](fixedHeader& h) { h.version = "12345678"; }),
                  10, 0, "1234567"},
        fixedCase{"starts_with_letter", with(goodHeader(), [](fixedHeader& h) { h.version = "v2.1"; }),
                  10, 0, ""},
        fixedCase{"slash_and_dots_kept", with(goodHeader(), [](fixedHeader& h) { h.version = "3/4.5 x"; }),
                  10, 0, "3/4.5"},
        // The cut at the edges of its class, '.' 0x2E to '9' 0x39: '/'
        // 0x2F inside is kept; '-' 0x2D and ':' 0x3A just outside, and
        // letters, stop it.
        fixedCase{"cut_keeps_slash", with(goodHeader(), [](fixedHeader& h) { h.version = "2/1/9"; }),
                  10, 0, "2/1/9"},
        fixedCase{"cut_at_dash", with(goodHeader(), [](fixedHeader& h) { h.version = "2.1-9"; }),
                  10, 0, "2.1"},
        fixedCase{"cut_at_colon", with(goodHeader(), [](fixedHeader& h) { h.version = "2.1:9"; }),
                  10, 0, "2.1"},
        fixedCase{"cut_at_lower_letter", with(goodHeader(), [](fixedHeader& h) { h.version = "2.1a9"; }),
                  10, 0, "2.1"},
        fixedCase{"cut_at_upper_letter", with(goodHeader(), [](fixedHeader& h) { h.version = "20Z.1"; }),
                  10, 0, "20"},
        fixedCase{"cut_at_first_dash", with(goodHeader(), [](fixedHeader& h) { h.version = "-2.1"; }),
                  10, 0, ""},
        // A "1." version empties the description and changes no status.
        fixedCase{"version_1_dot", with(goodHeader(), [](fixedHeader& h) { h.version = "1.5.2"; }),
                  10, 0, "1.5.2"},
        fixedCase{"wrong_magic",
                  with(goodHeader(), [](fixedHeader& h) { h.magic = {0x0B, 'R', 'U', 'M'}; }), 10,
                  fwStatusBadFormat, "2.1.30"},
        fixedCase{"wrong_product", goodHeader("VANM"), 10, fwStatusBadProduct, "2.1.30"},
        // Wrong magic and product: 3, and the (unbalanced) sum is not taken.
        fixedCase{"wrong_magic_and_product", with(goodHeader("XXXX"), [](fixedHeader& h) {
                      h.magic = {0, 0, 0, 0};
                      h.balanceSum = false;
                  }),
                  10, fwStatusBadFormat | fwStatusBadProduct, "2.1.30"},
        fixedCase{"unbalanced_sum", with(goodHeader(), [](fixedHeader& h) { h.balanceSum = false; }),
                  4096 * 3 + 100, fwStatusCorrupt, "2.1.30"}),
    caseLabel{});

// A magic word wrong in any one of its four bytes, the product code right.
TEST(FixedHeaderImageFile, MagicWrongInEachByteIsBadFormat)
{
    for (std::size_t i = 0; i < 4; ++i) {
        for (const unsigned flip : {0x01u, 0x80u}) {
            fixedHeader h = goodHeader();
            h.magic[i] = static_cast<std::uint8_t>(h.magic[i] ^ flip);
            fwHdr record{};
            EXPECT_EQ(describeBytes(imagebuild::fixedHeaderImage(h), &record), fwStatusBadFormat)
                << "byte " << i << " flipped by " << flip;
        }
    }
}

TEST(FixedHeaderImageFile, OddLastByteIsNotSummed)
{
    bytes image = imagebuild::fixedHeaderImage(goodHeader(), imagebuild::patternBytes(4096 * 2));
    image.push_back(0x7F);
    fwHdr record{};
    EXPECT_EQ(describeBytes(image, &record), fwStatusOk);
}

TEST(FixedHeaderImageFile, EveryBlockOfTheFileIsSummed)
{
    // A change far behind the first block must be seen.
    bytes image = imagebuild::fixedHeaderImage(goodHeader(), imagebuild::patternBytes(4096 * 5));
    image[4096 * 4 + 7] ^= 0x01;
    fwHdr record{};
    EXPECT_EQ(describeBytes(image, &record), fwStatusCorrupt);
}

TEST(FixedHeaderImageFile, ShortHeaderFailsWithWhatArrivedInTheRecord)
{
    // Neither named nor sectioned, and shorter than 512 bytes.
    const bytes image = imagebuild::patternBytes(300, 9);
    fwHdr record = patternRecord();
    EXPECT_EQ(describeBytes(image, &record), fwStatusFailed);
    fwHdr expected = preparedRecord();
    std::memcpy(reinterpret_cast<std::uint8_t*>(&expected) + 4, image.data(), image.size());
    EXPECT_TRUE(sameBytes(record, expected)) << describeDifference(expected, record);
}

TEST(FixedHeaderImageFile, TextFieldsNeedNoNul)
{
    fixedHeader h = goodHeader();
    h.vendor = std::string(64, 'V');
    h.product = std::string(32, 'P');
    fwHdr record{};
    ASSERT_EQ(describeBytes(imagebuild::fixedHeaderImage(h), &record), fwStatusOk);
    EXPECT_EQ(fieldText(record.vendor), std::string(64, 'V'));
    EXPECT_EQ(fieldText(record.product), std::string(32, 'P'));
}

} // namespace
} // namespace fwdesc::test
