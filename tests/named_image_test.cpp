// Named images, through the exported function: the whole record is
// compared, so every byte the reader should not write is seen to stay zero.
#include <gtest/gtest.h>

#include "test_support.h"

namespace fwdesc::test {
namespace {

using test::operator<<; // table cases print as their labels

struct namedCase {
    const char* label;
    std::string name; // the file's first bytes; NUL-padded to 64
    int status;
    std::uint32_t imageType;
    std::string versionLong;
    std::string versionShort; // the field's bytes up to 8, rest zero
};

// The expected record of a named image with these findings.
fwHdr expectedNamedRecord(const namedCase& c)
{
    fwHdr record = preparedRecord();
    if (c.status != 0)
        return record;
    record.imageType = c.imageType;
    record.productCode = 0x4B455652;
    std::strcpy(record.description, c.imageType == 0 ? "Standard firmware" : "Crypto firmware");
    std::strcpy(record.vendor, "Quillmark Networks Company, L.P.");
    std::strcpy(record.product, "Quillmark KEVRO r-Frame");
    std::memcpy(record.versionLong, c.versionLong.data(), c.versionLong.size());
    std::memcpy(record.versionShort, c.versionShort.data(), c.versionShort.size());
    return record;
}

class NamedImage : public ::testing::TestWithParam<namedCase> {};

TEST_P(NamedImage, FillsTheRecordFromTheName)
{
    const namedCase& c = GetParam();
    fwHdr record = patternRecord();
    const std::string path = scratch().write("named.bin", imagebuild::namedImage(c.name));
    EXPECT_EQ(describe(path, &record), c.status);
    const fwHdr expected = expectedNamedRecord(c);
    EXPECT_TRUE(sameBytes(record, expected)) << describeDifference(expected, record);
    EXPECT_TRUE(noOpenHandleOn(path));
}

const std::string nul(1, '\0');

INSTANTIATE_TEST_SUITE_P(
    Names, NamedImage,
    ::testing::Values(
        // The worked examples.
        namedCase{"crypto", "kevro-alpha-bet.345-67.QR8/", 0, 1, "34.5(67)QR8", "34.5.67"},
        namedCase{"upper_case_prefix", "KEVRO-abc-de.346-21.TUV9/", 0, 0, "34.6(21)TUV9", "34.6.21"},
        namedCase{"dot_at_13_standard", "kevro-abcdefg.345-6.X/", 0, 0, "34.5(6)X", "34.5.6"},
        namedCase{"dot_at_14_crypto", "kevro-abcdefgh.345-6.X/", 0, 1, "34.5(6)X", "34.5.6"},
        namedCase{"two_char_first_group", "kevro-abcdefghij.3456-7.W/", 0, 1, "34.56(7)W", "34.56.7"},
        namedCase{"no_third_group", "kevro-a.345-67", 0, 0, "34.5(67)", "34.5.67"},
        namedCase{"second_group_cut", "kevro-a.345-678x9.XYZ/", 0, 0, "34.5(678)", "34.5.678"},
        namedCase{"third_group_cut_at_16", "kevro-a.345-67.ABCDEFGHIJKLMNOPQRSTU/", 0, 0,
                  "34.5(67)ABCDEFGH", "34.5.67"},
        namedCase{"dash_right_after_major", "kevro-x.34-5.Y", -1, 0, "", ""},
        namedCase{"first_group_too_long", "kevro-x.34567-8.Z", -1, 0, "", ""},
        // The rule against '-' right after the two major characters, alone:
        // a '-' at v+3 or v+4 would satisfy the other rule.
        namedCase{"dash_after_major_with_dash_at_v3", "kevro-x.34--5.Y", -1, 0, "", ""},
        namedCase{"dash_after_major_with_dash_at_v4", "kevro-x.34-5-6.Y", -1, 0, "", ""},
        // A '.' at index 5 reads as NUL; the next one decides.
        namedCase{"dot_at_5_ignored", "kevro.x.345-6", 0, 0, "34.5(6)", "34.5.6"},
        namedCase{"only_dot_at_5", "kevro.345-6", -1, 0, "", ""},
        namedCase{"no_dot", "kevro-abc", -1, 0, "", ""},
        // The '.' search runs over all 64 bytes, past NULs.
        namedCase{"dot_after_nul", "kevro-a" + nul + nul + ".345-6", 0, 0, "34.5(6)", "34.5.6"},
        // A cut second group after a two-character first group keeps two
        // characters, and the third group is never read.
        namedCase{"cut_after_two_char_group", "kevro-a.3456-789.XY", 0, 0, "34.56(78)", "34.56.78"},
        // A NUL ends the first group and is skipped like a '-'.
        namedCase{"nul_ends_first_group", "kevro-a.345" + nul + "-6.Z", 0, 0, "34.5(-6)Z", "34.5.-6"},
        // Near the end of the 64 bytes every later position reads as NUL.
        namedCase{"groups_end_at_64", "kevro" + std::string(54, 'a') + ".12x-", 0, 1, "12.x()", "12.x."},
        namedCase{"pattern_past_64", "kevro" + std::string(57, 'a') + ".1", -1, 0, "", ""},
        // What follows the version, from '/' on, never reaches the record.
        namedCase{"slash_ends_third_group", "kevro-a.345-6.AB/CD", 0, 0, "34.5(6)AB", "34.5.6"},
        // Only '/' and NUL end the third group: a '.' inside it is copied.
        namedCase{"dot_inside_third_group", "kevro-a.345-6.AB.CD/E", 0, 0, "34.5(6)AB.CD", "34.5.6"},
        namedCase{"second_group_fills_short", "kevro-a.345-678.Q", 0, 0, "34.5(678)Q", "34.5.678"}),
    caseLabel{});

TEST(NamedImageShortVersion, EightCharactersRunIntoTheVendorField)
{
    fwHdr record{};
    ASSERT_EQ(describeBytes(imagebuild::namedImage("kevro-a.345-678x9.XYZ/"), &record), 0);
    EXPECT_EQ(fieldBytes(record.versionShort), "34.5.678");
    // Read unbounded, the short version would run on into the vendor text.
    EXPECT_EQ(record.vendor[0], 'Q');
}

} // namespace
} // namespace fwdesc::test
