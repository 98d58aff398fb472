// The section walk on bytes and on files: where and why it stops.
#include <gtest/gtest.h>

#include <cstdio>

#include "checksum/crc.h"
#include "checksum/dispatch.h"
#include "checksum/word_sum.h"
#include "readers/readers.h"
#include "readers/section_walk.h"
#include "test_support.h"

namespace fwdesc::test {
namespace {

using test::operator<<; // table cases print as their labels

using imagebuild::section;

constexpr std::uint32_t rtos = 0x00010700;

walkResult walkBytes(const bytes& data)
{
    return walkSectionData(data.data(), data.size(), nullptr, nullptr);
}

void setBigEndian32(bytes& data, std::size_t offset, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        data[offset + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

// No data is no chain: the first header is missing, and is reported so.
TEST(SectionWalk, EmptyDataFailsAtTheFirstHeader)
{
    int visited = 0;
    const walkResult result = walkSectionData(
        nullptr, 0, [](const sectionReport&, void* n) { ++*static_cast<int*>(n); }, &visited);
    EXPECT_EQ(result.fault, walkFault::headerPastEnd);
    EXPECT_EQ(result.offset, 0u);
    EXPECT_EQ(visited, 1);
}

TEST(SectionWalk, EveryFlippedBitBehindTheChecksumFails)
{
    const bytes good = imagebuild::sectionBytes({rtos, 3, imagebuild::patternBytes(8)});
    ASSERT_EQ(walkBytes(good).fault, walkFault::none);
    for (std::size_t bit = 4 * 8; bit < good.size() * 8; ++bit) {
        bytes bad = good;
        bad[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        EXPECT_NE(walkBytes(bad).fault, walkFault::none) << "bit " << bit;
    }
}

struct walkCase {
    const char* label;
    bytes (*make)();
    walkFault fault;
    std::uint64_t stopOffset;
};

class WalkStops : public ::testing::TestWithParam<walkCase> {};

TEST_P(WalkStops, AtTheFirstBadSectionWithItsReason)
{
    const walkResult result = walkBytes(GetParam().make());
    EXPECT_EQ(result.fault, GetParam().fault) << walkFaultName(result.fault);
    EXPECT_EQ(result.offset, GetParam().stopOffset);
}

bytes twoGoodSections()
{
    return imagebuild::sectionedImage({{rtos, 1, bytes(20)}, {0x0001F6F6, 2, bytes(4)}});
}

INSTANTIATE_TEST_SUITE_P(
    Chains, WalkStops,
    ::testing::Values(
        walkCase{"ends_at_last_byte", twoGoodSections, walkFault::none, 36 + 20},
        walkCase{"three_stray_bytes", [] {
                     bytes d = twoGoodSections();
                     d.insert(d.end(), {0, 0, 0});
                     return d;
                 }, walkFault::headerPastEnd, 56},
        walkCase{"unknown_type_not_summed", [] {
                     bytes d = twoGoodSections();
                     setBigEndian32(d, 36 + 8, 0x00010701);
                     return d;
                 }, walkFault::unknownType, 36},
        walkCase{"product_2_type", [] {
                     return imagebuild::sectionedImage({{0x00020700, 1, bytes(4)}});
                 }, walkFault::unknownType, 0},
        walkCase{"checksum_mismatch_second", [] {
                     return imagebuild::sectionedImage(
                         {{rtos, 1, bytes(20)}, {rtos, 1, bytes(4), true}});
                 }, walkFault::checksumMismatch, 36},
        walkCase{"length_all_ones", [] {
                     bytes d = twoGoodSections();
                     setBigEndian32(d, 4, 0xFFFFFFFF);
                     return d;
                 }, walkFault::bodyPastEnd, 0},
        walkCase{"length_wraps_to_header", [] {
                     bytes d = twoGoodSections();
                     setBigEndian32(d, 4, 0xFFFFFFF0);
                     return d;
                 }, walkFault::bodyPastEnd, 0},
        walkCase{"length_one_past_end", [] {
                     bytes d = imagebuild::sectionedImage({{rtos, 1, bytes(20)}});
                     setBigEndian32(d, 4, 21);
                     return d;
                 }, walkFault::bodyPastEnd, 0}),
    caseLabel{});

TEST(SectionWalk, ReportsEveryVisitedSection)
{
    std::vector<sectionReport> seen;
    const bytes data = imagebuild::sectionedImage(
        {{rtos, 1, bytes(20)}, {0x0001F5F5, 9, bytes(4)}, {0x12345678, 0, bytes(4)}});
    walkSectionData(
        data.data(), data.size(),
        [](const sectionReport& r, void* out) { static_cast<std::vector<sectionReport>*>(out)->push_back(r); },
        &seen);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1].offset, 36u);
    EXPECT_EQ(seen[1].version, 9u);
    EXPECT_TRUE(seen[1].checksumComputed);
    EXPECT_EQ(seen[1].computedChecksum, seen[1].storedChecksum);
    EXPECT_EQ(seen[2].fault, walkFault::unknownType);
    EXPECT_FALSE(seen[2].checksumComputed);
}

TEST(VerifySection, ReportsTheBodyLength)
{
    const bytes one = imagebuild::sectionBytes({rtos, 1, bytes(33)});
    std::uint32_t length = 0;
    EXPECT_EQ(verifySection(one.data(), one.size(), &length), 0);
    EXPECT_EQ(length, 33u);
    EXPECT_EQ(verifySection(one.data(), one.size() - 1, &length), -1);
}

walkResult walkFile(const std::string& path)
{
    std::FILE* file = std::fopen(path.c_str(), "rb");
    EXPECT_NE(file, nullptr) << path;
    if (file == nullptr)
        return {walkFault::sizeUnavailable, 0, 0};
    const walkResult result = walkSectionFile(file, nullptr, nullptr);
    std::fclose(file);
    return result;
}

TEST(SectionWalkFile, SizeLimit)
{
    const bytes atLimit = imagebuild::sectionedImage({{rtos, 1, bytes(0x7F0000 - 16)}});
    EXPECT_EQ(walkFile(scratch().write("walk-limit.bin", atLimit)).fault, walkFault::none);
    // Over the limit the file is refused by its size, before any read: its
    // content (one good section, then a byte) is never looked at.
    bytes over = atLimit;
    over.push_back(0);
    const walkResult result = walkFile(scratch().write("walk-over.bin", over));
    EXPECT_EQ(result.fault, walkFault::tooLarge);
    EXPECT_EQ(result.size, 0x7F0001u);
}

TEST(SectionWalkFile, EmptyFileFails)
{
    EXPECT_EQ(walkFile(scratch().write("walk-empty.bin", {})).fault, walkFault::headerPastEnd);
}

TEST(SectionWalkFile, DeviceIsNotARegularFile)
{
    // A device reports size 0: taken as the length, nothing would be checked.
#ifdef _WIN32
    EXPECT_EQ(walkFile("NUL").fault, walkFault::notRegularFile);
#else
    EXPECT_EQ(walkFile("/dev/zero").fault, walkFault::notRegularFile);
#endif
}

} // namespace
} // namespace fwdesc::test
