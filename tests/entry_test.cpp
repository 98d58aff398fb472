// The entry: argument checks, the 64-byte lead read, record preparation and
// the choice between named images and the rest.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace fwdesc::test {
namespace {

using test::operator<<; // table cases print as their labels

TEST(Entry, NullRecordFailsEvenForAGoodImage)
{
    const std::string path = scratch().write("good-named.bin", imagebuild::namedImage("kevro-a.345-6"));
    EXPECT_EQ(describe(path, nullptr), fwStatusFailed);
    EXPECT_TRUE(noOpenHandleOn(path));
}

TEST(Entry, NullPathFailsAndLeavesTheRecord)
{
    fwHdr record = patternRecord();
    const fwHdr before = record;
    EXPECT_EQ(exportedEntry()(nullptr, &record), fwStatusFailed);
    EXPECT_TRUE(sameBytes(record, before));
}

// Every way to fail before the first 64 bytes are read leaves the record
// byte for byte as it was.
struct unreadableCase {
    const char* label;
    std::string (*makePath)();
};

class UnreadableFile : public ::testing::TestWithParam<unreadableCase> {};

TEST_P(UnreadableFile, FailsAndLeavesTheRecordUntouched)
{
    const std::string path = GetParam().makePath();
    fwHdr record = patternRecord(0x5A);
    const fwHdr before = record;
    EXPECT_EQ(describe(path, &record), fwStatusFailed);
    EXPECT_TRUE(sameBytes(record, before)) << describeDifference(before, record);
    std::error_code ec;
    if (fs::is_regular_file(path, ec)) {
        EXPECT_TRUE(noOpenHandleOn(path));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, UnreadableFile,
    ::testing::Values(
        unreadableCase{"missing", [] { return scratch().path("no-such-file"); }},
        unreadableCase{"empty_path", [] { return std::string(); }},
        unreadableCase{"directory", [] {
            fs::create_directories(scratch().path("a-directory"));
            return scratch().path("a-directory");
        }},
        unreadableCase{"empty_file", [] { return scratch().write("empty.bin", {}); }},
        unreadableCase{"63_bytes_named", [] {
            return scratch().write("63.bin", imagebuild::namedImage("kevro-a.345-6", 63));
        }},
        unreadableCase{"63_bytes_other", [] {
            return scratch().write("63z.bin", bytes(63, 0));
        }}),
    caseLabel{});

TEST(Entry, SixtyFourBytesAreEnoughToPrepareTheRecord)
{
    // 64 zero bytes: no prefix, no sectioned image type, too short for a
    // fixed header. The record was prepared, then the fixed-header reader
    // copied what arrived (zeros).
    fwHdr record = patternRecord();
    EXPECT_EQ(describeBytes(bytes(64, 0), &record), fwStatusFailed);
    EXPECT_TRUE(sameBytes(record, preparedRecord())) << describeDifference(preparedRecord(), record);
}

struct prefixCase {
    const char* label;
    std::string lead;
    bool named;
};

class Prefix : public ::testing::TestWithParam<prefixCase> {};

// A named image's product text tells whether the named reader ran.
TEST_P(Prefix, SelectsTheNamedReaderByTheFirstFiveLetters)
{
    fwHdr record{};
    describeBytes(imagebuild::namedImage(GetParam().lead + "-a.345-6", 600), &record);
    EXPECT_EQ(fieldText(record.product) == "Quillmark KEVRO r-Frame", GetParam().named);
}

INSTANTIATE_TEST_SUITE_P(
    Leads, Prefix,
    ::testing::Values(prefixCase{"lower", "kevro", true}, prefixCase{"upper", "KEVRO", true},
                      prefixCase{"mixed", "Kevro", true}, prefixCase{"mixed2", "kEvRo", true},
                      prefixCase{"short_then_nul", std::string("kevr") + '\0', false},
                      prefixCase{"other_letter", "kevrp", false},
                      prefixCase{"not_ascii_case", "kevr\xcf", false}),
    caseLabel{});

TEST(Entry, CallsOnTheSameRecordDoNotKeepEarlierResults)
{
    fwHdr record{};
    ASSERT_EQ(describeBytes(imagebuild::namedImage("kevro-alpha-bet.345-67.QR8/"), &record), 0);
    // A name whose texts are shorter: nothing of the first call may remain.
    ASSERT_EQ(describeBytes(imagebuild::namedImage("kevro-a.345-6"), &record), 0);
    EXPECT_EQ(fieldBytes(record.versionLong), std::string("34.5(6)") + std::string(249, '\0'));
}

// The record is packed: a host may place it at any address. Each kind's
// reader fills a record at every offset within a word as it fills an
// aligned one (the sanitizer builds catch a misaligned access).
TEST(Entry, RecordAtAnyAddressIsFilledAlike)
{
    imagebuild::fixedHeader wrongMagic;
    wrongMagic.magic = {0x0B, 'R', 'U', 'X'};
    const std::vector<bytes> images = {
        imagebuild::namedImage("kevro-alpha-bet.345-67.QR8/"),
        imagebuild::sectionedImage({{0x00010700, 1, bytes(100)}}),
        imagebuild::fixedHeaderImage({}, bytes(77)),
        imagebuild::fixedHeaderImage(wrongMagic),
    };
    for (std::size_t i = 0; i < images.size(); ++i) {
        fwHdr aligned{};
        const int status = describeBytes(images[i], &aligned);
        for (std::size_t offset = 1; offset < 4; ++offset) {
            alignas(8) std::uint8_t storage[sizeof(fwHdr) + 8] = {};
            auto* record = reinterpret_cast<fwHdr*>(storage + offset);
            SCOPED_TRACE("image " + std::to_string(i) + " at offset " + std::to_string(offset));
            EXPECT_EQ(describeBytes(images[i], record), status);
            EXPECT_EQ(std::memcmp(record, &aligned, sizeof aligned), 0);
        }
    }
}

} // namespace
} // namespace fwdesc::test
