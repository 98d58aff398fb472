// Faults put on every read of a call, through a file in memory whose reads
// the test scripts (support/scripted_file.h): a read interrupted by a
// signal and cut short at each position, a read error from each position
// on, the data ending early, a rewind that fails, a file status that
// cannot be had, a read buffer that cannot be had. An interrupted or
// short read changes nothing; no fault makes an image whose check did not
// finish come out good.
#include <gtest/gtest.h>

#include "describe.h"
#include "image_file.h"
#include "checksum/word_sum.h"
#include "readers/readers.h"
#include "readers/section_walk.h"
#include "scripted_file.h"
#include "test_support.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <new>

#ifndef _WIN32
#include <unistd.h>
#endif

#if defined(__GLIBC__)
namespace {
// Set by a test to make the Nth aligned allocation from now fail (1: the
// next). The library's one aligned allocation in a call is the read buffer
// of the walk or of the word sum.
thread_local int failAlignedAllocationIn = 0;
} // namespace

void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept
{
    if (failAlignedAllocationIn > 0 && --failAlignedAllocationIn == 0)
        return nullptr;
    const auto align = static_cast<std::size_t>(alignment);
    return std::aligned_alloc(align, (size + align - 1) / align * align);
}

void operator delete(void* p, std::align_val_t) noexcept
{
    std::free(p);
}
#endif

namespace fwdesc::test {
namespace {

using test::operator<<;

// What a call gave, with what its tap saw.
struct callResult {
    describeOutcome outcome;
    fwHdr record;
    integrityTap tap;
    bytes observed; // what the byte observer saw
};

void appendObserved(const std::uint8_t* data, std::size_t count, void* to)
{
    auto* out = static_cast<bytes*>(to);
    out->insert(out->end(), data, data + count);
}

callResult describeScripted(scriptedFile& file, bool observeBytes = true)
{
    callResult r{{}, patternRecord(), {}, {}};
    if (observeBytes) {
        r.tap.bytes = appendObserved;
        r.tap.bytesContext = &r.observed;
    }
    fileReader reader = readerOf(file);
    r.outcome = describeImageSource(reader, &r.record, &r.tap);
    return r;
}

callResult describeScripted(const bytes& image)
{
    scriptedFile file;
    file.data = image;
    return describeScripted(file);
}

bytes prefixOf(const bytes& data, std::uint64_t length)
{
    return bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(length));
}

// The word sum by its definition, independently: every whole pair of bytes
// in each 4096-byte block from the start, the first byte the high one.
std::uint16_t wordSumByDefinition(const bytes& data)
{
    unsigned sum = 0;
    for (std::size_t block = 0; block < data.size(); block += 4096) {
        const std::size_t end = std::min(data.size(), block + 4096);
        for (std::size_t i = block; i + 1 < end; i += 2)
            sum += (unsigned{data[i]} << 8) | data[i + 1];
    }
    return static_cast<std::uint16_t>(sum);
}

bytes goodFixedImage(std::size_t bodySize = 4096 + 300)
{
    imagebuild::fixedHeader h;
    h.version = "2.0";
    return imagebuild::fixedHeaderImage(h, imagebuild::patternBytes(bodySize));
}

bytes badMagicFixedImage()
{
    imagebuild::fixedHeader h;
    h.magic = {0x0B, 'R', 'U', 'X'};
    return imagebuild::fixedHeaderImage(h, imagebuild::patternBytes(700));
}

bytes goodSectionedImage()
{
    return imagebuild::sectionedImage({{0x00010700, 1, imagebuild::patternBytes(300)},
                                       {0x0001F5F5, 2, imagebuild::patternBytes(1)},
                                       {0x0001F6F6, 3, imagebuild::patternBytes(250)}});
}

// Each kind, and each reader: the lead, the sectioned header and the
// walk, the fixed header and the word sum. `errorSteps` gives what a read
// error at byte p gives: the first step whose `below` exceeds p applies;
// past the last, the call is as without the error.
struct errorStep {
    std::uint64_t below;
    int status;
    describeFailure failure;
};

struct kindCase {
    const char* label;
    bytes image;
    int status; // with no fault
    std::vector<errorStep> errorSteps;
};

std::vector<kindCase> kindCases()
{
    const bytes named = imagebuild::namedImage("kevro-a.345-6", 100);
    const bytes sectioned = goodSectionedImage();
    bytes corrupt = sectioned;
    corrupt[400] ^= 0x10; // in the third section
    const bytes fixed = goodFixedImage();
    const bytes badMagic = badMagicFixedImage();
    const errorStep lead{leadTextSize, fwStatusFailed, describeFailure::readError};
    return {
        {"named", named, fwStatusOk, {lead}},
        // A read error in the walk, even one after the last stated byte,
        // fails the walk: the image is corrupt.
        {"sectioned", sectioned, fwStatusOk, {lead, {sectioned.size() + 1, fwStatusCorrupt, describeFailure::none}}},
        {"sectioned_corrupt", corrupt, fwStatusCorrupt,
         {lead, {corrupt.size() + 1, fwStatusCorrupt, describeFailure::none}}},
        {"fixed_header", fixed, fwStatusOk, {lead, {fixed.size() + 1, fwStatusFailed, describeFailure::readError}}},
        {"fixed_header_bad_magic", badMagic, fwStatusBadFormat,
         {lead, {fixedHeaderSize, fwStatusFailed, describeFailure::readError}}},
    };
}

void expectSameCall(const callResult& expected, const callResult& actual)
{
    EXPECT_EQ(actual.outcome.status, expected.outcome.status);
    EXPECT_EQ(actual.outcome.kind, expected.outcome.kind);
    EXPECT_EQ(actual.outcome.failure, expected.outcome.failure);
    EXPECT_TRUE(sameBytes(actual.record, expected.record))
        << describeDifference(expected.record, actual.record);
    EXPECT_EQ(actual.tap.walked, expected.tap.walked);
    EXPECT_EQ(actual.tap.walk.fault, expected.tap.walk.fault);
    EXPECT_EQ(actual.tap.walk.offset, expected.tap.walk.offset);
    EXPECT_EQ(actual.tap.summed, expected.tap.summed);
    EXPECT_EQ(actual.tap.wordSum, expected.tap.wordSum);
    EXPECT_EQ(actual.observed, expected.observed);
}

class ReadFault : public ::testing::TestWithParam<kindCase> {};

// A signal that interrupts a read, and a read that then delivers less than
// asked, at every position of every reader: the call is the same.
TEST_P(ReadFault, InterruptedAndShortReadsAtEveryPositionChangeNothing)
{
    const kindCase& c = GetParam();
    const callResult clean = describeScripted(c.image);
    ASSERT_EQ(clean.outcome.status, c.status);
    for (std::uint64_t p = 0; p <= c.image.size(); ++p) {
        SCOPED_TRACE("interrupted at " + std::to_string(p));
        scriptedFile file;
        file.data = c.image;
        file.breaks = {p};
        const callResult r = describeScripted(file);
        expectSameCall(clean, r);
        if (p < clean.observed.size()) {
            ASSERT_GT(file.interrupts, 0u);
        }
    }
    // Every read interrupted, then one byte at a time.
    scriptedFile file;
    file.data = c.image;
    file.step = 1;
    for (std::uint64_t p = 0; p < c.image.size(); ++p)
        file.breaks.push_back(p);
    expectSameCall(clean, describeScripted(file));
}

// A read error from every position on: the reader that meets it fails,
// or, in the walk, fails the image; a reader that never reads so far is
// as it would be, also where a read that reaches the error fails whole
// (the reader's read-ahead asks for more than the reader needs).
TEST_P(ReadFault, ReadErrorAtEveryPositionFailsTheReaderThatMeetsIt)
{
    const kindCase& c = GetParam();
    const callResult clean = describeScripted(c.image);
    const fwHdr untouched = patternRecord();
    for (const bool wholeReadFails : {false, true}) {
        for (std::uint64_t p = 0; p <= c.image.size() + 1; ++p) {
            SCOPED_TRACE("read error from " + std::to_string(p) + (wholeReadFails ? ", whole reads failing" : ""));
            scriptedFile file;
            file.data = c.image;
            file.errorAt = p;
            file.wholeReadFails = wholeReadFails;
            const callResult r = describeScripted(file);
            const errorStep* step = nullptr;
            for (const errorStep& s : c.errorSteps)
                if (p < s.below) {
                    step = &s;
                    break;
                }
            if (step == nullptr) {
                expectSameCall(clean, r);
                continue;
            }
            EXPECT_EQ(r.outcome.status, step->status);
            EXPECT_EQ(r.outcome.failure, step->failure);
            if (p < leadTextSize) {
                EXPECT_TRUE(sameBytes(r.record, untouched));
            } else {
                EXPECT_EQ(r.record.recordTag, 4);
            }
        }
    }
}

// The data ends at every position, while the status states the whole
// size: too short for the reader that meets the end, a failed walk, or a
// word sum of the shorter file.
TEST_P(ReadFault, DataEndingAtEveryPositionIsNeverJudgedGood)
{
    const kindCase& c = GetParam();
    for (std::uint64_t p = 0; p < c.image.size(); ++p) {
        SCOPED_TRACE("data ends at " + std::to_string(p));
        scriptedFile file;
        file.data = prefixOf(c.image, p);
        file.statedSize = c.image.size();
        const callResult r = describeScripted(file);
        if (p < leadTextSize) {
            EXPECT_EQ(r.outcome.failure, describeFailure::tooShort);
            continue;
        }
        switch (r.outcome.kind) {
        case imageKind::named: EXPECT_EQ(r.outcome.status, c.status); break;
        case imageKind::sectioned: EXPECT_EQ(r.outcome.status, fwStatusCorrupt); break;
        case imageKind::fixedHeader:
            if (p < fixedHeaderSize) {
                EXPECT_EQ(r.outcome.failure, describeFailure::tooShortForFixedHeader);
            } else if (c.status == fwStatusOk) {
                EXPECT_EQ(r.outcome.status,
                          wordSumByDefinition(file.data) == 0 ? fwStatusOk : fwStatusCorrupt);
            } else {
                EXPECT_EQ(r.outcome.status, c.status);
            }
            break;
        case imageKind::none: ADD_FAILURE() << "not judged"; break;
        }
    }
}

// The byte observer sees the file from its first byte, each byte once,
// however often the readers go back; a kind that reads the whole file has
// it all shown by the end of the call.
TEST_P(ReadFault, ByteObserverSeesEachByteOnceInOrder)
{
    const kindCase& c = GetParam();
    const callResult r = describeScripted(c.image);
    EXPECT_EQ(r.observed, prefixOf(c.image, r.observed.size()));
    EXPECT_EQ(r.tap.observedBytes, r.observed.size());
    const bool readsWholeFile = c.status == fwStatusOk && r.outcome.kind != imageKind::named;
    if (readsWholeFile) {
        EXPECT_TRUE(r.tap.observedToEnd);
        EXPECT_EQ(r.observed, c.image);
    }
    if (r.tap.observedToEnd) {
        EXPECT_EQ(r.observed.size(), c.image.size());
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, ReadFault, ::testing::ValuesIn(kindCases()), caseLabel{});

// The rest of a file the readers left unread comes to the observer from
// the open file, so that it has seen the whole file.
TEST(ByteObserver, RestOfTheFileIsObservedOnRequest)
{
    for (const kindCase& c : kindCases()) {
        SCOPED_TRACE(c.label);
        const std::string path = scratch().write("observed.bin", c.image);
        const imageFile file(path.c_str());
        bytes observed;
        integrityTap tap;
        tap.bytes = appendObserved;
        tap.bytesContext = &observed;
        fwHdr record;
        EXPECT_EQ(describeOpenImage(file, &record, &tap).status, c.status);
        ASSERT_TRUE(observeRestOfFile(file.reader(), &tap, c.image.size()));
        EXPECT_TRUE(tap.observedToEnd);
        EXPECT_EQ(observed, c.image);
    }
}

// The word sum a fixed header's wrong magic kept the reader from taking
// is taken on request, from the file's start, within the same limit.
TEST(SkippedCheck, WordSumOfAWrongMagicIsTakenOnRequest)
{
    const bytes image = badMagicFixedImage();
    const std::string path = scratch().write("skipped-sum.bin", image);
    {
        const imageFile file(path.c_str());
        integrityTap tap;
        fwHdr record;
        ASSERT_EQ(describeOpenImage(file, &record, &tap).status, fwStatusBadFormat);
        EXPECT_FALSE(tap.summed);
        ASSERT_TRUE(runSkippedIntegrityCheck(file, imageKind::fixedHeader, &tap));
        EXPECT_TRUE(tap.summed);
        EXPECT_EQ(tap.wordSum, wordSumByDefinition(image));
    }
    std::error_code ec;
    fs::resize_file(path, maxFixedHeaderFileSize + 1, ec);
    if (ec)
        GTEST_SKIP() << "no sparse file here: " << ec.message();
    {
        const imageFile file(path.c_str());
        integrityTap tap;
        fwHdr record;
        ASSERT_EQ(describeOpenImage(file, &record, &tap).status, fwStatusBadFormat);
        ASSERT_TRUE(runSkippedIntegrityCheck(file, imageKind::fixedHeader, &tap));
        EXPECT_FALSE(tap.summed);
        EXPECT_TRUE(tap.sumOverLimit);
    }
    fs::remove(path);
}

// Every rewind a call makes, made to fail in turn: the call gives -1,
// whatever it had read so far.
TEST(SeekFault, EveryFailedRewindFailsTheCall)
{
    for (const kindCase& c : kindCases()) {
        scriptedFile probe;
        probe.data = c.image;
        describeScripted(probe);
        for (std::size_t k = 0; k < probe.seeks; ++k) {
            SCOPED_TRACE(std::string(c.label) + ": seek " + std::to_string(k) + " fails");
            scriptedFile file;
            file.data = c.image;
            file.failSeeksFrom = k;
            const callResult r = describeScripted(file);
            EXPECT_EQ(r.outcome.status, fwStatusFailed);
            EXPECT_EQ(r.outcome.failure, describeFailure::cannotPosition);
            EXPECT_STREQ(describeFailureText(r.outcome), "cannot be positioned");
            EXPECT_EQ(r.record.recordTag, 4);
        }
    }
}

// The readers' first bytes come in one read-ahead: however often they go
// back to the file's start, each byte is read from the file at most once,
// and only the first rewind is a seek on the file (which tells a pipe).
TEST(ReadAhead, EachByteIsReadOnceWhateverTheReadersGoBackFor)
{
    for (const kindCase& c : kindCases()) {
        SCOPED_TRACE(c.label);
        scriptedFile file;
        file.data = c.image;
        const callResult r = describeScripted(file);
        EXPECT_EQ(r.outcome.status, c.status);
        EXPECT_LE(file.delivered, c.image.size());
        if (c.status == fwStatusOk && r.outcome.kind != imageKind::named) {
            EXPECT_EQ(file.delivered, c.image.size());
        }
        EXPECT_LE(file.seeks, 1u);
    }
}

#ifndef _WIN32
// A pipe delivers its bytes once: no reader can go back to the start.
describeOutcome describeThroughPipe(const bytes& image, fwHdr* record)
{
    int ends[2];
    EXPECT_EQ(pipe(ends), 0);
    // Small images only: the whole image fits the pipe's buffer, so the
    // write end can be closed before anything is read.
    EXPECT_LT(image.size(), 60000u);
    EXPECT_EQ(write(ends[1], image.data(), image.size()), static_cast<ssize_t>(image.size()));
    close(ends[1]);
    fileReader reader(descriptorAccess(), &ends[0]);
    const describeOutcome outcome = describeImageSource(reader, record);
    close(ends[0]);
    return outcome;
}

// 80 bytes that are neither a name nor a sectioned header, then a good
// fixed-header image: read from its start the file is no fixed-header
// image (wrong magic and product code); read from byte 80 on, as a pipe
// that cannot go back delivers it, it would pass.
bytes junkThenFixedImage()
{
    bytes image(80, 'J');
    const bytes fixed = goodFixedImage();
    image.insert(image.end(), fixed.begin(), fixed.end());
    return image;
}

TEST(SeekFault, PipeIsNeverJudgedFromTheWrongBytes)
{
    for (const bytes& image : {goodSectionedImage(), goodFixedImage(), junkThenFixedImage()}) {
        fwHdr record = patternRecord();
        const describeOutcome outcome = describeThroughPipe(image, &record);
        EXPECT_EQ(outcome.status, fwStatusFailed);
        EXPECT_EQ(outcome.failure, describeFailure::cannotPosition);
    }
}

TEST(SeekFault, NamedImageThroughAPipeNeedsNoRewind)
{
    fwHdr record{};
    const describeOutcome outcome = describeThroughPipe(imagebuild::namedImage("kevro-a.345-6"), &record);
    EXPECT_EQ(outcome.status, fwStatusOk);
    EXPECT_EQ(fieldText(record.versionLong), "34.5(6)");
}
#endif

TEST(WalkFault, UnavailableOrIrregularFileStatusFailsTheWalk)
{
    scriptedFile file;
    file.data = goodSectionedImage();
    file.statusAvailable = false;
    fileReader reader = readerOf(file);
    EXPECT_EQ(walkSectionFile(reader, nullptr, nullptr).fault, walkFault::sizeUnavailable);
    file.statusAvailable = true;
    file.regular = false;
    EXPECT_EQ(walkSectionFile(reader, nullptr, nullptr).fault, walkFault::notRegularFile);
    EXPECT_EQ(describeScripted(file).outcome.status, fwStatusCorrupt);
}

#if defined(__GLIBC__)
TEST(WalkFault, NoBufferFailsTheWalkAndTheImage)
{
    const std::string path =
        scratch().write("no-buffer.bin", imagebuild::sectionedImage({{0x00010700, 1, bytes(100)}}));
    fwHdr record{};
    failAlignedAllocationIn = 1;
    EXPECT_EQ(describeImageFile(path.c_str(), &record).status, fwStatusCorrupt);
    EXPECT_EQ(record.vendor[0], '\0');
    EXPECT_EQ(failAlignedAllocationIn, 0);
}

// The word sum cannot be taken without its buffer: the image is not judged.
TEST(WalkFault, NoBufferFailsTheWordSum)
{
    const std::string path = scratch().write("no-sum-buffer.bin", goodFixedImage());
    fwHdr record{};
    failAlignedAllocationIn = 1;
    const describeOutcome outcome = describeImageFile(path.c_str(), &record);
    EXPECT_EQ(outcome.status, fwStatusFailed);
    EXPECT_STREQ(describeFailureText(outcome), "out of memory");
    EXPECT_EQ(failAlignedAllocationIn, 0);
    EXPECT_EQ(describeImageFile(path.c_str(), &record).status, fwStatusOk);
}
#endif

// ---- Partial reads: a file that holds part of what it states ----------------

// The walk was told the file's size; fewer bytes arrive, in reads of any
// size: it fails with a short read at the first section not checked,
// having reported only sections whose bytes all arrived.
TEST(PartialRead, WalkGivenPartOfTheStatedSizeFails)
{
    const bytes image = imagebuild::sectionedImage(
        {{0x00010700, 1, imagebuild::patternBytes(300000)}, {0x0001F5F5, 2, imagebuild::patternBytes(40)}});
    const std::size_t second = 16 + 300000;
    for (std::size_t piece : {std::size_t{0}, std::size_t{1000}}) {
        for (std::size_t delivered : {std::size_t{0}, std::size_t{1}, std::size_t{15}, std::size_t{16},
                                      std::size_t{17}, std::size_t{262144}, second, second + 16,
                                      image.size() - 1, image.size()}) {
            SCOPED_TRACE("delivered " + std::to_string(delivered) + ", reads of " + std::to_string(piece));
            scriptedFile file;
            file.data = prefixOf(image, delivered);
            file.step = piece;
            fileReader reader = readerOf(file);
            int reported = 0;
            const walkResult result = walkSectionStream(
                reader, image.size(), [](const sectionReport&, void* n) { ++*static_cast<int*>(n); },
                &reported);
            if (delivered == image.size()) {
                EXPECT_EQ(result.fault, walkFault::none);
                EXPECT_EQ(reported, 2);
                continue;
            }
            EXPECT_EQ(result.fault, walkFault::shortRead) << walkFaultName(result.fault);
            EXPECT_EQ(result.offset, delivered < second ? 0u : second);
            EXPECT_EQ(reported, delivered < second ? 0 : 1);
        }
    }
}

// The word sum sums what arrives, by blocks counted from the start,
// however the reads cut it.
TEST(PartialRead, WordSumOfPartOfTheFileIsTheSumOfThatPart)
{
    const bytes large = imagebuild::patternBytes(600001, 7);
    for (std::size_t piece : {std::size_t{0}, std::size_t{999}}) {
        for (std::size_t delivered : {std::size_t{0}, std::size_t{1}, std::size_t{4095}, std::size_t{4096},
                                      std::size_t{4097}, std::size_t{4099}, std::size_t{262143},
                                      std::size_t{262145}, std::size_t{524289}, large.size()}) {
            SCOPED_TRACE("delivered " + std::to_string(delivered) + ", reads of " + std::to_string(piece));
            scriptedFile file;
            file.data = prefixOf(large, delivered);
            file.step = piece;
            fileReader reader = readerOf(file);
            const wordSumResult sum = sumFileWords(reader);
            EXPECT_EQ(sum.end, wordSumEnd::complete);
            EXPECT_EQ(sum.sum, wordSumByDefinition(file.data));
        }
    }
}

// The sum's buffer is sized by the status for a file stated smaller than
// a chunk; what the file holds past the stated size is summed all the
// same, in as many reads as it takes, and a file stated larger than it
// holds ends at its true end.
TEST(PartialRead, WordSumCoversWhatTheFileHoldsWhateverItsStatedSize)
{
    const bytes data = imagebuild::patternBytes(3 * wordSumChunkSize + 4097, 21);
    for (std::uint64_t stated : {std::uint64_t{0}, std::uint64_t{511}, std::uint64_t{4096},
                                 std::uint64_t{wordSumChunkSize - 1}, std::uint64_t{data.size() + 70000}}) {
        SCOPED_TRACE("stated " + std::to_string(stated));
        scriptedFile file;
        file.data = data;
        file.statedSize = stated;
        fileReader reader = readerOf(file);
        const wordSumResult sum = sumFileWords(reader);
        EXPECT_EQ(sum.end, wordSumEnd::complete);
        EXPECT_EQ(sum.sum, wordSumByDefinition(data));
        EXPECT_EQ(file.delivered, data.size());
    }
}

// The walk's buffer is sized by the stated size too: a file that holds
// more than it states is still walked to its true end, every section
// checked, before the difference fails it.
TEST(PartialRead, WalkCoversWhatTheFileHoldsWhateverItsStatedSize)
{
    const bytes image = imagebuild::sectionedImage({{0x00010700, 1, imagebuild::patternBytes(300000, 4)},
                                                    {0x0001F5F5, 2, imagebuild::patternBytes(5000, 5)},
                                                    {0x0001F6F6, 3, imagebuild::patternBytes(200000, 6)}});
    for (std::uint64_t stated : {std::uint64_t{0}, std::uint64_t{100}, std::uint64_t{4096}, std::uint64_t{300015}}) {
        SCOPED_TRACE("stated " + std::to_string(stated));
        scriptedFile file;
        file.data = image;
        fileReader reader = readerOf(file);
        int good = 0;
        const walkResult result = walkSectionStream(
            reader, stated,
            [](const sectionReport& r, void* n) { *static_cast<int*>(n) += r.fault == walkFault::none; }, &good);
        EXPECT_EQ(result.fault, walkFault::sizeMismatch) << walkFaultName(result.fault);
        EXPECT_EQ(result.offset, image.size());
        EXPECT_EQ(good, 3);
        EXPECT_EQ(file.delivered, image.size());
    }
}

// ---- The word sum's size limit ----------------------------------------------

bytes fixedHeaderOnly()
{
    const bytes image = goodFixedImage(0);
    EXPECT_EQ(image.size(), fixedHeaderSize);
    return image;
}

// What the reads before the sum take: the lead, the sectioned header and
// the fixed header.
// A file that states a size over the limit is refused with its header
// read, its body not: the readers' reads of the header all come from the
// first read-ahead, and nothing is read after it.
TEST(WordSumLimit, StatedSizeOverTheLimitIsRefusedUnread)
{
    for (std::uint64_t stated : {maxFixedHeaderFileSize + 1, std::uint64_t{1} << 40, UINT64_MAX - 1}) {
        scriptedFile file;
        file.data = fixedHeaderOnly();
        file.endless = true;
        file.statedSize = stated;
        const callResult r = describeScripted(file, false);
        EXPECT_EQ(r.outcome.status, fwStatusCorrupt);
        EXPECT_TRUE(r.tap.sumOverLimit);
        EXPECT_FALSE(r.tap.summed);
        EXPECT_EQ(file.delivered, readAheadSize);
    }
}

// The calls on a real file, counting the bytes its reads deliver.
struct countedFile {
    int descriptor;
    std::uint64_t delivered = 0;
};

std::ptrdiff_t readCounted(void* handle, void* buffer, std::size_t size, int* error)
{
    auto* f = static_cast<countedFile*>(handle);
    const std::ptrdiff_t n = descriptorAccess().read(&f->descriptor, buffer, size, error);
    if (n > 0)
        f->delivered += static_cast<std::uint64_t>(n);
    return n;
}

int seekCounted(void* handle, std::uint64_t offset)
{
    return descriptorAccess().seek(&static_cast<countedFile*>(handle)->descriptor, offset);
}

int statusOfCounted(void* handle, fileStatus* status)
{
    return descriptorAccess().status(&static_cast<countedFile*>(handle)->descriptor, status);
}

constexpr fileAccess countedAccess{readCounted, seekCounted, statusOfCounted};

// A sparse file one byte over the limit, its header right and its body
// zeros (a sum of zero): refused, and not one body byte read.
TEST(WordSumLimit, HugeSparseFileOverTheLimitIsRefusedUnread)
{
    const std::string path = scratch().write("over-limit.bin", fixedHeaderOnly());
    std::error_code ec;
    fs::resize_file(path, maxFixedHeaderFileSize + 1, ec);
    if (ec)
        GTEST_SKIP() << "no sparse file here: " << ec.message();
    {
        plainOpenFile opened(path);
        ASSERT_TRUE(opened.isOpen());
        countedFile counted{opened.descriptor()};
        fileReader reader(countedAccess, &counted);
        fwHdr record;
        integrityTap tap;
        EXPECT_EQ(describeImageSource(reader, &record, &tap).status, fwStatusCorrupt);
        EXPECT_TRUE(tap.sumOverLimit);
        EXPECT_EQ(counted.delivered, readAheadSize);
    }
    fs::remove(path);
}

// The limit holds whatever the status says: the sum reads up to the limit
// and one byte more (the reader, at most one read-ahead more), and stops.
// Scaled-down limits show where it stops.
TEST(WordSumLimit, SumStopsOneBytePastTheLimit)
{
    for (std::uint64_t limit : {std::uint64_t{511}, std::uint64_t{4096}, std::uint64_t{65536 * 3 - 1}}) {
        for (std::size_t chunk : {std::size_t{4096}, wordSumChunkSize}) {
            SCOPED_TRACE("limit " + std::to_string(limit) + ", chunk " + std::to_string(chunk));
            scriptedFile file;
            file.data = fixedHeaderOnly();
            file.endless = true;
            file.statedSize = 0;
            fileReader reader = readerOf(file);
            EXPECT_EQ(sumFileWords(reader, {chunk, limit}).end, wordSumEnd::overSizeLimit);
            EXPECT_GE(file.delivered, limit + 1);
            EXPECT_LT(file.delivered, limit + 1 + readAheadSize);

            // At the limit exactly, the file is summed.
            scriptedFile atLimit;
            atLimit.data = imagebuild::patternBytes(static_cast<std::size_t>(limit));
            fileReader atLimitReader = readerOf(atLimit);
            const wordSumResult sum = sumFileWords(atLimitReader, {chunk, limit});
            EXPECT_EQ(sum.end, wordSumEnd::complete);
            EXPECT_EQ(sum.sum, wordSumByDefinition(atLimit.data));
        }
    }
}

// A file that keeps growing, with the real limit: the call stops after
// the limit + 1 bytes of the sum, the header's bytes read once among them.
TEST(WordSumLimit, HugeGrowingFileStopsAtTheLimit)
{
    scriptedFile file;
    file.data = fixedHeaderOnly();
    file.endless = true; // zeros: the sum stays balanced for ever
    const callResult r = describeScripted(file, false);
    EXPECT_EQ(r.outcome.status, fwStatusCorrupt);
    EXPECT_TRUE(r.tap.sumOverLimit);
    EXPECT_GE(file.delivered, maxFixedHeaderFileSize + 1);
    EXPECT_LT(file.delivered, maxFixedHeaderFileSize + 1 + readAheadSize);
}

// A file that keeps growing while the rest of it is read for the observer
// is read no further than just past the limit asked for.
TEST(ByteObserver, RestOfAGrowingFileStopsPastTheLimit)
{
    scriptedFile file;
    file.data = imagebuild::namedImage("kevro-a.345-6");
    file.endless = true;
    fileReader reader = readerOf(file);
    integrityTap tap;
    bytes observed;
    tap.bytes = appendObserved;
    tap.bytesContext = &observed;
    reader.observeBytes(tap.bytes, tap.bytesContext);
    const std::uint64_t limit = 1u << 20;
    ASSERT_TRUE(observeRestOfFile(reader, &tap, limit));
    EXPECT_FALSE(tap.observedToEnd);
    EXPECT_GT(tap.observedBytes, limit);
    EXPECT_LE(tap.observedBytes, limit + sectionWalkChunkSize);
    EXPECT_EQ(observed.size(), tap.observedBytes);
}

} // namespace
} // namespace fwdesc::test
