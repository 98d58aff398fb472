// The section walk on bytes and on files: where and why it stops.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <thread>

#include "describe.h"

#include "checksum/crc.h"
#include "checksum/dispatch.h"
#include "checksum/word_sum.h"
#include "readers/readers.h"
#include "readers/section_walk.h"
#include "scripted_file.h"
#include "section_checks.h"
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
    plainOpenFile file(path);
    EXPECT_TRUE(file.isOpen()) << path;
    if (!file.isOpen())
        return {walkFault::sizeUnavailable, 0, 0};
    return walkSectionFile(file.reader(), nullptr, nullptr);
}

TEST(SectionWalkFile, SizeLimit)
{
    const bytes atLimit = imagebuild::sectionedImage({{rtos, 1, bytes(0x7F0000 - 16)}});
    const std::string path = scratch().write("walk-limit.bin", atLimit);
    EXPECT_EQ(walkFile(path).fault, walkFault::none);
    plainOpenFile file(path);
    EXPECT_EQ(walkSections(file.reader()), 0);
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


// ---- The streamed walk ------------------------------------------------------

using reportList = std::vector<sectionReport>;

void collectReport(const sectionReport& r, void* out)
{
    static_cast<reportList*>(out)->push_back(r);
}

bool sameReports(const reportList& a, const reportList& b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].offset != b[i].offset || a[i].length != b[i].length || a[i].type != b[i].type ||
            a[i].storedChecksum != b[i].storedChecksum || a[i].version != b[i].version ||
            a[i].checksumComputed != b[i].checksumComputed ||
            a[i].computedChecksum != b[i].computedChecksum || a[i].fault != b[i].fault)
            return false;
    return true;
}

struct streamedWalk {
    walkResult result;
    reportList reports;
    std::uint64_t bytesRead;
};

streamedWalk walkFileStream(const bytes& image, std::uint64_t statedSize,
                            const streamWalkSettings& settings = defaultStreamWalk)
{
    streamedWalk w{{walkFault::sizeUnavailable, 0, 0}, {}, 0};
    scriptedFile file;
    file.data = image;
    fileReader reader = readerOf(file);
    w.result = walkSectionStream(reader, statedSize, collectReport, &w.reports, settings);
    w.bytesRead = file.delivered;
    return w;
}

// Images whose sections and faults fall on every kind of chunk boundary.
bytes manySections()
{
    std::vector<imagebuild::section> sections;
    for (std::uint32_t i = 0; i < 40; ++i)
        sections.push_back({i % 2 ? 0x0001F5F5u : rtos, i, imagebuild::patternBytes(i * 37 % 300, i)});
    return imagebuild::sectionedImage(sections);
}

TEST(StreamedWalk, GivesTheWholeWalksResultAndReportsAtEveryChunkSize)
{
    bytes corruptLate = manySections();
    corruptLate[corruptLate.size() - 5] ^= 1;
    bytes unknownMid = manySections();
    setBigEndian32(unknownMid, 16 + 0 + 8, 0x00010701); // second section: offset 16 + 0
    bytes stray = manySections();
    stray.insert(stray.end(), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20});
    const bytes images[] = {manySections(), corruptLate, unknownMid, stray,
                            imagebuild::sectionedImage({{rtos, 1, imagebuild::patternBytes(70000)}})};
    for (const bytes& image : images) {
        reportList expectedReports;
        const walkResult expected = walkSectionData(image.data(), image.size(), collectReport, &expectedReports);
        for (std::size_t chunk : {std::size_t{1}, std::size_t{15}, std::size_t{16}, std::size_t{17},
                                  std::size_t{4096}, sectionWalkChunkSize}) {
            SCOPED_TRACE("chunk " + std::to_string(chunk) + ", image of " + std::to_string(image.size()));
            const streamedWalk w = walkFileStream(image, image.size(), {chunk, maxSectionedFileSize});
            EXPECT_EQ(w.result.fault, expected.fault) << walkFaultName(w.result.fault);
            EXPECT_EQ(w.result.offset, expected.offset);
            EXPECT_TRUE(sameReports(w.reports, expectedReports));
        }
    }
}

TEST(StreamedWalk, StopsReadingAtTheFirstBadSection)
{
    bytes image = imagebuild::sectionedImage(
        {{rtos, 1, bytes(100)}, {0x12345678, 1, bytes(4)}, {rtos, 1, bytes(100000)}});
    const streamedWalk w = walkFileStream(image, image.size(), {64, maxSectionedFileSize});
    EXPECT_EQ(w.result.fault, walkFault::unknownType);
    EXPECT_EQ(w.result.offset, 116u);
    // What the walk asked for, and at most one read-ahead more.
    EXPECT_LE(w.bytesRead, 116u + 16 + 64 + readAheadSize);
}

// A stated size that contradicts what the file holds fails the walk at
// the first section not checked, even where every byte is a good chain; a
// section cut by the end of such data is not reported as checked.
struct statedSizeCase {
    const char* label;
    std::int64_t statedDelta; // stated size = file size + delta; INT64_MIN: 0
    walkFault fault;
};

class StatedSize : public ::testing::TestWithParam<statedSizeCase> {};

TEST_P(StatedSize, ThatDiffersFromTheDataFailsTheWalk)
{
    const bytes image = twoGoodSections();
    const std::int64_t delta = GetParam().statedDelta;
    const std::uint64_t stated = delta == INT64_MIN ? 0 : static_cast<std::uint64_t>(
                                                               static_cast<std::int64_t>(image.size()) + delta);
    const streamedWalk w = walkFileStream(image, stated);
    EXPECT_EQ(w.result.fault, GetParam().fault) << walkFaultName(w.result.fault);
    if (GetParam().fault != walkFault::none) {
        EXPECT_EQ(w.result.offset, image.size()); // both sections were checked, and good
        ASSERT_EQ(w.reports.size(), 2u);
        EXPECT_EQ(w.reports[1].fault, walkFault::none);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, StatedSize,
    ::testing::Values(statedSizeCase{"as_stated", 0, walkFault::none},
                      statedSizeCase{"stated_zero", INT64_MIN, walkFault::sizeMismatch},
                      statedSizeCase{"stated_one_less", -1, walkFault::sizeMismatch},
                      statedSizeCase{"stated_one_more", 1, walkFault::shortRead},
                      statedSizeCase{"stated_far_more", 4096, walkFault::shortRead}),
    caseLabel{});

TEST(StreamedWalk, DataOverTheLimitFailsAfterReadingOneBytePastIt)
{
    // A file that holds more than the limit while its status says 0: the
    // walk asks for no more than the limit + 1 bytes (the reader reads at
    // most one read-ahead more) and stops at the section the limit cuts.
    bytes image = imagebuild::sectionedImage({{rtos, 1, bytes(200)}, {rtos, 2, bytes(2 * readAheadSize)}});
    for (std::uint64_t limit : {std::uint64_t{216}, std::uint64_t{300}, std::uint64_t{431}}) {
        SCOPED_TRACE("limit " + std::to_string(limit));
        const streamedWalk w = walkFileStream(image, 0, {64, limit});
        EXPECT_EQ(w.result.fault, walkFault::tooLarge);
        EXPECT_EQ(w.result.offset, 216u);
        EXPECT_LE(w.bytesRead, limit + readAheadSize);
        EXPECT_EQ(w.reports.size(), 1u);
    }
}

#ifdef __linux__
// The fields of /proc/self/stat after the command name, which may hold
// spaces but ends at the last ')'.
std::vector<std::string> statFields()
{
    std::ifstream in("/proc/self/stat");
    const std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> fields;
    std::size_t at = line.rfind(')');
    while (at != std::string::npos && at + 1 < line.size()) {
        const std::size_t start = line.find_first_not_of(' ', at + 1);
        if (start == std::string::npos)
            break;
        at = line.find(' ', start);
        fields.push_back(line.substr(start, at == std::string::npos ? std::string::npos : at - start));
    }
    return fields;
}

std::string readWholeFile(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Files under /proc are regular files whose status says 0 bytes, however
// much they hold. /proc/self/cmdline holds the process's argument area,
// which the test fills with a good sectioned image for the length of one
// call: the walk must judge the bytes, and the size that contradicts them.
TEST(SectionWalkFile, ProcFileOfStatedSizeZeroFailsTheWalk)
{
    const std::vector<std::string> fields = statFields();
    // arg_start and arg_end are fields 48 and 49; the list starts at field 3.
    // qemu-user writes a /proc/self/stat of its own, without them.
    if (fields.size() < 47u)
        GTEST_SKIP() << "/proc/self/stat has no argument area's fields (under qemu-user)";
    const auto start = static_cast<std::uintptr_t>(std::stoull(fields[45]));
    const auto end = static_cast<std::uintptr_t>(std::stoull(fields[46]));
    const std::string before = readWholeFile("/proc/self/cmdline");
    char* area = reinterpret_cast<char*>(start);
    const std::size_t length = end - start;
    if (length < 64 || before.size() != length || std::memcmp(area, before.data(), length) != 0)
        GTEST_SKIP() << "the argument area is shorter than 64 bytes, or not this program's own "
                        "(under valgrind); run under ctest, which passes a filter";

    // One section filling the area; its last byte NUL, as the area's is.
    bytes body = imagebuild::patternBytes(length - sectionHeaderSize);
    body.back() = 0;
    const bytes image = imagebuild::sectionedImage({{rtos, 1, body}});
    ASSERT_EQ(walkSectionData(image.data(), image.size(), nullptr, nullptr).fault, walkFault::none);
    std::memcpy(area, image.data(), length);
    const bool holdsImage = readWholeFile("/proc/self/cmdline") == std::string(image.begin(), image.end());
    fwHdr record{};
    const describeOutcome outcome = describeImageFile("/proc/self/cmdline", &record);
    const walkResult walked = walkFile("/proc/self/cmdline");
    std::memcpy(area, before.data(), length);

    ASSERT_TRUE(holdsImage);
    EXPECT_EQ(outcome.kind, imageKind::sectioned);
    EXPECT_EQ(outcome.status, fwStatusCorrupt);
    EXPECT_EQ(record.vendor[0], '\0');
    EXPECT_EQ(walked.fault, walkFault::sizeMismatch) << walkFaultName(walked.fault);
    EXPECT_EQ(walked.size, 0u);
}
#endif

#ifndef _WIN32
// A corrupt image truncated and written again while it is described is
// corrupt, too short, or gone: never good, whatever the walk catches.
TEST(SectionWalkFile, ImageRewrittenWhileDescribedIsNeverGood)
{
    const bytes corrupt = imagebuild::sectionedImage({{rtos, 1, imagebuild::patternBytes(300), true}});
    const std::string path = scratch().write("rewritten.bin", corrupt);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        while (!done.load()) {
            std::FILE* out = std::fopen(path.c_str(), "wb");
            if (out == nullptr)
                continue;
            std::fwrite(corrupt.data(), 1, corrupt.size(), out);
            std::fclose(out);
        }
    });
    int good = 0;
    for (int i = 0; i < 10000; ++i) {
        fwHdr record;
        if (describeImageFile(path.c_str(), &record).status == fwStatusOk)
            ++good;
    }
    done = true;
    writer.join();
    EXPECT_EQ(good, 0);
}
#endif

} // namespace
} // namespace fwdesc::test
